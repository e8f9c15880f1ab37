#include "launcher/folder_security.h"

#include <aclapi.h>

#include <cstddef>
#include <cstring>

#include "platform/dll_search.h"
#include "platform/owned_handle.h"

namespace {

// Rights that let their holder put a file into a folder, change one in it, or change who may:
// none of them may go to anyone but Administrators and SYSTEM. Generic rights count as what they
// map to; an ACE that only new files inherit keeps them unmapped.
constexpr ACCESS_MASK kChangeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                                      FILE_WRITE_ATTRIBUTES | FILE_DELETE_CHILD | WRITE_DAC |
                                      WRITE_OWNER | ACCESS_SYSTEM_SECURITY | MAXIMUM_ALLOWED |
                                      GENERIC_WRITE | GENERIC_ALL;
// What the user, and whoever owns a file in the folder, may do there: list and read, and run;
// never create, write or delete.
constexpr ACCESS_MASK kUserRights = FILE_GENERIC_READ | FILE_GENERIC_EXECUTE;
static_assert((kUserRights & kChangeRights) == 0);
// On an entry that new files and folders inherit, DELETE changes what is in the folder too: a DLL
// of the second stage's deleted, the loader searches on for one of that name elsewhere. (On the
// folder itself it changes nothing in it: the folder is held without delete sharing while it is
// in use, and a folder put at its name later is judged anew.)
constexpr ACCESS_MASK kInheritedChangeRights = kChangeRights | DELETE;
static_assert((kUserRights & kInheritedChangeRights) == 0);

// SIDs in their binary form (revision 1, count of sub-authorities, authority, sub-authorities):
// SYSTEM (S-1-5-18), Administrators (S-1-5-32-544) and OWNER RIGHTS (S-1-3-4), which stands for
// whoever owns a file and, granted less, takes away an owner's implicit right to change the DACL.
alignas(4) const BYTE kSystemSid[] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
alignas(4) const BYTE kAdministratorsSid[] = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0};
alignas(4) const BYTE kOwnerRightsSid[] = {1, 1, 0, 0, 0, 0, 0, 3, 4, 0, 0, 0};

PSID Sid(const BYTE* sid) {
  return const_cast<BYTE*>(sid);
}

// The length of the SID at `sid` (8 bytes, then 4 per sub-authority, as its count says) when it
// is well formed and within `room` bytes; 0 otherwise.
std::size_t SidLength(const void* sid, std::size_t room) {
  constexpr std::size_t kFixed = 8;  // revision, count, 6-byte authority
  const BYTE* bytes = static_cast<const BYTE*>(sid);
  if (room < kFixed || bytes[0] != SID_REVISION || bytes[1] > SID_MAX_SUB_AUTHORITIES) return 0;
  std::size_t length = kFixed + 4 * std::size_t{bytes[1]};
  return length <= room ? length : 0;
}

// True when the SID of `length` bytes at `sid` is `known`, compared whole as EqualSid compares:
// the same length (the same count of sub-authorities) and the same bytes.
template <std::size_t Size>
bool IsSid(const void* sid, std::size_t length, const BYTE (&known)[Size]) {
  return length == Size && std::memcmp(sid, known, Size) == 0;
}

bool IsAdministratorsOrSystem(const void* sid, std::size_t length) {
  return IsSid(sid, length, kAdministratorsSid) || IsSid(sid, length, kSystemSid);
}

// The system's own check of an ACL (IsValidAcl: ntdll's RtlValidAcl, which advapi32 calls; ntdll
// is in every process and always the system's).
bool AclIsValid(const ACL* acl) {
  using ValidAclCall = BOOLEAN(NTAPI*)(PACL);
  auto valid = LoadedFunction<ValidAclCall>(GetModuleHandleA("ntdll.dll"), "RtlValidAcl");
  return valid && valid(const_cast<ACL*>(acl));
}

}  // namespace

