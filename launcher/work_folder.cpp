#include "launcher/work_folder.h"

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

[[noreturn]] void RaiseFolderError(const WideString& folder) {
  AnsiString shown;
  if (!AnsiPathOf(folder, shown)) shown = ToAnsiForMessage(folder);
  Raise<EFCreateError>(FormatText(LoadResString(SWorkFolderError), {shown}));
}

// A function of ntdll, which is in every process and always the system's; kernel32 offers none
// of these calls.
template <class Function>
Function NtdllFunction(const char* name) {
  return LoadedFunction<Function>(GetModuleHandleA("ntdll.dll"), name);
}

// --- the folder held as itself -------------------------------------------------------------------

// The path Windows resolves an open file or folder to (GetFinalPathNameByHandleW with `flags`),
// links followed and short names made long; empty when it cannot tell.
struct FinalPathAsked {
  HANDLE item;
  DWORD flags;
};
WideString FinalPathOf(HANDLE item, DWORD flags) {
  FinalPathAsked asked{item, flags};
  return AskForPath(
      [](const void* context, wchar_t* buffer, DWORD size) {
        auto* asked = static_cast<const FinalPathAsked*>(context);
        return GetFinalPathNameByHandleW(asked->item, buffer, size, asked->flags);
      },
      &asked);
}

