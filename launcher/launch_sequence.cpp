#include "launcher/launch_sequence.h"

#include <windows.h>

#include <optional>

#include "expander/expand_file.h"
#include "launcher/extract.h"
#include "launcher/fresh_file.h"
#include "launcher/integrity_check.h"
#include "launcher/paths.h"
#include "launcher/run_lock.h"
#include "launcher/run_progress.h"
#include "launcher/work_folder.h"
#include "platform/application.h"
#include "platform/code_page.h"
#include "platform/file_io.h"
#include "platform/owned_handle.h"
#include "platform/res_strings.h"
#include "platform/resource_stream.h"
#include "setup/record_digest.h"

namespace {

// While the installer is expanded, the expander reads its source through the handle held on
// Brannock.ex_ and writes through the one held on the fresh target: neither name is opened
// again. Each open hands the expander a duplicate of the held handle, which it closes itself; a
// failed target is deleted by its holder, not by name. What the expander writes is hashed on its
// way into the target: nobody else can write the held target, so those are the file's bytes.
HANDLE g_source = INVALID_HANDLE_VALUE;
HANDLE g_target = INVALID_HANDLE_VALUE;
const FileHooks* g_outer = nullptr;  // the file layer in use around the expansion
RecordHash* g_written_hash = nullptr;
std::uint64_t g_written_size = 0;
RunProgress* g_progress = nullptr;  // told of every byte written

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

// The expander writes only its target.
std::int32_t WriteHashed(FileHandle file, const void* data, std::uint32_t count) {
  std::int32_t written = g_outer->write(file, data, count);
  if (written > 0) {
    g_written_hash->Update(data, static_cast<std::uint32_t>(written));
    g_written_size += static_cast<std::uint32_t>(written);
    g_progress->Advance(static_cast<std::uint32_t>(written));
  }
  return written;
}

[[noreturn]] void RaiseStartError(const AnsiString& path) {
  Raise<EInstallerError>(FormatText(LoadResString(SStartError), {path}));
}

// Expands the held source into a fresh file beside `installer`, checks what was written (the
// recorded size and digest when there is a record) and moves it onto `installer` by handle.
// Returns the expansion's size and digest.
void ExpandInstaller(const FreshFile& source, const AnsiString& installer,
                     const IntegrityRecord* record, RunProgress& progress, std::uint64_t& size,
                     RecordDigest& digest) {
  FreshFile target(installer);
  RecordHash hash;
  g_source = source.Handle();
  g_target = target.Handle();
  g_written_hash = &hash;
  g_written_size = 0;
  g_progress = &progress;
  ExpandSourceName = source.FinalPath();
  ExpandTargetName = target.FreshPath();
  FileHooks hooks = CurrentFileHooks();
  hooks.open_read = OpenHeldSource;
  hooks.create = CreateHeldTarget;
  hooks.remove = LeaveToHolder;
  hooks.write = WriteHashed;
  std::int32_t result;
  {
    ScopedFileHooks expanding(hooks);
    g_outer = &expanding.Outer();
    result = ExpandFile();
  }
  g_source = g_target = INVALID_HANDLE_VALUE;
  g_outer = nullptr;
  g_written_hash = nullptr;
  g_progress = nullptr;
  if (result != 1) {
    Raise<EInstallerError>(FormatText(LoadResString(SExpandError), {source.FinalPath()}));
  }

  size = g_written_size;
  if (!hash.Finish(digest)) RaiseStartError(installer);
  if (record && (size != record->installer.size || digest != record->installer.digest)) {
    RaiseSetupDamaged(InstallerTargetName);
  }
  target.MoveToFinalName();
}

// Starts `installer` in `folder` (the held working folder) the way StageStart describes, and
// leaves the folder's handle and the run's mark in the started process. Raises the start error
// when it cannot be started.
void StartStage(const StageStart& start, const AnsiString& installer,
                const WorkFolderLock& folder) {
  // The path was resolved in Unicode and taken into the code page only where it converts back
  // unchanged, so the code page's conversion gives Windows' own name again.
  AnsiString quoted = "\"";
  quoted += installer;
  quoted += '"';
  WideString command = ToWide(quoted);  // the path in quotes, nothing else
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (!start.process(ToWide(installer).c_str(), command.data(), nullptr, nullptr, FALSE,
                     CREATE_SUSPENDED, nullptr, ToWide(folder.Path()).c_str(), &startup,
                     &started)) {
    RaiseStartError(installer);
  }
  OwnedHandle process(started.hProcess);
  OwnedHandle suspended(started.hThread);  // its thread, until it holds the folder
  // It runs only once it holds the folder: else it is ended, never resumed.
  MarkStageRun(process.Get());
  HANDLE remote = nullptr;
  bool held = start.hold(GetCurrentProcess(), folder.Handle(), process.Get(), &remote, 0, FALSE,
                         DUPLICATE_SAME_ACCESS);
  if (!held || ResumeThread(suspended.Get()) == static_cast<DWORD>(-1)) {
    TerminateProcess(process.Get(), 1);
    RaiseStartError(installer);
  }
}

}  // namespace

