// The working folder: held as itself (WorkFolderLock); the owner-and-DACL evaluation on a table of
// descriptors; the volume questions and the folder's creation through their seams; and what an
// elevated run adopts, moves aside and creates, on the real file system (under Wine), with the
// security questions replaced: Wine runs every program elevated and keeps no security
// descriptors for files, so a folder's owner and DACL are told to the code here instead of read.
#include "launcher/work_folder.h"

#include <gtest/gtest.h>
#include <sddl.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/code_page.h"
#include "platform/elevation.h"
#include "platform/exception.h"
#include "test_support.h"

namespace {

const std::string kName = "Inst-Brannock_Quernholt";

bool UnderWine() {
  return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
}

std::wstring Widen(const std::string& ascii) {
  return std::wstring(ascii.begin(), ascii.end());
}

// The folder is held: it can be neither renamed nor removed.
void ExpectHeld(const std::string& folder, const std::string& label) {
  std::string moved = folder + ".moved";
  EXPECT_FALSE(MoveFileA(folder.c_str(), moved.c_str())) << label;
  EXPECT_FALSE(RemoveDirectoryA(folder.c_str())) << label;
}

bool IsEmptyFolder(const std::string& folder) {
  WIN32_FIND_DATAA entry;
  HANDLE find = FindFirstFileA((folder + "\\*").c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) return false;
  bool empty = true;
  do {
    std::string name = entry.cFileName;
    if (name != "." && name != "..") empty = false;
  } while (FindNextFileA(find, &entry));
  FindClose(find);
  return empty;
}

// --- the folder held as itself -------------------------------------------------------------------

// The working folder is held against removal and renaming; its short form, and its name in
// other letter case, are the same folder.
TEST(WorkFolderLock, HoldsAPlainFolderUnderAnyFormOfItsName) {
  ScratchDir dir;
  std::string folder = dir.File(kName);
  std::wstring cyrillic = Widen(dir.Path()) + L"\\\u042e\u0440\u0438\u0439";
  ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(cyrillic.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW((cyrillic + L"\\Inst-Brannock_Quernholt").c_str(), nullptr));
  char short_form[MAX_PATH] = {};
  wchar_t short_wide[MAX_PATH] = {};
  ASSERT_GT(GetShortPathNameW(cyrillic.c_str(), short_wide, MAX_PATH), 0u);
  WideCharToMultiByte(CP_ACP, 0, short_wide, -1, short_form, MAX_PATH, nullptr, nullptr);

  for (const std::string& path :
       {folder, folder + "\\..\\Inst-Brannock_Quernholt", std::string(short_form),
        std::string(short_form) + "\\Inst-Brannock_Quernholt",
        dir.File("inst-brannock_quernholt")}) {
    std::string moved = dir.File("moved");
    try {
      WorkFolderLock lock(ToWide(path));
      EXPECT_FALSE(RemoveDirectoryA(path.c_str())) << path;
      EXPECT_FALSE(MoveFileA(path.c_str(), moved.c_str())) << path;
      EXPECT_TRUE(IsFolder(path)) << path;
    } catch (const EFCreateError& error) {
      ADD_FAILURE() << error.Message();
      continue;
    }
    ASSERT_TRUE(MoveFileA(path.c_str(), moved.c_str())) << path << ": still held";
    ASSERT_TRUE(MoveFileA(moved.c_str(), path.c_str()));
  }
}

// A junction as Windows reports it: a plain folder whose attributes say reparse point (Wine
// cannot make junctions, and resolving the path would not show one opened as itself).
BOOL WINAPI ReportsAReparsePoint(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info) {
  if (!GetFileInformationByHandle(file, info)) return FALSE;
  info->dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
  return TRUE;
}

TEST(WorkFolderLock, RefusesWhatIsNoPlainFolder) {
  ScratchDir dir;
  WriteBytes(dir.File("plain"), FromText("a file"));
  ASSERT_TRUE(CreateDirectoryA(dir.File("junction").c_str(), nullptr));
  struct Case {
    const char* label;
    std::string path;
    FileInformationQuery query;
  };
  const Case cases[] = {
      {"a plain file", dir.File("plain"), GetFileInformationByHandle},
      {"missing", dir.File("missing"), GetFileInformationByHandle},
      {"a reparse point", dir.File("junction"), ReportsAReparsePoint},
  };
  for (const Case& c : cases) {
    try {
      WorkFolderLock lock(ToWide(c.path), c.query);
      ADD_FAILURE() << c.label << ": no exception";
    } catch (const EFCreateError& error) {
      EXPECT_EQ(error.Message(), "Kann Ordner " + c.path + " nicht als Arbeitsordner verwenden")
          << c.label;
      EXPECT_STREQ(error.ClassName(), "EFCreateError");
    }
  }
  // Refused, the folder is not held.
  EXPECT_TRUE(MoveFileA(dir.File("junction").c_str(), dir.File("moved").c_str()));
}

// --- who may change the folder: the evaluation on descriptors ------------------------------------

// The token's user as a SID string ("S-1-5-21-...").
std::string TokenUserSid() {
  HANDLE opened;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &opened)) return "";
  OwnedHandle token(opened);
  DWORD buffer[128];
  DWORD size = 0;
  BOOL known = GetTokenInformation(token.Get(), TokenUser, buffer, sizeof buffer, &size);
  char* text = nullptr;
  if (!known || !ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text))
    return "";
  std::string sid = text;
  LocalFree(text);
  return sid;
}