bool AdministratorsOnly(PSID owner, const ACL* dacl) {
  // No DACL at all lets everyone do everything.
  if (!owner || !dacl || !IsAdministratorsOrSystem(owner, SidLength(owner, SECURITY_MAX_SID_SIZE)))
    return false;
  if (dacl->AclSize < sizeof(ACL) || !AclIsValid(dacl)) return false;
  // The ACEs follow the ACL's header, each as long as its header says; every one must lie
  // whole within the ACL and hold its SID whole, or what follows it would be read wrongly.
  const BYTE* entry = reinterpret_cast<const BYTE*>(dacl + 1);
  const BYTE* end = reinterpret_cast<const BYTE*>(dacl) + dacl->AclSize;
  constexpr std::size_t kSidAt = offsetof(ACCESS_ALLOWED_ACE, SidStart);  // denied: the same
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    std::size_t room = static_cast<std::size_t>(end - entry);
    if (room < sizeof(ACE_HEADER)) return false;
    auto* ace = reinterpret_cast<const ACE_HEADER*>(entry);
    if (ace->AceSize > room || ace->AceSize < kSidAt || ace->AceSize % sizeof(DWORD) != 0)
      return false;
    // A plain denying ACE only takes rights away. Every other kind than these two (object and
    // callback ACEs, allowing or denying; none of them usual on files) is not read here, and
    // counts against the folder.
    if (ace->AceType != ACCESS_ALLOWED_ACE_TYPE && ace->AceType != ACCESS_DENIED_ACE_TYPE)
      return false;
    auto* known = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(ace);
    std::size_t sid_length = SidLength(&known->SidStart, ace->AceSize - kSidAt);
    if (sid_length == 0) return false;
    ACCESS_MASK changes = (ace->AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE))
                              ? kInheritedChangeRights
                              : kChangeRights;
    if (ace->AceType == ACCESS_ALLOWED_ACE_TYPE && (known->Mask & changes) &&
        !IsAdministratorsOrSystem(&known->SidStart, sid_length)) {
      return false;
    }
    entry += ace->AceSize;
  }
  return true;
}

bool FolderAdministratorsOnly(HANDLE folder) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(folder, SE_FILE_OBJECT,
                      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                      &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  bool only = AdministratorsOnly(owner, dacl);
  LocalFree(descriptor);
  return only;
}

bool ProtectedFolderSecurity::Make() {
  HANDLE opened;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &opened)) return false;
  OwnedHandle token(opened);
  DWORD size = 0;
  if (!GetTokenInformation(token.Get(), TokenUser, user_, sizeof user_, &size)) return false;
  PACL acl = reinterpret_cast<PACL>(acl_);
  constexpr DWORD kInherited = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
  // An absolute security descriptor, filled as InitializeSecurityDescriptor and the
  // SetSecurityDescriptor calls would fill it.
  descriptor_ = SECURITY_DESCRIPTOR{};
  descriptor_.Revision = SECURITY_DESCRIPTOR_REVISION;
  descriptor_.Control = SE_DACL_PRESENT | SE_DACL_PROTECTED;
  descriptor_.Owner = Sid(kAdministratorsSid);
  descriptor_.Dacl = acl;
  return InitializeAcl(acl, sizeof acl_, ACL_REVISION) &&
         AddAccessAllowedAceEx(acl, ACL_REVISION, kInherited, FILE_ALL_ACCESS, Sid(kSystemSid)) &&
         AddAccessAllowedAceEx(acl, ACL_REVISION, kInherited, FILE_ALL_ACCESS,
                               Sid(kAdministratorsSid)) &&
         AddAccessAllowedAceEx(acl, ACL_REVISION, kInherited, kUserRights,
                               reinterpret_cast<TOKEN_USER*>(user_)->User.Sid) &&
         AddAccessAllowedAceEx(acl, ACL_REVISION, kInherited, kUserRights, Sid(kOwnerRightsSid));
}
