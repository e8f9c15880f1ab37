#include "launcher/work_folder.h"

#include <aclapi.h>
#include <winternl.h>

#include <cstddef>
#include <cstring>

#include "platform/code_page.h"
#include "platform/elevation.h"
#include "platform/exception.h"
#include "platform/owned_handle.h"
#include "platform/res_strings.h"

namespace {

// Rights that let their holder put a file into a folder, change one in it, or change who may:
// none of them may go to anyone but Administrators and SYSTEM. Generic rights count as what they
// map to; an ACE that only new files inherit keeps them unmapped.
constexpr ACCESS_MASK kChangeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                                      FILE_WRITE_ATTRIBUTES | FILE_DELETE_CHILD | WRITE_DAC |
                                      WRITE_OWNER | ACCESS_SYSTEM_SECURITY | MAXIMUM_ALLOWED |
                                      GENERIC_WRITE | GENERIC_ALL;
// What the user, and whoever owns a file in the folder, may do there: list and read, run, and
// delete (so that the user can still empty the temp folder), never create or write.
constexpr ACCESS_MASK kUserRights = FILE_GENERIC_READ | FILE_GENERIC_EXECUTE | DELETE;
static_assert((kUserRights & kChangeRights) == 0);

// Looks at the name at most this often: something that reappears at the name each time it has
// been moved aside is another process at work, and the run is refused.
constexpr int kRounds = 3;

constexpr LONG kStatusNameCollision =
    static_cast<LONG>(0xC0000035);  // STATUS_OBJECT_NAME_COLLISION

static_assert(MovedAsideSlots >= 1 && MovedAsideSlots <= 9, "one digit in the moved-aside name");

[[noreturn]] void RaiseFolderError(const AnsiString& folder) {
  Raise<EFCreateError>(FormatText(LoadResString(SWorkFolderError), {folder}));
}

// SIDs in their binary form (revision 1, count of sub-authorities, authority, sub-authorities):
// SYSTEM (S-1-5-18), Administrators (S-1-5-32-544) and OWNER RIGHTS (S-1-3-4), which stands for
// whoever owns a file and, granted less, takes away an owner's implicit right to change the DACL.
alignas(4) const BYTE kSystemSid[] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
alignas(4) const BYTE kAdministratorsSid[] = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0};
alignas(4) const BYTE kOwnerRightsSid[] = {1, 1, 0, 0, 0, 0, 0, 3, 4, 0, 0, 0};

PSID Sid(const BYTE* sid) {
  return const_cast<BYTE*>(sid);
}

// True when `sid` is `known` (compared by the bytes that EqualSid compares).
template <std::size_t Size>
bool IsSid(const void* sid, const BYTE (&known)[Size]) {
  return static_cast<const BYTE*>(sid)[1] == known[1] && std::memcmp(sid, known, Size) == 0;
}

bool IsAdministratorsOrSystem(const void* sid) {
  return IsSid(sid, kAdministratorsSid) || IsSid(sid, kSystemSid);
}

bool VolumeKeepsAcls(HANDLE folder) {
  DWORD flags = 0;
  return GetVolumeInformationByHandleW(folder, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) &&
         (flags & FILE_PERSISTENT_ACLS) != 0;
}

bool AdministratorsOnly(HANDLE folder) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(folder, SE_FILE_OBJECT,
                      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                      &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  // No DACL at all lets everyone do everything. The ACEs follow the ACL's header, each as long
  // as its header says.
  bool only = owner && IsAdministratorsOrSystem(owner) && dacl;
  const BYTE* entry = reinterpret_cast<const BYTE*>(dacl + 1);
  const BYTE* end = reinterpret_cast<const BYTE*>(dacl) + (dacl ? dacl->AclSize : 0);
  for (DWORD i = 0; only && i < dacl->AceCount; ++i) {
    auto* ace = reinterpret_cast<const ACE_HEADER*>(entry);
    if (end - entry < static_cast<std::ptrdiff_t>(sizeof(ACCESS_ALLOWED_ACE)) ||
        ace->AceSize > end - entry) {
      only = false;
    } else if (ace->AceType == ACCESS_ALLOWED_ACE_TYPE) {
      auto* allowed = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(ace);
      only = !(allowed->Mask & kChangeRights) || IsAdministratorsOrSystem(&allowed->SidStart);
    } else {
      // A denying ACE only takes rights away; any other kind (object, callback ACEs, none of
      // them usual on files) may grant what this does not read, and counts against the folder.
      only = ace->AceType == ACCESS_DENIED_ACE_TYPE;
    }
    entry += ace->AceSize;
  }
  LocalFree(descriptor);
  return only;
}