// The evaluator's answer on the owner and DACL of a descriptor given in SDDL; a descriptor that
// the system cannot parse fails the test.
bool AnswerFor(const std::string& sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    ADD_FAILURE() << "cannot parse " << sddl << " (error " << GetLastError() << ")";
    return false;
  }
  PSID owner = nullptr;
  PACL dacl = nullptr;
  BOOL defaulted = FALSE;
  BOOL present = FALSE;
  GetSecurityDescriptorOwner(descriptor, &owner, &defaulted);
  GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
  bool answer = AdministratorsOnly(owner, present ? dacl : nullptr);
  LocalFree(descriptor);
  return answer;
}

std::string Hex(DWORD mask) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(mask));
  return text;
}

// The launcher's own DACL as SDDL: SYSTEM and Administrators full control, the user and OWNER
// RIGHTS listing, reading and running; inherited by files and folders; nothing from above.
std::string ProtectedDacl(const std::string& user) {
  std::string user_rights = Hex(FILE_GENERIC_READ | FILE_GENERIC_EXECUTE);
  return "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;" + user_rights + ";;;" + user + ")(A;OICI;" +
         user_rights + ";;;OW)";
}

// A row of the descriptor table: a descriptor in SDDL and the evaluation's answer on it.
struct SddlCase {
  const char* label;
  std::string sddl;
  bool expected;
};

TEST(AdministratorsOnly, OwnersAndEachRightThatChangesTheFolderForEachTrustee) {
  std::string user = TokenUserSid();
  ASSERT_FALSE(user.empty());
  std::string dacl = ProtectedDacl(user);
  std::vector<SddlCase> cases = {
      {"owner Administrators", "O:BA" + dacl, true},
      {"owner SYSTEM", "O:SY" + dacl, true},
      {"owner the user: may rewrite the DACL", "O:" + user + dacl, false},
      {"owner Users (the same first 8 bytes as Administrators)", "O:BU" + dacl, false},
      {"owner Authenticated Users (the same first 8 bytes as SYSTEM)", "O:AU" + dacl, false},
      {"owner TrustedInstaller",
       "O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464" + dacl, false},
      {"owner Everyone", "O:WD" + dacl, false},
  };
  // Each right that lets its holder add, write or change anything, and the generic rights that
  // include one, to each trustee that is not Administrators or SYSTEM; and the rights that do not.
  const DWORD change_rights[] = {FILE_WRITE_DATA,       FILE_APPEND_DATA,   FILE_WRITE_EA,
                                 FILE_WRITE_ATTRIBUTES, FILE_DELETE_CHILD,  WRITE_DAC,
                                 WRITE_OWNER,           GENERIC_WRITE,      GENERIC_ALL,
                                 FILE_ALL_ACCESS,       FILE_GENERIC_WRITE, ACCESS_SYSTEM_SECURITY,
                                 MAXIMUM_ALLOWED};
  // (DELETE, which counts only on what new files inherit, has a test of its own below.)
  const DWORD other_rights[] = {FILE_GENERIC_READ, FILE_GENERIC_EXECUTE, READ_CONTROL,
                                SYNCHRONIZE,       GENERIC_READ,         GENERIC_EXECUTE};
  struct Trustee {
    const char* label;
    std::string sid;
  };
  const Trustee others[] = {
      {"Everyone", "WD"}, {"Authenticated Users", "AU"}, {"INTERACTIVE", "IU"}, {"Users", "BU"},
      {"the user", user}, {"CREATOR OWNER", "CO"},       {"OWNER RIGHTS", "OW"}};
  const Trustee admins[] = {{"Administrators", "BA"}, {"SYSTEM", "SY"}};
  for (DWORD right : change_rights) {
    for (const Trustee& t : others) {
      cases.push_back({"", "O:BA" + dacl + "(A;;" + Hex(right) + ";;;" + t.sid + ")", false});
    }
    for (const Trustee& t : admins) {
      cases.push_back({"", "O:BA" + dacl + "(A;;" + Hex(right) + ";;;" + t.sid + ")", true});
    }
  }
  for (DWORD right : other_rights) {
    for (const Trustee& t : others) {
      cases.push_back({"", "O:BA" + dacl + "(A;OICI;" + Hex(right) + ";;;" + t.sid + ")", true});
    }
  }
  for (const SddlCase& c : cases) {
    EXPECT_EQ(AnswerFor(c.sddl), c.expected) << c.label << ": " << c.sddl;
  }
}