void LaunchInstaller() {
  LaunchInstaller({CreateProcessW});
}

void LaunchInstaller(const StageStart& start_stage, ProgressDisplay* display,
                     RunProgress::Clock clock) {
  // One run at a time: while another run or the second stage it started is in progress, this copy
  // waits a few seconds at most (answering its window's messages) and then ends with the box.
  RunLock run;
  Application->Initialize();
  Application->SetTitle(InstallerTitle);
  // Shown on the taskbar button once the run has taken a second; cleared before the start, in the
  // error state while the box is up when a failure ends the run.
  RunProgress progress(display ? *display : Application->Taskbar(), clock);

  // Nothing is written unless the whole payload is what mksetup put in. Each row's resource is
  // found once: the bytes checked are the bytes written.
  IntegrityRecord record;
  bool recorded = LoadIntegrityRecord(record);
  PayloadBytes payload = FindPayload();
  // One scale for the whole run: every row checked (when there is a record) and written, and the
  // second stage expanded: its recorded size, else an estimate, two and a half times its compressed
  // size (what program code gives).
  std::uint64_t rows = 0;
  for (const ResourceBytes& row : payload) rows += row.size;
  std::uint64_t expanded =
      recorded ? record.installer.size : std::uint64_t{payload[InstallerRow()].size} * 5 / 2;
  progress.SetTotal((recorded ? 2 * rows : rows) + expanded);
  if (recorded) CheckPayload(record, payload, progress);

  AnsiString asked = GetTempDirectory() + WorkFolderPrefix + InstallerTitle;
  {
    // Held until the second stage has been started, and then by the second stage's process until
    // it ends: refused when it is a link, and it cannot be swapped for one meanwhile; elevated,
    // one that only administrators can write to. Every path below is built from its resolved path.
    WorkFolderLock folder = OpenWorkFolder(asked);
    AnsiString work = AppendBackslash(folder.Path());

    // Every row goes the same way; the second stage's source stays held from its creation until
    // the end of the expansion, the others are closed once in place.
    std::optional<FreshFile> source;
    for (std::size_t row = 0; row < PayloadTable.size(); ++row) {
      const PayloadEntry& entry = PayloadTable[row];
      if (!payload[row].found) RaiseResNotFound(entry.resource_name);
      AnsiString path = work + entry.file_name;
      if (row == InstallerRow()) {
        ExtractResourceToFile(payload[row], source.emplace(path), &progress);
      } else {
        FreshFile file(path);
        ExtractResourceToFile(payload[row], file, &progress);
      }
    }

    // Start only what was just expanded and checked: a stale or planted Brannock.exe in the
    // folder must not be run with the administrator rights this program was given.
    AnsiString installer = work + InstallerTargetName;
    std::uint64_t size = 0;
    RecordDigest digest;
    ExpandInstaller(*source, installer, recorded ? &record : nullptr, progress, size, digest);
    // Held for the start: reading shared, nothing else, until the start has returned.
    OwnedHandle held(OpenIfUnchanged(installer, size, digest));
    if (!held) RaiseStartError(installer);
    progress.Clear();
    StartStage(start_stage, installer, folder);
  }

  Application->Run();
}
