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
#include "platform/owned_handle.h"
#include "platform/res_strings.h"
#include "platform/resource_stream.h"
#include "setup/record_digest.h"

namespace {

// The expansion's two ends: the source held on Brannock.ex_ and the fresh target, read and
// written through their handles, so neither name is opened again and the driver closes and
// removes nothing (a failed target is deleted by its holder). What is written is hashed on its
// way into the target and counted on the run's progress: nobody else can write the held target,
// so those are the file's bytes.
class HeldSource final : public ExpandSource {
 public:
  explicit HeldSource(HANDLE file) : file_(file) {}
  std::int32_t Read(std::uint8_t* buffer, std::uint32_t count) override {
    DWORD done = 0;
    if (!ReadFile(file_, buffer, count, &done, nullptr)) return -1;
    return static_cast<std::int32_t>(done);
  }

 private:
  HANDLE file_;
};

class HashedTarget final : public ExpandSink {
 public:
  HashedTarget(HANDLE file, RunProgress& progress) : file_(file), progress_(progress) {}
  std::int32_t Write(const std::uint8_t* data, std::uint32_t count) override {
    DWORD done = 0;
    if (!WriteFile(file_, data, count, &done, nullptr)) return -1;
    hash_.Update(data, done);
    size_ += done;
    progress_.Advance(done);
    return static_cast<std::int32_t>(done);
  }

  std::uint64_t Size() const { return size_; }
  bool Finish(RecordDigest& digest) { return hash_.Finish(digest); }

 private:
  HANDLE file_;
  RunProgress& progress_;
  RecordHash hash_;
  std::uint64_t size_ = 0;
};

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
  ExpandSourceName = source.FinalPath();
  ExpandTargetName = target.FreshPath();
  HeldSource from(source.Handle());
  HashedTarget to(target.Handle(), progress);
  LARGE_INTEGER start{};  // the source was just written through the same handle
  if (!SetFilePointerEx(source.Handle(), start, nullptr, FILE_BEGIN) || ExpandFile(from, to) != 1 ||
      !FlushFileBuffers(target.Handle())) {
    Raise<EInstallerError>(FormatText(LoadResString(SExpandError), {source.FinalPath()}));
  }

  size = to.Size();
  if (!to.Finish(digest)) RaiseStartError(installer);
  if (record && (size != record->installer.size || digest != record->installer.digest)) {
    RaiseSetupDamaged(InstallerTargetName);
  }
  target.MoveToFinalName();
}

// Starts the expanded second stage in `folder` (the held working folder) the way StageStart
// describes, by its path in Unicode as Windows resolved the folder, and leaves the folder's
// handle and the run's mark in the started process. Raises the start error, naming `installer`
// (the same file by its 8-bit name), when it cannot be started.
void StartStage(const StageStart& start, const AnsiString& installer,
                const WorkFolderLock& folder) {
  WideString application = folder.Path() + L"\\" + ToWide(InstallerTargetName);
  WideString command = L"\"";  // the path in quotes, nothing else
  command += application;
  command += L'"';
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (!start.process(application.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED,
                     nullptr, folder.Path().c_str(), &startup, &started)) {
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

  // The temp folder and the working folder stay in Unicode, as Windows reports them, up to the
  // start.
  WideString temp = TempFolderPath();
  {
    // Held until the second stage has been started, and then by the second stage's process until
    // it ends: refused when it is a link, and it cannot be swapped for one meanwhile; elevated,
    // one that only administrators can write to. Every path below is built from its resolved path.
    WorkFolderLock folder =
        OpenWorkFolder(temp + ToWide(AnsiString(WorkFolderPrefix) + InstallerTitle));
    // The files are written and expanded under 8-bit names: the folder's path in the code page,
    // exactly or in its short form (a user name in another script). Where neither names it (a
    // volume without short names), the run ends with the box and nothing is written into it.
    AnsiString work = AppendBackslash(InCodePage(folder.Path(), temp));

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