// What passes on to new files counts as much as what applies to the folder: a file the launcher
// writes would be writable by whoever such an entry names. CREATOR OWNER and OWNER RIGHTS count
// like anyone else: they name the owner of each new file, which is the default owner of the token
// that creates it, and that is not always Administrators (some tokens' default owner is the user
// account itself). The launcher's own folder names neither with such a right.
TEST(AdministratorsOnly, InheritanceEmptyDaclsAndDenials) {
  std::string user = TokenUserSid();
  ASSERT_FALSE(user.empty());
  std::string dacl = ProtectedDacl(user);
  const SddlCase cases[] = {
      {"inherit-only: Users may add files to new folders", "O:BA" + dacl + "(A;OICIIO;0x2;;;BU)",
       false},
      {"inherit-only: Authenticated Users may write new subfolders",
       "O:BA" + dacl + "(A;CIIO;GW;;;AU)", false},
      {"inherit-only: CREATOR OWNER full control of new files", "O:BA" + dacl + "(A;OIIO;FA;;;CO)",
       false},
      {"inherit-only: OWNER RIGHTS may write new files", "O:BA" + dacl + "(A;OIIO;FW;;;OW)", false},
      {"inherit-only: Users read new files", "O:BA" + dacl + "(A;OICIIO;GR;;;BU)", true},
      {"inherit-only: Administrators full control of new files",
       "O:BA" + dacl + "(A;OICIIO;GA;;;BA)", true},
      {"no DACL in the descriptor", "O:BA", false},
      {"an empty DACL: no one may do anything but the owner", "O:BAD:P", true},
      {"deny Everyone before allowing Everyone: the allow still counts",
       "O:BAD:(D;;FA;;;WD)(A;;FA;;;WD)", false},
      {"deny Users after allowing Users: the allow comes first", "O:BAD:(A;;FA;;;BU)(D;;FA;;;BU)",
       false},
      {"deny Users writing, the launcher's entries after it",
       "O:BA" + std::string("D:P(D;OICI;FW;;;BU)") + dacl.substr(3), true},
      {"deny Everyone everything after the launcher's entries", "O:BA" + dacl + "(D;;FA;;;WD)",
       true},
  };
  for (const SddlCase& c : cases) {
    EXPECT_EQ(AnswerFor(c.sddl), c.expected) << c.label << ": " << c.sddl;
  }
}

// DELETE on what new files and folders inherit lets its holder delete a file the second stage
// wrote and loads by name later, after which the loader searches on (the system folders, PATH):
// it counts as a change right there, for anyone but Administrators and SYSTEM. On the folder
// alone it changes nothing in it. A folder made by an older run, which gave the user DELETE on
// everything in it, is not adopted.
TEST(AdministratorsOnly, DeleteOnWhatNewFilesInheritChangesTheFolder) {
  std::string user = TokenUserSid();
  ASSERT_FALSE(user.empty());
  std::string dacl = ProtectedDacl(user);
  std::vector<SddlCase> cases = {
      {"the older launcher's folder: the user and OWNER RIGHTS may delete",
       "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;" +
           Hex(FILE_GENERIC_READ | FILE_GENERIC_EXECUTE | DELETE) + ";;;" + user + ")",
       false},
  };
  struct Inheritance {
    const char* flags;
    bool passes;  // for a trustee other than Administrators and SYSTEM
  };
  const Inheritance inheritances[] = {
      {"OICI", false}, {"OI", false},     {"CI", false}, {"OICIIO", false},
      {"OIIO", false}, {"OICINP", false}, {"", true},  // the folder alone
  };
  const char* others[] = {"WD", "AU", "BU", "CO", "OW", user.c_str()};
  for (const Inheritance& i : inheritances) {
    for (const char* trustee : others) {
      cases.push_back(
          {i.flags, "O:BA" + dacl + "(A;" + i.flags + ";SD;;;" + trustee + ")", i.passes});
    }
    for (const char* admin : {"BA", "SY"}) {
      cases.push_back({i.flags, "O:BA" + dacl + "(A;" + i.flags + ";SD;;;" + admin + ")", true});
    }
  }
  for (const SddlCase& c : cases) {
    EXPECT_EQ(AnswerFor(c.sddl), c.expected) << c.label << ": " << c.sddl;
  }
}

// An ACL built byte by byte, for what no SDDL string gives: callback ACEs and malformed ACLs.
struct RawAce {
  BYTE type;
  DWORD mask;
  const char* sid;     // SDDL SID string
  int size = -1;       // the size its header claims; -1: its real size
  int extra = 0;       // bytes after the SID (a callback ACE's condition)
  int sid_count = -1;  // the SID's count of sub-authorities as written; -1: its own
  int before_sid = 0;  // zero bytes between the mask and the SID (an object ACE's flags)
  // When given, these bytes there instead (an object ACE's flags and object types).
  std::vector<BYTE> object = {};
};
struct RawAcl {
  std::vector<RawAce> aces;
  BYTE revision = ACL_REVISION;
  int count = -1;  // the ACE count its header claims; -1: the number of ACEs
  int size = 0;    // the size its header claims; 0: its real size
};

std::vector<DWORD> Build(const RawAcl& acl) {
  std::vector<BYTE> bytes(sizeof(ACL));
  for (const RawAce& ace : acl.aces) {
    PSID sid = nullptr;
    if (!ConvertStringSidToSidA(ace.sid, &sid)) {
      ADD_FAILURE() << "cannot parse " << ace.sid;
      return {};
    }
    std::size_t sid_length = GetLengthSid(sid);
    std::size_t at = bytes.size();
    std::size_t between = ace.object.empty() ? ace.before_sid : ace.object.size();
    std::size_t real = 8 + between + sid_length + ace.extra;
    bytes.resize(at + real);
    bytes[at] = ace.type;
    bytes[at + 1] = 0;
    WORD claimed = static_cast<WORD>(ace.size >= 0 ? static_cast<std::size_t>(ace.size) : real);
    std::memcpy(&bytes[at + 2], &claimed, 2);
    std::memcpy(&bytes[at + 4], &ace.mask, 4);
    if (!ace.object.empty()) std::memcpy(&bytes[at + 8], ace.object.data(), between);
    std::memcpy(&bytes[at + 8 + between], sid, sid_length);
    if (ace.sid_count >= 0) bytes[at + 8 + between + 1] = static_cast<BYTE>(ace.sid_count);
    LocalFree(sid);
  }
  ACL header{};
  header.AclRevision = acl.revision;
  header.AclSize = static_cast<WORD>(acl.size ? acl.size : bytes.size());
  header.AceCount = static_cast<WORD>(acl.count >= 0 ? acl.count : acl.aces.size());
  std::memcpy(bytes.data(), &header, sizeof header);
  std::vector<DWORD> words((bytes.size() + 3) / 4 + 16);  // room past the end: never read
  std::memcpy(words.data(), bytes.data(), bytes.size());
  return words;
}

