#include "launcher/work_folder.h"

#include <aclapi.h>
#include <winioctl.h>
#include <winternl.h>

#include <cstddef>
#include <cstring>
#include <utility>

#include "platform/code_page.h"
#include "platform/dll_search.h"
#include "platform/elevation.h"
#include "platform/exception.h"
#include "platform/res_strings.h"

namespace {

[[noreturn]] void RaiseFolderError(const AnsiString& folder) {
  Raise<EFCreateError>(FormatText(LoadResString(SWorkFolderError), {folder}));
}

// A function of ntdll, which is in every process and always the system's; kernel32 offers none
// of these calls.
template <class Function>
Function NtdllFunction(const char* name) {
  return LoadedFunction<Function>(GetModuleHandleA("ntdll.dll"), name);
}

// --- the folder held as itself -------------------------------------------------------------------

// The path Windows resolves an open file or folder to, links followed and short names made
// long, without the "\\?\" prefix; empty when it cannot tell.
WideString ResolvedPathOf(HANDLE handle) {
  WideString path = AskForPath(
      [](const void* item, wchar_t* buffer, DWORD size) {
        return GetFinalPathNameByHandleW(const_cast<HANDLE>(item), buffer, size,
                                         FILE_NAME_NORMALIZED);
      },
      handle);
  if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\" + path.substr(7);
  if (path.rfind(L"\\\\?\\", 0) == 0) return path.substr(4);
  return path;
}

// The resolved path of the folder at `path` (links followed); empty when it cannot be opened.
WideString ResolvedFolderPath(const AnsiString& path) {
  OwnedHandle folder(CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return folder.Valid() ? ResolvedPathOf(folder.Get()) : WideString();
}

// The last part of a path in its long form (a short 8.3 name made long; links are not followed).
WideString LongLastNameOf(const AnsiString& path) {
  WideString wide = ToWide(path);
  WideString long_path = AskForPath(
      [](const void* short_path, wchar_t* buffer, DWORD size) {
        return GetLongPathNameW(static_cast<const wchar_t*>(short_path), buffer, size);
      },
      wide.c_str());
  if (!long_path.empty()) wide = long_path;
  return wide.substr(wide.find_last_of(L'\\') + 1);
}

// True when the open item's attributes say plain folder: a folder, and no reparse point.
bool IsPlainFolder(HANDLE item, FileInformationQuery query) {
  BY_HANDLE_FILE_INFORMATION info;
  return query(item, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
         !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace

bool ResolvesAsAsked(HANDLE item, const AnsiString& path) {
  std::size_t cut = path.find_last_of('\\');
  if (cut == AnsiString::npos || cut + 1 >= path.size()) return false;
  WideString parent = ResolvedFolderPath(path.substr(0, cut + 1));
  WideString resolved = ResolvedPathOf(item);
  if (parent.empty() || resolved.empty()) return false;
  if (parent.back() != L'\\') parent += L'\\';
  WideString expected = parent + LongLastNameOf(path);
  return CompareStringOrdinal(resolved.data(), static_cast<int>(resolved.size()), expected.data(),
                              static_cast<int>(expected.size()), TRUE) == CSTR_EQUAL;
}

OwnedHandle OpenAsItself(const AnsiString& path) {
  return OwnedHandle(CreateFileA(
      path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

WorkFolderLock::WorkFolderLock(const AnsiString& folder, FileInformationQuery query)
    : WorkFolderLock(folder, OpenAsItself(folder), query) {}

WorkFolderLock::WorkFolderLock(const AnsiString& folder, OwnedHandle held,
                               FileInformationQuery query)
    : handle_(std::move(held)) {
  if (!handle_.Valid() || !IsPlainFolder(handle_.Get(), query) ||
      !ResolvesAsAsked(handle_.Get(), folder) ||
      !AnsiPathOf(ResolvedPathOf(handle_.Get()), path_)) {
    RaiseFolderError(folder);
  }
}

// --- who may change the folder -------------------------------------------------------------------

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

// The system's own check of an ACL (IsValidAcl: ntdll's RtlValidAcl, which advapi32 calls).
bool AclIsValid(const ACL* acl) {
  using ValidAclCall = BOOLEAN(NTAPI*)(PACL);
  auto valid = NtdllFunction<ValidAclCall>("RtlValidAcl");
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
    if (ace->AceType == ACCESS_ALLOWED_ACE_TYPE && (known->Mask & kChangeRights) &&
        !IsAdministratorsOrSystem(&known->SidStart, sid_length)) {
      return false;
    }
    entry += ace->AceSize;
  }
  return true;
}

bool VolumeKeepsAcls(HANDLE folder, VolumeInformationQuery query) {
  DWORD flags = 0;
  return query(folder, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) &&
         (flags & FILE_PERSISTENT_ACLS) != 0;
}

bool QueryVolumeDevice(HANDLE file, ULONG& device_type, ULONG& characteristics) {
  using QueryCall = LONG(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, FS_INFORMATION_CLASS);
  auto query = NtdllFunction<QueryCall>("NtQueryVolumeInformationFile");
  IO_STATUS_BLOCK status_block{};
  FILE_FS_DEVICE_INFORMATION device{};
  if (!query || query(file, &status_block, &device, sizeof device, FileFsDeviceInformation) < 0)
    return false;
  device_type = device.DeviceType;
  characteristics = device.Characteristics;
  return true;
}

bool OnLocalFixedDisk(HANDLE folder, DeviceQuery query) {
  constexpr ULONG kRemovableMedia = 0x01;  // FILE_REMOVABLE_MEDIA
  constexpr ULONG kRemoteDevice = 0x10;    // FILE_REMOTE_DEVICE
  ULONG type = 0;
  ULONG characteristics = 0;
  // As GetDriveType decides: a disk, or a disk's file system, that is neither remote (a network
  // share, also through a drive letter) nor removable media is DRIVE_FIXED.
  return query(folder, type, characteristics) &&
         (type == FILE_DEVICE_DISK || type == FILE_DEVICE_DISK_FILE_SYSTEM) &&
         !(characteristics & (kRemovableMedia | kRemoteDevice));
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

Created CreateHeldFolder(HANDLE parent, const WideString& name, PSECURITY_DESCRIPTOR descriptor,
                         OwnedHandle& held) {
  constexpr LONG kNameCollision = static_cast<LONG>(0xC0000035);  // STATUS_OBJECT_NAME_COLLISION
  using NtCreateFileCall = LONG(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK,
                                        PLARGE_INTEGER, ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
  held.Reset();
  auto create = NtdllFunction<NtCreateFileCall>("NtCreateFile");
  if (!create) return Created::Failed;
  UNICODE_STRING object_name;
  object_name.Buffer = const_cast<wchar_t*>(name.c_str());
  object_name.Length = object_name.MaximumLength =
      static_cast<USHORT>(name.size() * sizeof(wchar_t));
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &object_name, OBJ_CASE_INSENSITIVE, parent, descriptor);
  IO_STATUS_BLOCK status_block{};
  HANDLE created = INVALID_HANDLE_VALUE;
  // FILE_CREATE: only when nothing stands at the name; the access and sharing of OpenAsItself.
  LONG status = create(&created, GENERIC_READ | SYNCHRONIZE, &attributes, &status_block, nullptr,
                       FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_CREATE,
                       FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT |
                           FILE_OPEN_FOR_BACKUP_INTENT | FILE_OPEN_REPARSE_POINT,
                       nullptr, 0);
  if (status >= 0) {
    held.Reset(created);
    return Created::Yes;
  }
  return status == kNameCollision ? Created::NameTaken : Created::Failed;
}

// --- the decision and the run's folder ----------------------------------------------------------

namespace {

// Looks at the name at most this often: something that reappears at the name each time it has
// been moved aside is another process at work, and the run is refused.
constexpr int kRounds = 3;

static_assert(MovedAsideSlots >= 1 && MovedAsideSlots <= 9, "one digit in the moved-aside name");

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

// Wine's ntdll exports its version; Windows' never does.
bool RunsUnderWine() {
  return NtdllFunction<void (*)()>("wine_get_version") != nullptr;
}

bool ProtectsWorkFolder() {
  return TokenElevated() && (kProtectUnderWine || !RunsUnderWine());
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

bool SystemOnLocalFixedDisk(HANDLE folder) {
  return OnLocalFixedDisk(folder);
}

bool SystemVolumeKeepsAcls(HANDLE folder) {
  return VolumeKeepsAcls(folder);
}

constexpr FolderSecurity kSystemFolderSecurity{ProtectsWorkFolder, SystemOnLocalFixedDisk,
                                               SystemVolumeKeepsAcls, FolderAdministratorsOnly};

// What stands at `folder`, opened as itself into `held` (a plain folder stays held from its check
// on). `name_taken`: a create found the name taken, though nothing could be opened there.
FolderStanding LookAt(const AnsiString& folder, bool name_taken, OwnedHandle& held) {
  held = OpenAsItself(folder);
  DWORD error = GetLastError();
  if (!held.Valid()) {
    bool missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    return missing && !name_taken ? FolderStanding::Nothing : FolderStanding::Unopenable;
  }
  if (!ResolvesAsAsked(held.Get(), folder)) return FolderStanding::SeenThrough;
  return IsPlainFolder(held.Get(), GetFileInformationByHandle) ? FolderStanding::Folder
                                                               : FolderStanding::NoPlainFolder;
}

}  // namespace

FolderStep DecideWorkFolder(bool protect, bool volume_protects, FolderStanding standing,
                            bool admin_only) {
  if (!protect) return FolderStep::AsAnyFolder;
  if (!volume_protects) return FolderStep::Refuse;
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
  bool protect = security.protects();
  // The temp folder, links followed: the new folder is created in it through this handle, and
  // its volume is the one asked whether it can protect the folder.
  AnsiString parent_path = folder.substr(0, cut + 1);
  OwnedHandle parent;
  if (protect) {
    EnsureFolder(parent_path);
    parent.Reset(CreateFileA(parent_path.c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  }
  bool volume_protects =
      parent.Valid() && security.local_fixed(parent.Get()) && security.keeps_acls(parent.Get());
  ProtectedFolderSecurity protection;
  if (volume_protects && !protection.Make()) RaiseFolderError(folder);
  WideString name = ToWide(folder.substr(cut + 1));

  bool name_taken = false;  // a create found the name taken, though nothing could be opened there
  for (int round = 0; round < kRounds; ++round) {
    OwnedHandle held;
    FolderStanding standing = FolderStanding::Nothing;
    if (protect && volume_protects) standing = LookAt(folder, name_taken, held);
    bool admin_only = standing == FolderStanding::Folder && security.admin_only(held.Get());
    FolderStep step = DecideWorkFolder(protect, volume_protects, standing, admin_only);
    if (step == FolderStep::Adopt) return WorkFolderLock(folder, std::move(held));
    held.Reset();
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
        return WorkFolderLock(folder, std::move(held));
      case Created::NameTaken:
        name_taken = true;
        break;
      case Created::Failed:
        RaiseFolderError(folder);
    }
  }
  RaiseFolderError(folder);
}
