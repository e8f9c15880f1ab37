#include "launcher/launch_sequence.h"

#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>

#include <optional>

#include "expander/expand_file.h"
#include "launcher/extract.h"
#include "launcher/fresh_file.h"
#include "launcher/integrity_check.h"
#include "launcher/paths.h"
#include "launcher/run_lock.h"
#include "platform/application.h"
#include "platform/file_io.h"
#include "platform/res_strings.h"
#include "platform/resource_stream.h"
#include "platform/startup.h"

namespace {

// While the installer is expanded, the expander reads its source through the handle held on
// Brannock.ex_ and writes through the one held on the fresh target: neither name is opened
// again. Each open hands the expander a duplicate of the held handle, which it closes itself; a
// failed target is deleted by its holder, not by name.
HANDLE g_source = INVALID_HANDLE_VALUE;
HANDLE g_target = INVALID_HANDLE_VALUE;

FileHandle Duplicate(HANDLE held) {
  HANDLE copy = INVALID_HANDLE_VALUE;
  if (!DuplicateHandle(GetCurrentProcess(), held, GetCurrentProcess(), &copy, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    return -1;
  }
  return reinterpret_cast<FileHandle>(copy);
}

FileHandle OpenHeldSource(const char*) {
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(g_source, start, nullptr, FILE_BEGIN)) return -1;
  return Duplicate(g_source);
}
FileHandle CreateHeldTarget(const char*) {
  return Duplicate(g_target);
}
void LeaveToHolder(const char*) {}

// Writes row `entry` into the folder, held: the second stage's source.
void ExtractHeld(const PayloadEntry& entry, HeldFile& file) {
  TResourceStream resource(MainInstance(), entry.resource_name, PayloadResourceType);
  if (resource.Size() != 0) file.WriteBuffer(resource.Memory(), resource.Size());
  file.MoveToFinalName();
}

[[noreturn]] void RaiseStartError(const AnsiString& path) {
  Raise<EInstallerError>(FormatText(LoadResString(SStartError), {path}));
}

// Expands the held source into a fresh file beside `installer`, checks it (the recorded size
// and digest when there is a record) through its handle and moves it onto `installer` by
// handle. Returns the expansion's size and digest.
void ExpandInstaller(HANDLE source, const AnsiString& source_path, const AnsiString& installer,
                     const IntegrityRecord* record, std::uint64_t& size, Sha256Digest& digest) {
  HeldFile target(installer);
  g_source = source;
  g_target = target.Handle();
  ExpandSourceName = source_path;
  ExpandTargetName = target.FreshPath();
  FileHooks hooks = CurrentFileHooks();
  hooks.open_read = OpenHeldSource;
  hooks.create = CreateHeldTarget;
  hooks.remove = LeaveToHolder;
  std::int32_t result;
  {
    ScopedFileHooks expanding(hooks);
    result = ExpandFile();
  }
  g_source = g_target = INVALID_HANDLE_VALUE;
  if (result != 1) Raise<EInstallerError>(FormatText(LoadResString(SExpandError), {source_path}));

  if (!DigestOf(target.Handle(), size, digest)) RaiseStartError(installer);
  if (record && (size != record->installer.size || digest != record->installer.digest)) {
    RaiseSetupDamaged(InstallerTargetName);
  }
  target.MoveToFinalName();
}

}  // namespace

void LaunchInstaller() {
  LaunchInstaller(ShellExecuteExA);
}

void LaunchInstaller(StageStart start_stage) {
  // Taken before this copy has a window: a copy that waits with a window of its own would not
  // answer the messages the shell sends to every window while the first copy starts the second
  // stage, and the two would wait for each other (seen under Wine).
  RunLock run;
  Application->Initialize();
  Application->SetTitle(InstallerTitle);

  // Nothing is written unless the whole payload is what mksetup put in.
  IntegrityRecord record;
  bool recorded = LoadIntegrityRecord(record);
  if (recorded) CheckPayload(record);

  AnsiString asked = GetTempDirectory() + WorkFolderPrefix + InstallerTitle;
  EnsureFolder(asked);
  {
    // Held until the second stage has been started: refused when it is a link, and it cannot be
    // swapped for one meanwhile. Every path below is built from its resolved path.
    WorkFolderLock folder(asked);
    AnsiString work = AppendBackslash(folder.Path());

    // The second stage's source stays held from its creation until the end of the expansion.
    std::optional<HeldFile> source;
    for (const PayloadEntry& entry : PayloadTable) {
      AnsiString path = work + entry.file_name;
      if (entry.file_name == AnsiString(InstallerSourceName)) {
        ExtractHeld(entry, source.emplace(path));
      } else {
        ExtractResourceToFile(PayloadResourceType, entry.resource_name, path);
      }
    }

    // Start only what was just expanded and checked: a stale or planted Brannock.exe in the
    // folder must not be run with the administrator rights this program was given.
    AnsiString installer = work + InstallerTargetName;
    std::uint64_t size = 0;
    Sha256Digest digest;
    ExpandInstaller(source->Handle(), source->FinalPath(), installer, recorded ? &record : nullptr,
                    size, digest);
    // Held for the start: reading shared, nothing else, until the shell has started it.
    HANDLE held = OpenIfUnchanged(installer, size, digest);
    if (held == INVALID_HANDLE_VALUE) RaiseStartError(installer);
    SHELLEXECUTEINFOA start{};
    start.cbSize = sizeof start;
    start.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
    start.lpVerb = "open";
    start.lpFile = installer.c_str();
    start.lpParameters = "";
    start.lpDirectory = folder.Path().c_str();
    start.nShow = SW_SHOW;
    bool started = start_stage(&start) && reinterpret_cast<INT_PTR>(start.hInstApp) > 32;
    CloseHandle(held);
    if (!started) RaiseStartError(installer);
    if (start.hProcess) {
      MarkStageRun(start.hProcess);
      CloseHandle(start.hProcess);
    }
  }

  Application->Run();
}