TEST(AdministratorsOnly, NullDaclObjectAndCallbackAcesAndMalformedAcls) {
  alignas(4) BYTE administrators[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof administrators;
  ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &size));
  const RawAce system_full{ACCESS_ALLOWED_ACE_TYPE, FILE_ALL_ACCESS, "SY"};
  const RawAce admins_full{ACCESS_ALLOWED_ACE_TYPE, FILE_ALL_ACCESS, "BA"};
  const RawAce users_write{ACCESS_ALLOWED_ACE_TYPE, FILE_WRITE_DATA, "BU"};
  const RawAce users_read{ACCESS_ALLOWED_ACE_TYPE, FILE_GENERIC_READ, "BU"};
  struct Case {
    const char* label;
    RawAcl acl;
    bool expected;
  };
  // Object ACEs, with no object types (their flags 0): only the SID follows the flags.
  const RawAce admins_object{ACCESS_ALLOWED_OBJECT_ACE_TYPE, FILE_ALL_ACCESS, "BA", -1, 0, -1, 4};
  const RawAce everyone_denied_object{
      ACCESS_DENIED_OBJECT_ACE_TYPE, FILE_ALL_ACCESS, "WD", -1, 0, -1, 4};
  const Case cases[] = {
      {"an allowing object ACE, even for Administrators",
       {{system_full, admins_object}, ACL_REVISION_DS},
       false},
      {"a denying object ACE",
       {{system_full, admins_full, everyone_denied_object}, ACL_REVISION_DS},
       false},
      {"well formed: SYSTEM, Administrators, Users reading",
       {{system_full, admins_full, users_read}},
       true},
      {"well formed: Users writing after them", {{system_full, admins_full, users_write}}, false},
      {"an allowing callback ACE for Administrators",
       {{system_full, {ACCESS_ALLOWED_CALLBACK_ACE_TYPE, FILE_ALL_ACCESS, "BA", -1, 4}}},
       false},
      {"a denying callback ACE",
       {{system_full, {ACCESS_DENIED_CALLBACK_ACE_TYPE, FILE_ALL_ACCESS, "WD", -1, 4}}},
       false},
      {"an ACE of size 0 before Users writing (the walk would stop there)",
       {{system_full, {ACCESS_ALLOWED_ACE_TYPE, 0, "SY", 0}, users_write}},
       false},
      {"an ACE whose size covers only its header and mask",
       {{system_full, {ACCESS_ALLOWED_ACE_TYPE, FILE_WRITE_DATA, "BU", 8}}},
       false},
      {"an ACE whose size is not a multiple of 4",
       {{system_full, {ACCESS_ALLOWED_ACE_TYPE, FILE_GENERIC_READ, "BU", 22}, users_read}},
       false},
      {"more ACEs counted than the ACL holds",
       {{system_full, admins_full}, ACL_REVISION, 3},
       false},
      {"an ACE running past the ACL's end",
       {{system_full, admins_full}, ACL_REVISION, -1, 8 + 20 + 12},
       false},
      {"a SID with more sub-authorities than its ACE holds",
       {{system_full, {ACCESS_ALLOWED_ACE_TYPE, FILE_GENERIC_READ, "BU", -1, 0, 5}}},
       false},
      {"an ACL of an unknown revision", {{system_full, admins_full}, 9}, false},
  };
  for (const Case& c : cases) {
    std::vector<DWORD> acl = Build(c.acl);
    ASSERT_FALSE(acl.empty()) << c.label;
    EXPECT_EQ(AdministratorsOnly(administrators, reinterpret_cast<const ACL*>(acl.data())),
              c.expected)
        << c.label;
  }
  // A null DACL lets everyone do everything.
  EXPECT_FALSE(AdministratorsOnly(administrators, nullptr)) << "a null DACL";
}

