// The working folder: held open as itself, and for an elevated run one that only administrators
// can write to.
//
// The second stage is started in the working folder, and Windows looks for the DLLs a program
// needs in the program's own folder first: whoever can put a file into the folder runs code with
// the rights the program was given. The folder's name is fixed and lies in the user's temp
// folder, where any process of the user can make it first. So an elevated run adopts what stands
// at the name only when it is a plain folder owned by Administrators or SYSTEM (an owner can
// always rewrite the DACL) that grants no one else the right to create, write or change anything
// in it. Anything else, a folder of the user's, a file or a link, is moved aside by name, never
// followed or deleted, and a new folder is created at the name, held from its creation,
// with a protected DACL (folder_security.h). Every step is taken through handles already held:
// the temp folder is opened once, and the working folder is opened, moved aside and created
// relative to that handle, so a temp folder renamed or retargeted between two steps changes
// nothing. A run without elevation keeps the folder as any folder (EnsureFolder,
// WorkFolderLock). The protection needs a volume that keeps ACLs and whose owners and DACLs this
// machine's own system enforces: the system folder's volume (not a network share, whose server
// answers what it likes, nor a disk prepared on another machine, where the Administrators SID
// means the same, nor a file system run in user mode, which can report any owner and DACL and
// need not enforce them). Elsewhere an elevated run is refused, and so is a missing temp folder
// (it is not made with our rights). So is a link that was followed when opened as itself:
// Windows opens a link as itself and moves it as itself, Wine follows it both times.
//
// Under Wine every program gets an elevated token, every folder reads back as the user's, and any
// Unix process of the user can write the prefix: there is no boundary to defend, and the
// protection would only move each run's folder aside. There a run takes the path of a run
// without elevation. Wine is recognised by ntdll's own export wine_get_version: ntdll is always
// the system's, and nothing a user controls on Windows can make it export that. A test build of
// the launcher (BRANNOCK_PROTECT_UNDER_WINE, see protect_under_wine.cpp) protects under Wine too.
//
// Paths here are UTF-16, as Windows reports them: the folder is asked for by its full path in the
// temp folder and held under its resolved path, whatever script its names are in.
//
// WorkFolderLock and OpenWorkFolder raise EFCreateError (text SWorkFolderError, naming the folder
// as asked: in the ANSI code page, or its short form, or as far as the code page can show it)
// when the folder cannot be moved aside, created or held, and for a volume that cannot protect
// it.
#pragma once

#include <windows.h>

#include "launcher/folder_security.h"
#include "launcher/paths.h"
#include "platform/owned_handle.h"
#include "platform/strings.h"

// True when the open file or folder resolves to `path` as asked: its parent's resolved path and
// its own name (a short 8.3 name made long), compared without regard to letter case as the file
// system compares names. False for a link followed on the way (Wine follows links however it is
// asked to open them) and when Windows cannot tell.
bool ResolvesAsAsked(HANDLE item, const WideString& path);

// The folder at `path` opened as itself: GENERIC_READ, sharing reads and writes but not deletion
// (while it is open, the folder can be neither removed nor renamed), a reparse point opened
// itself, not followed, so that it shows as one. Invalid when it cannot be opened.
OwnedHandle OpenAsItself(const WideString& path);

// Holds the working folder open until destroyed, so that it cannot be deleted, renamed or swapped
// for a link while the program writes into it and starts the second stage from it.
//
// The folder must already exist (EnsureFolder). It is refused when it is a reparse point (a
// junction or a symbolic link), or when the path Windows resolves it to is not the folder asked
// for, that is its parent's resolved path followed by its own name (a link anywhere in between
// that is not the parent's own). A refused, missing or unopenable folder raises EFCreateError.
// The query of the open folder's attributes can be replaced (tests: Wine cannot make a junction).
using FileInformationQuery = BOOL(WINAPI*)(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info);
class WorkFolderLock {
 public:
  explicit WorkFolderLock(const WideString& folder,
                          FileInformationQuery query = GetFileInformationByHandle);
  // The folder already opened as itself (OpenAsItself), held from then on and checked the same
  // way; the handle is this lock's, also when it raises.
  WorkFolderLock(const WideString& folder, OwnedHandle held,
                 FileInformationQuery query = GetFileInformationByHandle);
  // The folder `name` already opened in the held folder `parent` (`folder` names both, for the
  // box): it must resolve to the parent's resolved path followed by `name`; no name is looked up.
  WorkFolderLock(const WideString& folder, OwnedHandle held, HANDLE parent, const WideString& name);

