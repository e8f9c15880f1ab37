// The working folder of an elevated run: one that only administrators can write to.
//
// The second stage is started in the working folder, and Windows looks for the DLLs a program
// needs in the program's own folder first: whoever can put a file into the folder runs code with
// the rights the program was given. The folder's name is fixed and lies in the user's temp
// folder, where any process of the user can make it first. So an elevated run adopts what stands
// at the name only when it is a plain folder owned by Administrators or SYSTEM (an owner can
// always rewrite the DACL) that grants no one else the right to create, write or change anything
// in it. Anything else, a folder of the user's, a file or a link, is moved aside by name, never
// followed or deleted, and a new folder is created at the name, held from its creation,
// with a protected DACL: SYSTEM and Administrators full control, the user reading, running and
// deleting only (inherited by everything in it). A run without elevation keeps the folder as any
// folder (EnsureFolder, WorkFolderLock). A volume that keeps no ACLs (FAT, exFAT) cannot have such
// a folder: an elevated run is refused there. So is a link that was followed when opened as
// itself: Windows opens a link as itself and moves it as itself, Wine follows it both times, and
// moving it by name would move what it points to.
//
// OpenWorkFolder raises EFCreateError ("Kann Ordner %s nicht als Arbeitsordner verwenden", the
// folder as asked) when the folder cannot be moved aside, created or held, and for a volume
// without ACLs.
#pragma once

#include <windows.h>

#include "launcher/paths.h"
#include "platform/strings.h"

// What an elevated run makes of what stands at the working folder's name.
enum class FolderStanding {
  Nothing,        // no file or folder of that name
  Unopenable,     // something that cannot be opened as itself (a dangling link under Wine)
  NoPlainFolder,  // a file, or a reparse point (a junction, a symbolic link) opened as itself
  Folder,         // a plain folder
  SeenThrough,    // what opens resolves elsewhere: a link followed (Wine follows every link)
};
enum class FolderStep {
  AsAnyFolder,  // not elevated: EnsureFolder and WorkFolderLock, as for any folder
  Refuse,       // the volume keeps no ACLs, or a link that a move would follow: the error box
  Adopt,        // an administrators-only folder (an earlier elevated run's): held and used
  MoveAside,    // moved aside by name, then a protected folder is created at the name
  Create,       // nothing there: a protected folder is created at the name
};
// `admin_only` is the security query's answer for a plain folder; it is ignored otherwise.
FolderStep DecideWorkFolder(bool elevated, bool keeps_acls, FolderStanding standing,
                            bool admin_only);

// The questions the decision asks of Windows, replaceable: Wine runs every program elevated and
// keeps no security descriptors for files (a DACL reads back as one made from the mode bits).
struct FolderSecurity {
  bool (*elevated)();                 // the program's token is elevated
  bool (*keeps_acls)(HANDLE folder);  // the open folder's volume keeps ACLs
  // The open folder is owned by Administrators or SYSTEM, and its DACL lets no one else create,
  // write or change anything in it or in what it passes on to new files.
  bool (*admin_only)(HANDLE folder);
};
const FolderSecurity& SystemFolderSecurity();

// Names a moved-aside item can take: <folder>.1.old to <folder>.<MovedAsideSlots>.old, the first
// that is free. When every one is taken, nothing is moved and the run is refused.
inline constexpr int MovedAsideSlots = 8;

// The working folder at `folder` (a full path, no trailing backslash), held; see above.
WorkFolderLock OpenWorkFolder(const AnsiString& folder,
                              const FolderSecurity& security = SystemFolderSecurity());