// An object ACE that names object types holds them (16 bytes each) between its flags and its SID.
// Whatever those bytes look like, the SID is the one after them: an entry that lets Users write is
// never read as one for Administrators or SYSTEM, so the folder is not adopted. Each object type
// here is made of the bytes of Administrators' or SYSTEM's SID, as a reader that took the SID to
// begin at the object type, or at the inherited one, would see it.
TEST(AdministratorsOnly, AnObjectAcesTypesAreNeverTakenForItsSid) {
  alignas(4) BYTE administrators[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof administrators;
  ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &size));
  ASSERT_EQ(size, 16u);
  alignas(4) BYTE system[SECURITY_MAX_SID_SIZE];
  DWORD system_size = sizeof system;
  ASSERT_TRUE(CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &system_size));
  // Flags (ACE_OBJECT_TYPE_PRESENT, ACE_INHERITED_OBJECT_TYPE_PRESENT), then the types.
  auto object = [](DWORD flags, std::vector<const BYTE*> types, const std::vector<DWORD>& sizes) {
    std::vector<BYTE> bytes(4 + 16 * types.size(), 0);
    std::memcpy(bytes.data(), &flags, 4);
    for (std::size_t i = 0; i < types.size(); ++i)
      std::memcpy(&bytes[4 + 16 * i], types[i], sizes[i] < 16 ? sizes[i] : 16);
    return bytes;
  };
  const RawAce system_full{ACCESS_ALLOWED_ACE_TYPE, FILE_ALL_ACCESS, "SY"};
  const RawAce admins_full{ACCESS_ALLOWED_ACE_TYPE, FILE_ALL_ACCESS, "BA"};
  struct Case {
    const char* label;
    DWORD mask;
    std::vector<BYTE> object;
  };
  const Case cases[] = {
      {"Users writing, its object type Administrators' SID", FILE_WRITE_DATA,
       object(ACE_OBJECT_TYPE_PRESENT, {administrators}, {size})},
      {"Users with full control, its object type SYSTEM's SID", FILE_ALL_ACCESS,
       object(ACE_OBJECT_TYPE_PRESENT, {system}, {system_size})},
      {"Users writing, its inherited object type Administrators' SID", FILE_WRITE_DATA,
       object(ACE_INHERITED_OBJECT_TYPE_PRESENT, {administrators}, {size})},
      {"Users writing, both types Administrators' SID", FILE_WRITE_DATA,
       object(ACE_OBJECT_TYPE_PRESENT | ACE_INHERITED_OBJECT_TYPE_PRESENT,
              {administrators, administrators}, {size, size})},
  };
  for (const Case& c : cases) {
    RawAce users_object{ACCESS_ALLOWED_OBJECT_ACE_TYPE, c.mask, "BU"};
    users_object.object = c.object;
    std::vector<DWORD> acl = Build({{system_full, admins_full, users_object}, ACL_REVISION_DS});
    ASSERT_FALSE(acl.empty()) << c.label;
    EXPECT_FALSE(AdministratorsOnly(administrators, reinterpret_cast<const ACL*>(acl.data())))
        << c.label << ": the folder is adopted";
  }
}

// The descriptor the launcher gives a new folder passes the same evaluation.
TEST(AdministratorsOnly, TheLaunchersOwnDescriptorPasses) {
  ProtectedFolderSecurity protection;
  ASSERT_TRUE(protection.Make());
  PSID owner = nullptr;
  PACL dacl = nullptr;
  BOOL defaulted = FALSE;
  BOOL present = FALSE;
  ASSERT_TRUE(GetSecurityDescriptorOwner(protection.Descriptor(), &owner, &defaulted));
  ASSERT_TRUE(GetSecurityDescriptorDacl(protection.Descriptor(), &present, &dacl, &defaulted));
  ASSERT_TRUE(present);
  EXPECT_TRUE(AdministratorsOnly(owner, dacl));
  // The same, as SDDL: what the tables above start from is this descriptor.
  char* text = nullptr;
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorA(
      protection.Descriptor(), SDDL_REVISION_1,
      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr));
  std::string sddl = text;
  LocalFree(text);
  EXPECT_TRUE(AnswerFor(sddl)) << sddl;
  EXPECT_EQ(AnswerFor(sddl), AnswerFor("O:BA" + ProtectedDacl(TokenUserSid()))) << sddl;
}

// --- the volume
// -----------------------------------------------------------------------------------

DWORD g_volume_flags = 0;
BOOL WINAPI ReportsVolumeFlags(HANDLE, LPWSTR, DWORD, LPDWORD, LPDWORD, LPDWORD flags, LPWSTR,
                               DWORD) {
  *flags = g_volume_flags;
  return TRUE;
}
BOOL WINAPI FailsVolumeQuery(HANDLE, LPWSTR, DWORD, LPDWORD, LPDWORD, LPDWORD, LPWSTR, DWORD) {
  return FALSE;
}

// The question is FILE_PERSISTENT_ACLS, whatever else the volume says of itself.
TEST(VolumeKeepsAcls, AsksForPersistentAcls) {
  struct Case {
    const char* label;
    DWORD flags;
    VolumeInformationQuery query;
    bool expected;
  };
  const Case cases[] = {
      {"NTFS",
       FILE_PERSISTENT_ACLS | FILE_CASE_PRESERVED_NAMES | FILE_CASE_SENSITIVE_SEARCH |
           FILE_UNICODE_ON_DISK | FILE_NAMED_STREAMS,
       ReportsVolumeFlags, true},
      {"persistent ACLs alone", FILE_PERSISTENT_ACLS, ReportsVolumeFlags, true},
      {"FAT, exFAT: case-preserved names, no ACLs",
       FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK, ReportsVolumeFlags, false},
      {"every flag but persistent ACLs", ~static_cast<DWORD>(FILE_PERSISTENT_ACLS),
       ReportsVolumeFlags, false},
      {"the volume cannot be asked", FILE_PERSISTENT_ACLS, FailsVolumeQuery, false},
  };
  for (const Case& c : cases) {
    g_volume_flags = c.flags;
    EXPECT_EQ(VolumeKeepsAcls(nullptr, c.query), c.expected) << c.label;
  }
}