  // The held folder's resolved path (links above it followed, as Windows resolved the handle,
  // short names made long), without a trailing backslash. Every path under the folder is built
  // from it, so a link above the folder that is retargeted meanwhile changes nothing.
  const WideString& Path() const { return path_; }
  // The held folder itself (opened without delete sharing), for a process to hold on to as well.
  HANDLE Handle() const { return handle_.Get(); }

 private:
  // Raises the box for `folder` unless the held folder `resolves` as asked, is a plain folder and
  // has a resolved path (path_).
  void Check(const WideString& folder, bool resolves, FileInformationQuery query);

  OwnedHandle handle_;
  WideString path_;
};

// What an elevated run makes of what stands at the working folder's name.
enum class FolderStanding {
  Nothing,        // no file or folder of that name
  Unopenable,     // something that cannot be opened as itself (a dangling link under Wine, a
                  // folder that denies us): it cannot be moved aside through a handle either
  NoPlainFolder,  // a file, or a reparse point (a junction, a symbolic link) opened as itself
  Folder,         // a plain folder
  SeenThrough,    // what opens resolves elsewhere: a link followed (Wine follows every link)
};
enum class FolderStep {
  AsAnyFolder,  // not protected: EnsureFolder and WorkFolderLock, as for any folder
  Refuse,       // a volume that cannot protect it, a link that a move would follow, or
                // something that cannot be opened to be moved: the box
  Adopt,        // an administrators-only folder (an earlier elevated run's): held and used
  MoveAside,    // moved aside through its handle, then a protected folder is made at the name
  Create,       // nothing there: a protected folder is created at the name
};
// `protect`: the run protects its folder (elevated, on Windows). `volume_protects`: the temp
// folder's volume is the system's and keeps ACLs. `admin_only` is the security query's
// answer for a plain folder; it is ignored otherwise.
FolderStep DecideWorkFolder(bool protect, bool volume_protects, FolderStanding standing,
                            bool admin_only);

// The questions the decision asks of Windows, replaceable: Wine runs every program elevated and
// keeps no security descriptors for files (a DACL reads back as one made from the mode bits).
struct FolderSecurity {
  // The run protects its folder: the program's token is elevated, and this is not Wine (or the
  // launcher was built to protect under Wine too).
  bool (*protects)();
  bool (*on_system_volume)(HANDLE folder);  // the open folder is on the system folder's volume
  bool (*keeps_acls)(HANDLE folder);        // the open folder's volume keeps ACLs
  // The open folder is owned by Administrators or SYSTEM, and its DACL lets no one else create,
  // write or change anything in it or in what it passes on to new files.
  bool (*admin_only)(HANDLE folder);
};
const FolderSecurity& SystemFolderSecurity();

// Set by protect_under_wine.cpp, linked into each program: true only in the test build that
// keeps the protected path under Wine.
extern const bool kProtectUnderWine;

// Whether the volume of the open folder keeps ACLs (FILE_PERSISTENT_ACLS); the query of its flags
// can be replaced (tests).
using VolumeInformationQuery = BOOL(WINAPI*)(HANDLE file, LPWSTR volume_name, DWORD volume_size,
                                             LPDWORD serial, LPDWORD component_length,
                                             LPDWORD flags, LPWSTR file_system, DWORD fs_size);
bool VolumeKeepsAcls(HANDLE folder, VolumeInformationQuery query = GetVolumeInformationByHandleW);

// Whether the open folder lies on the volume of the system folder: the volume device Windows
// resolved each handle to (GetFinalPathNameByHandle, VOLUME_NAME_NT: "\Device\HarddiskVolume3"),
// which the I/O manager names, not the file system, so a file system in user mode or a share
// cannot claim it; a SUBST or mapped drive letter resolves to the device behind it. False when
// either cannot be told.
bool OnSystemVolume(HANDLE folder);

// Creates the folder `name` in the open folder `parent` with `descriptor`, only when nothing
// stands at the name (Windows' own create, not a look followed by a create), and opens it as
// OpenAsItself does: the handle held comes from the creation itself, so no other folder can be
// put in its place between the two. NameTaken, with nothing held, when anything stands there.
enum class Created { Yes, NameTaken, Failed };
Created CreateHeldFolder(HANDLE parent, const WideString& name, PSECURITY_DESCRIPTOR descriptor,
                         OwnedHandle& held);

// Names a moved-aside item can take: <folder>.1.old to <folder>.<MovedAsideSlots>.old, the first
// that is free. When every one is taken, nothing is moved and the run is refused.
inline constexpr int MovedAsideSlots = 8;

// The working folder at `folder` (a full path, no trailing backslash), held; see above.
WorkFolderLock OpenWorkFolder(const WideString& folder,
                              const FolderSecurity& security = SystemFolderSecurity());