// The security descriptor of a new working folder: owned by Administrators, the DACL protected
// (nothing inherited from the temp folder): SYSTEM and Administrators full control, the user and
// OWNER RIGHTS kUserRights; every entry inherited by the files and folders made in it.
class ProtectedFolderSecurity {
 public:
  bool Make() {
    HANDLE token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    DWORD size = 0;
    BOOL known = GetTokenInformation(token, TokenUser, user_, sizeof user_, &size);
    CloseHandle(token);
    PACL acl = reinterpret_cast<PACL>(acl_);
    constexpr DWORD kInherited = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
    // An absolute security descriptor, filled as InitializeSecurityDescriptor and the
    // SetSecurityDescriptor calls would fill it.
    descriptor_ = SECURITY_DESCRIPTOR{};
    descriptor_.Revision = SECURITY_DESCRIPTOR_REVISION;
    descriptor_.Control = SE_DACL_PRESENT | SE_DACL_PROTECTED;
    descriptor_.Owner = Sid(kAdministratorsSid);
    descriptor_.Dacl = acl;
    return known && InitializeAcl(acl, sizeof acl_, ACL_REVISION) &&
           AddAccessAllowedAceEx(acl, ACL_REVISION, kInherited, FILE_ALL_ACCESS, Sid(kSystemSid)) &&
           AddAccessAllowedAceEx(acl, ACL_REVISION, kInherited, FILE_ALL_ACCESS,
                                 Sid(kAdministratorsSid)) &&
           AddAccessAllowedAceEx(acl, ACL_REVISION, kInherited, kUserRights,
                                 reinterpret_cast<TOKEN_USER*>(user_)->User.Sid) &&
           AddAccessAllowedAceEx(acl, ACL_REVISION, kInherited, kUserRights, Sid(kOwnerRightsSid));
  }
  PSECURITY_DESCRIPTOR Descriptor() { return &descriptor_; }

 private:
  DWORD user_[(sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE) / sizeof(DWORD)];
  DWORD acl_[128];  // the ACL's header and four ACEs, each with a SID of at most 68 bytes
  SECURITY_DESCRIPTOR descriptor_;
};

// Creates the folder `name` in the open folder `parent` with `descriptor`, only when nothing
// stands at the name (Windows' own create, not a look followed by a create), and opens it as
// WorkFolderLock does: the handle held comes from the creation itself, so no other folder can be
// put in its place between the two. Kernel32 has no such call; ntdll is in every process.
enum class Created { Yes, NameTaken, Failed };
Created CreateHeldFolder(HANDLE parent, const WideString& name, PSECURITY_DESCRIPTOR descriptor,
                         HANDLE& held) {
  using NtCreateFileCall = LONG(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK,
                                        PLARGE_INTEGER, ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
  auto create = reinterpret_cast<NtCreateFileCall>(
      reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtCreateFile")));
  if (!create) return Created::Failed;
  UNICODE_STRING object_name;
  object_name.Buffer = const_cast<wchar_t*>(name.c_str());
  object_name.Length = object_name.MaximumLength =
      static_cast<USHORT>(name.size() * sizeof(wchar_t));
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &object_name, OBJ_CASE_INSENSITIVE, parent, descriptor);
  IO_STATUS_BLOCK status_block{};
  LONG status = create(&held, GENERIC_READ | SYNCHRONIZE, &attributes, &status_block, nullptr,
                       FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_CREATE,
                       FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT |
                           FILE_OPEN_FOR_BACKUP_INTENT | FILE_OPEN_REPARSE_POINT,
                       nullptr, 0);
  if (status >= 0) return Created::Yes;
  held = INVALID_HANDLE_VALUE;
  return status == kStatusNameCollision ? Created::NameTaken : Created::Failed;
}

// Moves what stands at `folder` by its name (MoveFileEx moves a link, never what it points to;
// nothing is opened, copied or replaced) to the first free <folder>.<n>.old. True when moved, or
// when nothing stands there any more.
bool MoveAside(const AnsiString& folder) {
  for (int slot = 1; slot <= MovedAsideSlots; ++slot) {
    AnsiString aside = folder + '.' + static_cast<char>('0' + slot) + ".old";
    if (MoveFileExA(folder.c_str(), aside.c_str(), 0)) return true;
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return true;
    if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) return false;
  }
  return false;
}