// The system folder's volume only: its own folder, the Windows folder and the drive's root pass;
// a folder of another volume does not (under Wine each drive letter is a volume of its own: the
// fixtures are on Z:, the host's root), nor a handle Windows cannot resolve.
TEST(OnSystemVolume, OnlyTheVolumeOfTheSystemFolder) {
  char system[MAX_PATH] = {};
  ASSERT_GT(GetSystemDirectoryA(system, MAX_PATH), 0u);
  std::string windows = std::string(system).substr(0, std::string(system).find_last_of('\\'));
  struct Case {
    std::string folder;
    bool expected;
  };
  const Case cases[] = {
      {system, true},
      {windows, true},
      {windows.substr(0, 3), true},  // "C:\\"
      {BRANNOCK_FIXTURES, false},
  };
  for (const Case& c : cases) {
    OwnedHandle folder(CreateFileA(c.folder.c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    ASSERT_TRUE(folder.Valid()) << c.folder;
    EXPECT_EQ(OnSystemVolume(folder.Get()), c.expected) << c.folder;
  }
  EXPECT_FALSE(OnSystemVolume(INVALID_HANDLE_VALUE));
}

// --- the folder created where nothing stands -----------------------------------------------------

// Anything at the name, a folder of someone else's above all, is "name taken" with nothing held;
// only where nothing stands is a folder created, and held from its creation.
TEST(CreateHeldFolder, CreatesOnlyWhereNothingStands) {
  ProtectedFolderSecurity protection;
  ASSERT_TRUE(protection.Make());
  enum class At { Nothing, Folder, File };
  struct Case {
    const char* label;
    At at;
  };
  const Case cases[] = {
      {"nothing at the name", At::Nothing},
      {"a folder at the name, with a file in it", At::Folder},
      {"a file at the name", At::File},
  };
  for (const Case& c : cases) {
    ScratchDir temp;
    std::string folder = temp.File(kName);
    if (c.at == At::Folder) {
      ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr));
      WriteBytes(folder + "\\version.dll", FromText("planted"));
    } else if (c.at == At::File) {
      WriteBytes(folder, FromText("a file at the folder's name"));
    }
    OwnedHandle parent(CreateFileA(temp.Path().c_str(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    ASSERT_TRUE(parent.Valid()) << c.label;
    OwnedHandle held;
    Created created = CreateHeldFolder(parent.Get(), Widen(kName), protection.Descriptor(), held);
    if (c.at == At::Nothing) {
      EXPECT_EQ(created, Created::Yes) << c.label;
      EXPECT_TRUE(held.Valid()) << c.label;
      EXPECT_TRUE(IsEmptyFolder(folder)) << c.label;
      ExpectHeld(folder, c.label);
    } else {
      EXPECT_EQ(created, Created::NameTaken) << c.label;
      EXPECT_FALSE(held.Valid()) << c.label;
      if (c.at == At::Folder) {
        EXPECT_EQ(ReadBytes(folder + "\\version.dll"), FromText("planted")) << c.label;
      } else {
        EXPECT_EQ(ReadBytes(folder), FromText("a file at the folder's name")) << c.label;
      }
    }
  }
}

// --- what a run makes of what stands at the name -------------------------------------------------

bool Yes(HANDLE) {
  return true;
}
bool No(HANDLE) {
  return false;
}
bool Protects() {
  return true;
}
bool DoesNotProtect() {
  return false;
}

constexpr FolderSecurity kUsersFolder{Protects, Yes, Yes,
                                      No};  // what a folder of the user's reads as
constexpr FolderSecurity kAdminFolder{Protects, Yes, Yes, Yes};  // an earlier elevated run's
constexpr FolderSecurity kNoAcls{Protects, Yes, No, No};         // FAT, exFAT
constexpr FolderSecurity kOtherVolume{Protects, No, Yes, No};  // a share, a USB disk, a second disk
constexpr FolderSecurity kNotProtected{DoesNotProtect, Yes, Yes, No};

TEST(DecideWorkFolder, Table) {
  using S = FolderStanding;
  using F = FolderStep;
  struct Case {
    const char* label;
    bool protect, volume_protects;
    S standing;
    bool admin_only;
    F expected;
  };
  const Case cases[] = {
      {"not protected: a folder of the user's, as any folder", false, true, S::Folder, false,
       F::AsAnyFolder},
      {"not protected: nothing there", false, true, S::Nothing, false, F::AsAnyFolder},
      {"not protected, a volume that cannot protect: as any folder", false, false, S::Folder, false,
       F::AsAnyFolder},
      {"a volume that cannot protect: refused, even with nothing there", true, false, S::Nothing,
       false, F::Refuse},
      {"a volume that cannot protect: refused, whatever the folder reads as", true, false,
       S::Folder, true, F::Refuse},
      {"nothing there: created", true, true, S::Nothing, false, F::Create},
      {"an administrators-only folder: adopted", true, true, S::Folder, true, F::Adopt},
      {"a folder others can write or own: moved aside", true, true, S::Folder, false, F::MoveAside},
      {"a file or a link: moved aside", true, true, S::NoPlainFolder, false, F::MoveAside},
      {"a link whose target reads as administrators-only: moved aside", true, true,
       S::NoPlainFolder, true, F::MoveAside},
      {"something that cannot be opened as itself, so not moved through a handle: refused", true,
       true, S::Unopenable, false, F::Refuse},
      {"a link followed when opened: refused, a move would follow it too", true, true,
       S::SeenThrough, false, F::Refuse},
      {"a link followed to an administrators-only folder: refused", true, true, S::SeenThrough,
       true, F::Refuse},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecideWorkFolder(c.protect, c.volume_protects, c.standing, c.admin_only), c.expected)
        << c.label;
  }
}

std::string Aside(const std::string& folder, int slot) {
  return folder + "." + std::to_string(slot) + ".old";
}

// Whatever stood at the name and was not adopted is found whole under the first free
// moved-aside name, and the folder at the name is a new, empty one, held.
TEST(OpenWorkFolder, MovesAsideWhatIsNotAdministratorsOnlyAndCreatesANewFolder) {
  struct Case {
    const char* label;
    bool folder;      // a folder of the user's with a planted DLL, or else a file at the name
    int slots_taken;  // moved-aside names already taken by earlier runs
  };
  // The figures are the bound users are told (.1.old to .8.old), written out rather than taken
  // from the launcher's constant, so that a changed bound fails here.
  const Case cases[] = {
      {"a folder with a planted version.dll", true, 0},
      {"a file at the name", false, 0},
      {"a folder, the first moved-aside names taken", true, 3},
      {"a folder, seven moved-aside names taken: the eighth", true, 7},
  };
  for (const Case& c : cases) {
    ScratchDir temp;
    std::string folder = temp.File(kName);
    if (c.folder) {
      ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr));
      WriteBytes(folder + "\\version.dll", FromText("planted"));
    } else {
      WriteBytes(folder, FromText("a file at the folder's name"));
    }
    for (int slot = 1; slot <= c.slots_taken; ++slot) {
      WriteBytes(Aside(folder, slot), FromText("taken"));
    }
    std::string aside = Aside(folder, c.slots_taken + 1);
    try {
      WorkFolderLock lock = OpenWorkFolder(ToWide(folder), kUsersFolder);
      EXPECT_TRUE(IsFolder(folder)) << c.label;
      EXPECT_TRUE(IsEmptyFolder(folder)) << c.label;
      EXPECT_EQ(CompareStringW(LOCALE_INVARIANT, NORM_IGNORECASE, lock.Path().c_str(), -1,
                               ToWide(folder).c_str(), -1),
                CSTR_EQUAL)
          << c.label << ": " << ToAnsiForMessage(lock.Path());
      ExpectHeld(folder, c.label);
    } catch (const EFCreateError& error) {
      ADD_FAILURE() << c.label << ": " << error.Message();
    }
    if (c.folder) {
      EXPECT_EQ(ReadBytes(aside + "\\version.dll"), FromText("planted")) << c.label;
    } else {
      EXPECT_EQ(ReadBytes(aside), FromText("a file at the folder's name")) << c.label;
    }
    for (int slot = 1; slot <= c.slots_taken; ++slot) {
      EXPECT_EQ(ReadBytes(Aside(folder, slot)), FromText("taken")) << c.label;
    }
    EXPECT_FALSE(FileExists(Aside(folder, c.slots_taken + 2))) << c.label;
  }
}

