// Path rules of the launcher: the user's temp folder, joining a folder and a name, and creating
// a folder with its missing parents.
//
// Paths are Windows paths in the ANSI code page; the backslash is the only separator and a drive
// prefix ends with a colon. Every operation takes its path by value and returns a new string.
// GetTempDirectory raises EOSError when Windows reports no temp folder or one that the ANSI code
// page cannot name; the folder operations report nothing: a folder that cannot be made shows up
// when WorkFolderLock refuses it. WorkFolderLock raises EFCreateError.
#pragma once

#include <windows.h>

#include "platform/exception.h"
#include "platform/strings.h"

BRANNOCK_EXCEPTION_CLASS(EOSError, Exception);

// The temp folder as an ANSI path that names exactly that folder, ending in a backslash.
//
// Windows is asked in Unicode (GetTempPathW, with room for 255 characters; when it reports a
// longer path, or none, once more with a buffer of the size it reports). The answer is used as it
// stands when the ANSI code page holds every character of it: then it is what GetTempPathA
// reports. Otherwise (a user name in another script) its short 8.3 form is used, when the code
// page holds that. GetTempPathA's own "best fit" conversion is never used: it turns "Paweł" into
// "Pawel", the name of another folder. Raises EOSError: "Kann den Temp-Ordner nicht ermitteln"
// when Windows reports no temp folder, "Der Temp-Ordner %s ist in dieser Codepage nicht
// darstellbar" when no form of it can be named. The query can be replaced (tests).
using TempPathQuery = DWORD(WINAPI*)(DWORD length, LPWSTR buffer);
AnsiString GetTempDirectory(TempPathQuery query = GetTempPathW);

// "" -> ""; a folder ending in a backslash -> unchanged; anything else -> folder + "\".
AnsiString AppendBackslash(AnsiString folder);

// True when the path names an existing folder (a plain file is no folder).
bool IsFolder(AnsiString path);

// Creates the folder and every missing parent, outermost first; an existing folder is left as it
// is. One trailing backslash is ignored; a drive ("C:") or anything shorter stops the climb.
void EnsureFolder(AnsiString path);

// True when the open file or folder resolves to `path` as asked: its parent's resolved path and
// its own name (a short 8.3 name made long), compared without regard to letter case as the file
// system compares names. False for a link followed on the way (Wine follows links however it is
// asked to open them) and when Windows cannot tell.
bool ResolvesAsAsked(HANDLE item, const AnsiString& path);

// Holds the working folder open until destroyed, so that it cannot be deleted, renamed or swapped
// for a link while the program writes into it and starts the second stage from it.
//
// The folder must already exist (EnsureFolder). It is refused when it is a reparse point (a
// junction or a symbolic link), or when the path Windows resolves it to is not the folder asked
// for, that is its parent's resolved path followed by its own name (a link anywhere in between
// that is not the parent's own). A refused, missing or unopenable folder raises EFCreateError
// ("Kann Ordner %s nicht als Arbeitsordner verwenden", the folder as passed). The query of the
// open folder's attributes can be replaced (tests: Wine cannot make a junction).
using FileInformationQuery = BOOL(WINAPI*)(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info);
class WorkFolderLock {
 public:
  explicit WorkFolderLock(const AnsiString& folder,
                          FileInformationQuery query = GetFileInformationByHandle);
  // The folder already opened as itself (GENERIC_READ, no delete sharing, a reparse point not
  // followed), held from then on and checked the same way; the handle is this lock's, also when
  // it raises.
  WorkFolderLock(const AnsiString& folder, HANDLE held,
                 FileInformationQuery query = GetFileInformationByHandle);
  ~WorkFolderLock();
  WorkFolderLock(const WorkFolderLock&) = delete;
  WorkFolderLock& operator=(const WorkFolderLock&) = delete;

  // The held folder's resolved path (links above it followed, as Windows resolved the handle),
  // without a trailing backslash, in the ANSI code page: exactly, or in its short 8.3 form when
  // the code page cannot hold the long one (as GetTempDirectory). Every path under the folder is
  // built from it, so a link above the folder that is retargeted meanwhile changes nothing.
  const AnsiString& Path() const { return path_; }
  // The held folder itself (opened without delete sharing), for a process to hold on to as well.
  HANDLE Handle() const { return handle_; }

 private:
  HANDLE handle_;
  AnsiString path_;
};