constexpr FolderSecurity kSystemFolderSecurity{TokenElevated, VolumeKeepsAcls, AdministratorsOnly};

}  // namespace

FolderStep DecideWorkFolder(bool elevated, bool keeps_acls, FolderStanding standing,
                            bool admin_only) {
  if (!elevated) return FolderStep::AsAnyFolder;
  if (!keeps_acls) return FolderStep::Refuse;
  switch (standing) {
    case FolderStanding::Nothing:
      return FolderStep::Create;
    case FolderStanding::Folder:
      return admin_only ? FolderStep::Adopt : FolderStep::MoveAside;
    case FolderStanding::SeenThrough:
      return FolderStep::Refuse;
    default:
      return FolderStep::MoveAside;
  }
}

const FolderSecurity& SystemFolderSecurity() {
  return kSystemFolderSecurity;
}

WorkFolderLock OpenWorkFolder(const AnsiString& folder, const FolderSecurity& security) {
  std::size_t cut = folder.find_last_of('\\');
  if (cut == AnsiString::npos) RaiseFolderError(folder);
  bool elevated = security.elevated();
  // The temp folder: the new folder is created in it through this handle, and its volume is the
  // one asked whether it keeps ACLs.
  AnsiString parent_path = folder.substr(0, cut + 1);
  if (elevated) EnsureFolder(parent_path);
  OwnedHandle parent(elevated
                         ? CreateFileA(parent_path.c_str(), GENERIC_READ,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)
                         : INVALID_HANDLE_VALUE);
  bool keeps_acls = parent.Get() != INVALID_HANDLE_VALUE && security.keeps_acls(parent.Get());
  ProtectedFolderSecurity protection;
  if (keeps_acls && !protection.Make()) RaiseFolderError(folder);
  WideString name = ToWide(folder.substr(cut + 1));

  bool name_taken = false;  // a create found the name taken, though nothing could be opened there
  for (int round = 0; round < kRounds; ++round) {
    // Opened as itself, as WorkFolderLock holds it: an adopted folder stays held from its check on.
    HANDLE held = INVALID_HANDLE_VALUE;
    FolderStanding standing = FolderStanding::Nothing;
    if (elevated && keeps_acls) {
      held = CreateFileA(folder.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                         nullptr);
      BY_HANDLE_FILE_INFORMATION info;
      if (held == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        bool missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
        standing = missing && !name_taken ? FolderStanding::Nothing : FolderStanding::Unopenable;
      } else if (!ResolvesAsAsked(held, folder)) {
        standing = FolderStanding::SeenThrough;
      } else if (GetFileInformationByHandle(held, &info) &&
                 (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                 !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        standing = FolderStanding::Folder;
      } else {
        standing = FolderStanding::NoPlainFolder;
      }
    }
    bool admin_only = standing == FolderStanding::Folder && security.admin_only(held);
    FolderStep step = DecideWorkFolder(elevated, keeps_acls, standing, admin_only);
    if (step == FolderStep::Adopt) return WorkFolderLock(folder, held);
    if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
    switch (step) {
      case FolderStep::AsAnyFolder:
        EnsureFolder(folder);
        return WorkFolderLock(folder);
      case FolderStep::MoveAside:
        if (!MoveAside(folder)) RaiseFolderError(folder);
        break;
      case FolderStep::Create:
        break;
      default:
        RaiseFolderError(folder);
    }
    switch (CreateHeldFolder(parent.Get(), name, protection.Descriptor(), held)) {
      case Created::Yes:
        return WorkFolderLock(folder, held);
      case Created::NameTaken:
        name_taken = true;
        break;
      case Created::Failed:
        RaiseFolderError(folder);
    }
  }
  RaiseFolderError(folder);
}