// Used as it is, with its files: an earlier elevated run's folder, and any folder of a run that
// does not protect it. Nothing is moved aside.
TEST(OpenWorkFolder, AdoptsAnAdministratorsOnlyFolderAndAnyFolderWithoutProtection) {
  struct Case {
    const char* label;
    const FolderSecurity& security;
  };
  const Case cases[] = {
      {"protected, administrators only", kAdminFolder},
      {"not protected", kNotProtected},
  };
  for (const Case& c : cases) {
    ScratchDir temp;
    std::string folder = temp.File(kName);
    ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr));
    WriteBytes(folder + "\\Brannock.lst", FromText("an earlier run's"));
    {
      WorkFolderLock lock = OpenWorkFolder(ToWide(folder), c.security);
      ExpectHeld(folder, c.label);
    }
    EXPECT_EQ(ReadBytes(folder + "\\Brannock.lst"), FromText("an earlier run's")) << c.label;
    EXPECT_FALSE(FileExists(Aside(folder, 1))) << c.label;
  }
}

// Nothing there: made. Without protection, with the missing temp folder above it; protected, in
// an existing temp folder only: the user's TEMP value names a missing one, which is not made with
// our rights (the box, nothing made).
TEST(OpenWorkFolder, CreatesTheFolderAndOnlyUnprotectedItsMissingParents) {
  for (const FolderSecurity* security : {&kUsersFolder, &kNotProtected}) {
    ScratchDir temp;
    std::string folder = temp.File(kName);
    {
      WorkFolderLock lock = OpenWorkFolder(ToWide(folder), *security);
      EXPECT_TRUE(IsEmptyFolder(folder));
      ExpectHeld(folder, "created");
    }
    EXPECT_FALSE(FileExists(Aside(folder, 1)));
  }
  ScratchDir temp;
  std::string folder = temp.File("a\\b\\" + kName);
  { WorkFolderLock lock = OpenWorkFolder(ToWide(folder), kNotProtected); }
  EXPECT_TRUE(IsEmptyFolder(folder));
  std::string missing = temp.File("c\\" + kName);
  EXPECT_THROW(OpenWorkFolder(ToWide(missing), kUsersFolder), EFCreateError);
  EXPECT_FALSE(FileExists(temp.File("c")));
}

// Refused with the box, nothing moved or made: a volume without ACLs, one that is not the system
// folder's, and every moved-aside name taken (they do not pile up without end).
TEST(OpenWorkFolder, RefusesAVolumeThatCannotProtectAndAFullSetOfMovedAsideNames) {
  struct Case {
    const char* label;
    const FolderSecurity& security;
    int taken;
  };
  const Case cases[] = {
      {"a volume without ACLs", kNoAcls, 0},
      {"a volume that is not the system folder's", kOtherVolume, 0},
      {"all eight moved-aside names taken", kUsersFolder, 8},
  };
  for (const Case& c : cases) {
    ScratchDir temp;
    std::string folder = temp.File(kName);
    ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr));
    WriteBytes(folder + "\\version.dll", FromText("planted"));
    for (int slot = 1; slot <= c.taken; ++slot) WriteBytes(Aside(folder, slot), FromText("taken"));
    try {
      WorkFolderLock lock = OpenWorkFolder(ToWide(folder), c.security);
      ADD_FAILURE() << c.label << ": not refused";
    } catch (const EFCreateError& error) {
      EXPECT_EQ(error.Message(), "Kann Ordner " + folder + " nicht als Arbeitsordner verwenden")
          << c.label;
    }
    EXPECT_EQ(ReadBytes(folder + "\\version.dll"), FromText("planted")) << c.label;
    EXPECT_FALSE(FileExists(Aside(folder, c.taken + 1))) << c.label;
  }
  // Nothing at the name on such a volume: nothing is made either.
  for (const FolderSecurity* security : {&kNoAcls, &kOtherVolume}) {
    ScratchDir temp;
    std::string folder = temp.File(kName);
    EXPECT_THROW(OpenWorkFolder(ToWide(folder), *security), EFCreateError);
    EXPECT_FALSE(FileExists(folder));
  }
}