// The path Windows resolves an open file or folder to, as a DOS path without the "\\?\" prefix;
// empty when it cannot tell.
WideString ResolvedPathOf(HANDLE handle) {
  WideString path = FinalPathOf(handle, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\" + path.substr(7);
  if (path.rfind(L"\\\\?\\", 0) == 0) return path.substr(4);
  return path;
}

// The resolved path of the folder at `path` (links followed); empty when it cannot be opened.
WideString ResolvedFolderPath(const WideString& path) {
  OwnedHandle folder(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return folder.Valid() ? ResolvedPathOf(folder.Get()) : WideString();
}

// The last part of a path in its long form (a short 8.3 name made long; links are not followed).
WideString LongLastNameOf(const WideString& path) {
  WideString long_path = AskForPath(
      [](const void* short_path, wchar_t* buffer, DWORD size) {
        return GetLongPathNameW(static_cast<const wchar_t*>(short_path), buffer, size);
      },
      path.c_str());
  const WideString& named = long_path.empty() ? path : long_path;
  return named.substr(named.find_last_of(L'\\') + 1);
}

// True when the open item's attributes say plain folder: a folder, and no reparse point.
bool IsPlainFolder(HANDLE item, FileInformationQuery query) {
  BY_HANDLE_FILE_INFORMATION info;
  return query(item, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
         !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace

namespace {

// True when `item` resolves to `parent` (a resolved path) followed by `name`, compared without
// regard to letter case.
bool ResolvesUnder(HANDLE item, WideString parent, const WideString& name) {
  WideString resolved = ResolvedPathOf(item);
  if (parent.empty() || resolved.empty()) return false;
  if (parent.back() != L'\\') parent += L'\\';
  WideString expected = parent + name;
  return CompareStringOrdinal(resolved.data(), static_cast<int>(resolved.size()), expected.data(),
                              static_cast<int>(expected.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

bool ResolvesAsAsked(HANDLE item, const WideString& path) {
  std::size_t cut = path.find_last_of(L'\\');
  if (cut == WideString::npos || cut + 1 >= path.size()) return false;
  return ResolvesUnder(item, ResolvedFolderPath(path.substr(0, cut + 1)), LongLastNameOf(path));
}

OwnedHandle OpenAsItself(const WideString& path) {
  return OwnedHandle(CreateFileW(
      path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

WorkFolderLock::WorkFolderLock(const WideString& folder, FileInformationQuery query)
    : WorkFolderLock(folder, OpenAsItself(folder), query) {}

WorkFolderLock::WorkFolderLock(const WideString& folder, OwnedHandle held,
                               FileInformationQuery query)
    : handle_(std::move(held)) {
  Check(folder, handle_.Valid() && ResolvesAsAsked(handle_.Get(), folder), query);
}

WorkFolderLock::WorkFolderLock(const WideString& folder, OwnedHandle held, HANDLE parent,
                               const WideString& name)
    : handle_(std::move(held)) {
  Check(folder, handle_.Valid() && ResolvesUnder(handle_.Get(), ResolvedPathOf(parent), name),
        GetFileInformationByHandle);
}

void WorkFolderLock::Check(const WideString& folder, bool resolves, FileInformationQuery query) {
  if (resolves && IsPlainFolder(handle_.Get(), query)) path_ = ResolvedPathOf(handle_.Get());
  if (path_.empty()) RaiseFolderError(folder);
}

bool VolumeKeepsAcls(HANDLE folder, VolumeInformationQuery query) {
  DWORD flags = 0;
  return query(folder, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) &&
         (flags & FILE_PERSISTENT_ACLS) != 0;
}

namespace {

// The NT name of the volume device that Windows resolved the open item to:
// "\\Device\\HarddiskVolume3" of "\\Device\\HarddiskVolume3\\Windows\\System32". The I/O manager
// names the device, not the file system on it; empty when Windows cannot tell.
WideString VolumeDeviceOf(HANDLE item) {
  WideString path = FinalPathOf(item, FILE_NAME_NORMALIZED | VOLUME_NAME_NT);
  std::size_t cut = path.size() > 1 ? path.find(L'\\', 1) : WideString::npos;
  if (cut != WideString::npos) cut = path.find(L'\\', cut + 1);
  if (cut != WideString::npos) path.resize(cut);
  return path;
}

}  // namespace

bool OnSystemVolume(HANDLE folder) {
  wchar_t system[MAX_PATH];  // the system folder's path is always shorter
  UINT length = GetSystemDirectoryW(system, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return false;
  OwnedHandle system_folder(CreateFileW(
      system, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!system_folder.Valid()) return false;
  // Both names come from the object manager, which spells a device one way.
  WideString ours = VolumeDeviceOf(folder);
  return !ours.empty() && ours == VolumeDeviceOf(system_folder.Get());
}

namespace {

constexpr LONG kNameCollision = static_cast<LONG>(0xC0000035);  // STATUS_OBJECT_NAME_COLLISION
constexpr LONG kNameNotFound = static_cast<LONG>(0xC0000034);   // STATUS_OBJECT_NAME_NOT_FOUND

// Opens or creates (`disposition`, NtCreateFile's) `name` in the open folder `parent`, as itself
// (a reparse point is not followed), with the sharing of OpenAsItself: reading and writing, never
// deletion. The NT status; `held` is the handle on success.
LONG OpenInFolder(HANDLE parent, const WideString& name, ACCESS_MASK access, ULONG disposition,
                  ULONG options, PSECURITY_DESCRIPTOR descriptor, OwnedHandle& held) {
  using NtCreateFileCall = LONG(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK,
                                        PLARGE_INTEGER, ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
  held.Reset();
  auto create = NtdllFunction<NtCreateFileCall>("NtCreateFile");
  if (!create) return static_cast<LONG>(0xC0000001);  // STATUS_UNSUCCESSFUL
  UNICODE_STRING object_name;
  object_name.Buffer = const_cast<wchar_t*>(name.c_str());
  object_name.Length = object_name.MaximumLength =
      static_cast<USHORT>(name.size() * sizeof(wchar_t));
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &object_name, OBJ_CASE_INSENSITIVE, parent, descriptor);
  IO_STATUS_BLOCK status_block{};
  HANDLE opened = INVALID_HANDLE_VALUE;
  LONG status = create(&opened, access | SYNCHRONIZE, &attributes, &status_block, nullptr,
                       FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ | FILE_SHARE_WRITE, disposition,
                       options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT |
                           FILE_OPEN_REPARSE_POINT,
                       nullptr, 0);
  if (status >= 0) held.Reset(opened);
  return status;
}

}  // namespace

Created CreateHeldFolder(HANDLE parent, const WideString& name, PSECURITY_DESCRIPTOR descriptor,
                         OwnedHandle& held) {
  // FILE_CREATE: only when nothing stands at the name; the access of OpenAsItself.
  LONG status =
      OpenInFolder(parent, name, GENERIC_READ, FILE_CREATE, FILE_DIRECTORY_FILE, descriptor, held);
  if (status >= 0) return Created::Yes;
  return status == kNameCollision ? Created::NameTaken : Created::Failed;
}

// --- the decision and the run's folder ----------------------------------------------------------

namespace {

// Looks at the name at most this often: something that reappears at the name each time it has
// been moved aside is another process at work, and the run is refused.
constexpr int kRounds = 3;

static_assert(MovedAsideSlots >= 1 && MovedAsideSlots <= 9, "one digit in the moved-aside name");

// Moves the open item `held` (opened with DELETE access, as itself) within its folder `parent`
// to the first free <name>.<n>.old: renamed through its own handle, relative to the held parent,
// never replacing anything, so that what was looked at is what moves, and where. True when moved.
bool MoveAside(HANDLE held, HANDLE parent, const WideString& name) {
  using SetInformationCall = LONG(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, ULONG);
  auto set_information = NtdllFunction<SetInformationCall>("NtSetInformationFile");
  constexpr ULONG kFileRenameInformation = 10;
  constexpr wchar_t kSuffix[] = L".1.old";  // the digit is the slot's
  constexpr std::size_t kSuffixLength = sizeof kSuffix / sizeof kSuffix[0] - 1;
  // FILE_RENAME_INFORMATION: ReplaceIfExists, RootDirectory, FileNameLength, FileName.
  DWORD info[(sizeof(FILE_RENAME_INFO) + MAX_PATH * sizeof(wchar_t)) / sizeof(DWORD)] = {};
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(info);
  std::size_t length = name.size() + kSuffixLength;
  if (!set_information || offsetof(FILE_RENAME_INFO, FileName) + length * 2 > sizeof info) {
    return false;
  }
  rename->RootDirectory = parent;  // ReplaceIfExists stays FALSE
  rename->FileNameLength = static_cast<DWORD>(length * sizeof(wchar_t));
  std::memcpy(rename->FileName, name.data(), name.size() * sizeof(wchar_t));
  std::memcpy(rename->FileName + name.size(), kSuffix, kSuffixLength * sizeof(wchar_t));
  for (int slot = 1; slot <= MovedAsideSlots; ++slot) {
    rename->FileName[name.size() + 1] = static_cast<wchar_t>(L'0' + slot);
    IO_STATUS_BLOCK status_block{};
    LONG status = set_information(held, &status_block, rename, sizeof info, kFileRenameInformation);
    if (status >= 0) return true;
    if (status != kNameCollision) return false;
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

bool SystemVolumeKeepsAcls(HANDLE folder) {
  return VolumeKeepsAcls(folder);
}

constexpr FolderSecurity kSystemFolderSecurity{ProtectsWorkFolder, OnSystemVolume,
                                               SystemVolumeKeepsAcls, FolderAdministratorsOnly};

// What stands at `name` in the held temp folder `parent`, opened as itself into `held` with the
// access to move it aside (a plain folder stays held from its check on). `name_taken`: a create
// found the name taken, though nothing could be opened there.
FolderStanding LookAt(HANDLE parent, const WideString& name, bool name_taken, OwnedHandle& held) {
  LONG status = OpenInFolder(parent, name, GENERIC_READ | DELETE, FILE_OPEN, 0, nullptr, held);
  if (status < 0) {
    return status == kNameNotFound && !name_taken ? FolderStanding::Nothing
                                                  : FolderStanding::Unopenable;
  }
  if (!ResolvesUnder(held.Get(), ResolvedPathOf(parent), name)) return FolderStanding::SeenThrough;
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
    case FolderStanding::NoPlainFolder:
      return FolderStep::MoveAside;
    default:  // seen through, or not to be opened (and so not to be moved) as itself
      return FolderStep::Refuse;
  }
}

const FolderSecurity& SystemFolderSecurity() {
  return kSystemFolderSecurity;
}

WorkFolderLock OpenWorkFolder(const WideString& folder, const FolderSecurity& security) {
  std::size_t cut = folder.find_last_of(L'\\');
  if (cut == WideString::npos) RaiseFolderError(folder);
  if (!security.protects()) {
    EnsureFolder(folder);
    return WorkFolderLock(folder);
  }
  // The temp folder, links followed, opened once: everything after is done through this handle
  // (the working folder opened, moved aside and created in it, by name relative to it), so a
  // temp folder renamed or retargeted meanwhile changes nothing. One that does not exist is not
  // made with our rights: the user's TEMP value names it.
  OwnedHandle parent(CreateFileW(folder.substr(0, cut + 1).c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  // Only a volume that keeps ACLs and is the system's own: asked of the temp folder before
  // anything is moved, and of the working folder that is held before it is used.
  auto volume_protects = [&security](HANDLE item) {
    return security.on_system_volume(item) && security.keeps_acls(item);
  };
  ProtectedFolderSecurity protection;
  if (!parent.Valid() || !protection.Make()) RaiseFolderError(folder);
  bool parent_protects = volume_protects(parent.Get());
  WideString name = folder.substr(cut + 1);

  bool name_taken = false;  // a create found the name taken, though nothing could be opened there
  for (int round = 0; round < kRounds; ++round) {
    OwnedHandle held;
    FolderStanding standing = FolderStanding::Nothing;
    if (parent_protects) standing = LookAt(parent.Get(), name, name_taken, held);
    bool admin_only = standing == FolderStanding::Folder && security.admin_only(held.Get());
    switch (DecideWorkFolder(true, parent_protects, standing, admin_only)) {
      case FolderStep::Adopt:
        if (!volume_protects(held.Get())) RaiseFolderError(folder);
        return WorkFolderLock(folder, std::move(held), parent.Get(), name);
      case FolderStep::MoveAside:
        if (!MoveAside(held.Get(), parent.Get(), name)) RaiseFolderError(folder);
        break;
      case FolderStep::Create:
        break;
      default:
        RaiseFolderError(folder);
    }
    switch (CreateHeldFolder(parent.Get(), name, protection.Descriptor(), held)) {
      case Created::Yes:
        if (!volume_protects(held.Get())) RaiseFolderError(folder);
        return WorkFolderLock(folder, std::move(held), parent.Get(), name);
      case Created::NameTaken:
        name_taken = true;
        break;
      case Created::Failed:
        RaiseFolderError(folder);
    }
  }
  RaiseFolderError(folder);
}
