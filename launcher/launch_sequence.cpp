#include "launcher/launch_sequence.h"

#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>

#include "expander/expand_file.h"
#include "launcher/extract.h"
#include "launcher/fresh_file.h"
#include "launcher/paths.h"
#include "platform/application.h"
#include "platform/file_io.h"
#include "platform/strings.h"

namespace {

// The working folder's full path, without a trailing backslash.
AnsiString WorkFolder;

// While the installer is expanded, the expander's target is created as a new file only, and the
// identity of the file it makes is kept: the file started later must be that one.
const FileHooks* g_outer_hooks = nullptr;  // the file layer as it was before the expansion
FileIdentity g_expanded;
bool g_expanded_known = false;

FileHandle CreateExpandedFile(const char* path) {
  FileHandle file = g_outer_hooks->create_new(path);
  g_expanded_known = file > 0 && IdentityOf(reinterpret_cast<HANDLE>(file), g_expanded);
  return file;
}

// Expands Brannock.ex_ into a fresh name beside target and moves it onto target. Returns target
// held open for reading, sharing reads only (so that nobody can change or replace it before the
// shell has started it), when it is the very file the expansion wrote; otherwise nothing is to
// be started and the result is INVALID_HANDLE_VALUE. Leaves no fresh file behind.
HANDLE ExpandInstaller(const AnsiString& target) {
  AnsiString fresh = FreshNameBeside(target);
  ExpandSourceName = AppendBackslash(WorkFolder) + InstallerSourceName;
  ExpandTargetName = fresh;

  FileHooks hooks = CurrentFileHooks();
  hooks.create = CreateExpandedFile;
  g_expanded_known = false;
  std::int32_t result;
  {
    ScopedFileHooks expanding(hooks);
    g_outer_hooks = &expanding.Outer();
    result = ExpandFile();
  }

  if (result != 1) return INVALID_HANDLE_VALUE;  // a partly written target is already deleted
  if (!g_expanded_known || !FileMove(fresh.c_str(), target.c_str())) {
    FileDelete(fresh.c_str());
    return INVALID_HANDLE_VALUE;
  }
  HANDLE held = CreateFileA(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  FileIdentity identity;
  if (held != INVALID_HANDLE_VALUE && IdentityOf(held, identity) && identity == g_expanded) {
    return held;
  }
  if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
  return INVALID_HANDLE_VALUE;
}

}  // namespace

void LaunchInstaller() {
  Application->Initialize();
  Application->SetTitle(InstallerTitle);

  WorkFolder = GetTempDirectory() + WorkFolderPrefix + InstallerTitle;
  EnsureFolder(WorkFolder);
  {
    // Held until the second stage has been started: refused when it is a link, and it cannot be
    // swapped for one meanwhile.
    WorkFolderLock folder(WorkFolder);

    for (const PayloadEntry& entry : PayloadTable) {
      ExtractResourceToFile(PayloadResourceType, entry.resource_name,
                            AppendBackslash(WorkFolder) + entry.file_name);
    }

    // Start only what was just expanded: after a failed expansion the folder may still hold an
    // older Brannock.exe (in use, or put there by someone else), which must not be run with the
    // administrator rights this program was given.
    AnsiString installer = AppendBackslash(WorkFolder) + InstallerTargetName;
    HANDLE held = ExpandInstaller(installer);
    if (held != INVALID_HANDLE_VALUE) {
      ShellExecuteA(nullptr, "open", installer.c_str(), "", WorkFolder.c_str(), SW_SHOW);
      CloseHandle(held);
    }
  }

  Application->Run();
}
