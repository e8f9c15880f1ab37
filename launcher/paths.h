// Path rules of the launcher: the user's temp folder, joining a folder and a name, creating a
// folder with its missing parents, and naming a path in the ANSI code page.
//
// Paths are Windows paths; the backslash is the only separator and a drive prefix ends with a
// colon. The launcher keeps its temp folder and working folder in UTF-16, as Windows reports them,
// and names a path in the ANSI code page only where an 8-bit name is wanted (InCodePage); the
// 8-bit forms of the path rules (GetTempDirectory, IsFolder, EnsureFolder) take the same steps.
// Every operation takes its path by value and returns a new string. TempFolderPath and
// InCodePage raise EOSError when Windows reports no temp folder or when the ANSI code page cannot
// name a path; the folder operations report nothing: a folder that cannot be made shows up when
// the working folder is refused (work_folder.h).
#pragma once

#include <windows.h>

#include "platform/exception.h"
#include "platform/strings.h"

BRANNOCK_EXCEPTION_CLASS(EOSError, Exception);

// The temp folder as Windows reports it in Unicode, ending in a backslash.
//
// Windows is asked in Unicode (GetTempPathW, with room for 255 characters; when it reports a
// longer path, or none, once more with a buffer of the size it reports). Raises EOSError: text
// STempFolderError when Windows reports no temp folder. The query can be replaced (tests).
using TempPathQuery = DWORD(WINAPI*)(DWORD length, LPWSTR buffer);
WideString TempFolderPath(TempPathQuery query);
// The same with the system's query (TempPathQueryOf kernel32).
WideString TempFolderPath();

// `path`, which lies in the temp folder `temp` (as TempFolderPath reports it), as an ANSI path
// that names exactly that file or folder: AnsiPathOf. GetTempPathA's own "best fit" conversion is
// never used: it turns "Paweł" into "Pawel", the name of another folder. Raises EOSError: text
// STempFolderCodePage, naming `temp`, when no form of the path can be named (a user name in
// another script, on a volume that makes no short names).
AnsiString InCodePage(const WideString& path, const WideString& temp);

// The temp folder as an ANSI path that names exactly that folder, ending in a backslash:
// InCodePage of TempFolderPath. When the ANSI code page holds every character of it, it is what
// GetTempPathA reports; otherwise (a user name in another script) its short 8.3 form.
AnsiString GetTempDirectory(TempPathQuery query);
AnsiString GetTempDirectory();

// Which call names the temp folder, looked up in `kernel32`: GetTempPath2W where it has one
// (Windows 11, and Windows 10 and Server 2022 with their 2021 updates), else GetTempPathW. The
// two answer alike, except to a process that runs as SYSTEM (a deployment tool's, a service's):
// GetTempPath2W gives it the SystemTemp folder that only SYSTEM can use, GetTempPathW the
// machine's shared temp folder, in which any user can make folders and take every name the run
// could use.
TempPathQuery TempPathQueryOf(HMODULE kernel32);

// "" -> ""; a folder ending in a backslash -> unchanged; anything else -> folder + "\".
AnsiString AppendBackslash(AnsiString folder);

// True when the path names an existing folder (a plain file is no folder).
bool IsFolder(WideString path);
bool IsFolder(AnsiString path);

// Creates the folder and every missing parent, outermost first; an existing folder is left as it
// is. One trailing backslash is ignored; a drive ("C:") or anything shorter stops the climb.
void EnsureFolder(WideString path);
void EnsureFolder(AnsiString path);

// The path in the ANSI code page: exactly, or in its short 8.3 form when the code page holds that
// and not the long one; false when neither names it (or `wide` is empty). Never a "best fit".
bool AnsiPathOf(const WideString& wide, AnsiString& ansi);

// A path from a Windows call that fills a buffer: ask(context, nullptr, 0) gives the size it
// needs (terminator included), ask(context, buffer, size) the path's length. Empty when either
// call fails. (One function for every such call, not a template: the stub keeps one copy.)
using PathQuery = DWORD (*)(const void* context, wchar_t* buffer, DWORD size);
WideString AskForPath(PathQuery ask, const void* context);