// The temp folder is opened once; every step after it goes through that handle. A process that
// renames the temp folder while the volume is asked about it and puts a folder of its own at
// its name, with a working folder inside that reads as administrators-only, gets nothing: the
// working folder is made in the temp folder the run holds (now under its new name), and the
// planted one is neither adopted nor touched.
std::string g_swap_temp;
bool SwapsTheTempFolder(HANDLE) {
  std::string moved = g_swap_temp + ".swapped";
  if (!MoveFileA(g_swap_temp.c_str(), moved.c_str())) {
    ADD_FAILURE() << "cannot rename the temp folder (error " << GetLastError() << ")";
    return true;
  }
  CreateDirectoryA(g_swap_temp.c_str(), nullptr);
  CreateDirectoryA((g_swap_temp + "\\" + kName).c_str(), nullptr);
  WriteBytes(g_swap_temp + "\\" + kName + "\\version.dll", FromText("planted"));
  g_swap_temp.clear();  // once
  return true;
}
bool SwapsOnce(HANDLE folder) {
  return g_swap_temp.empty() ? true : SwapsTheTempFolder(folder);
}

TEST(OpenWorkFolder, WorksInTheTempFolderItHoldsWhenTheNameIsSwapped) {
  ScratchDir scratch;
  std::string temp = scratch.File("temp");
  ASSERT_TRUE(CreateDirectoryA(temp.c_str(), nullptr));
  g_swap_temp = temp;
  const FolderSecurity swapping{Protects, SwapsOnce, Yes, Yes};
  {
    WorkFolderLock lock = OpenWorkFolder(ToWide(temp + "\\" + kName), swapping);
    ASSERT_TRUE(g_swap_temp.empty()) << "the volume was not asked";
    // The held folder is the one made in the renamed temp folder. (Its identity is compared, not
    // lock.Path(): Wine keeps the name a folder was opened under, and names the new folder by the
    // temp folder's old name. Windows refuses to rename a folder while one below it is open.)
    std::string held = temp + ".swapped\\" + kName;
    EXPECT_TRUE(IsEmptyFolder(held));
    OwnedHandle made(CreateFileA(held.c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION ours{};
    BY_HANDLE_FILE_INFORMATION theirs{};
    ASSERT_TRUE(made.Valid()) << held;
    ASSERT_TRUE(GetFileInformationByHandle(lock.Handle(), &ours));
    ASSERT_TRUE(GetFileInformationByHandle(made.Get(), &theirs));
    EXPECT_EQ(ours.nFileIndexLow, theirs.nFileIndexLow);
    EXPECT_EQ(ours.nFileIndexHigh, theirs.nFileIndexHigh);
    EXPECT_EQ(ours.dwVolumeSerialNumber, theirs.dwVolumeSerialNumber);
  }
  EXPECT_EQ(ReadBytes(temp + "\\" + kName + "\\version.dll"), FromText("planted"));
  EXPECT_FALSE(FileExists(Aside(temp + "\\" + kName, 1)));
}

// Under Wine every program's token is elevated, yet a run (of any program built as the shipped
// stub) takes the path of a run without elevation: a folder of the user's at the name is used as
// it is, and nothing is moved aside, however often. On Windows the token decides.
TEST(SystemFolderSecurity, ProtectsWhenElevatedOnWindowsOnly) {
  if (!UnderWine()) {
    EXPECT_EQ(SystemFolderSecurity().protects(), TokenElevated());
    return;
  }
  ASSERT_TRUE(TokenElevated()) << "Wine gave this program a token without elevation";
  EXPECT_FALSE(SystemFolderSecurity().protects());
  ScratchDir temp;
  std::string folder = temp.File(kName);
  ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr));
  WriteBytes(folder + "\\Brannock.lst", FromText("an earlier run's"));
  for (int run = 0; run < MovedAsideSlots + 2; ++run) {
    WorkFolderLock lock = OpenWorkFolder(ToWide(folder));
    ExpectHeld(folder, "run " + std::to_string(run));
  }
  EXPECT_EQ(ReadBytes(folder + "\\Brannock.lst"), FromText("an earlier run's"));
  EXPECT_FALSE(FileExists(Aside(folder, 1)));
}

// On Windows, the folder a run creates is one the next run adopts. Wine cannot show it: it
// reads a folder's security back from the Unix mode bits, owned by the user.
TEST(OpenWorkFolder, ACreatedFolderReadsAsAdministratorsOnly) {
  if (UnderWine()) GTEST_SKIP() << "Wine keeps no security descriptors for files";
  ScratchDir temp;
  std::string folder = temp.File(kName);
  WorkFolderLock lock = OpenWorkFolder(ToWide(folder));
  OwnedHandle other(CreateFileA(folder.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  ASSERT_TRUE(other.Valid());
  EXPECT_TRUE(SystemFolderSecurity().admin_only(other.Get()));
}

}  // namespace
