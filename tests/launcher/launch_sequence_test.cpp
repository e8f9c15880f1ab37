// The launch sequence's start of the second stage: CreateProcessW on the file itself, never the
// shell (whose "open" would elevate a second stage that asks for it, also from a run without
// elevation), with which arguments; the holds seen from the moment it is started (the working
// folder cannot be renamed or opened for deletion, Brannock.exe cannot be opened for writing, the
// run lock cannot be taken by a second copy); the working folder still held by the started process
// once the launcher is done, until that process ends; and what a failed start gives. A run started
// for real cannot see this reliably (the holds end right after the start), so the start is
// replaced here: it looks while the launcher waits for it and, when it is to succeed, hands the
// launcher a stand-in process kept suspended (cmd.exe, never run) to be given the holds. The
// program carries the real payload, without an integrity record; a second build of it carries the
// record mksetup made for that payload too, and runs the progress test only.
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "launcher/launch_sequence.h"
#include "launcher/run_lock.h"
#include "platform/exception.h"
#include "platform/startup.h"
#include "recording_display.h"
#include "setup/setup_layout.h"
#include "temp_folder_for.h"
#include "test_support.h"

namespace {

// What another process of the user would try on the working folder, as seen by a start.
struct Seen {
  int starts = 0;
  std::string folder;
  std::string file;
  bool renamed = false;
  bool opened_for_delete = false;
  bool file_writable = false;
  DWORD run_lock_wait = WAIT_FAILED;
};
Seen g_seen;

bool Rename(const std::string& folder) {
  std::string moved = folder + ".moved";
  if (!MoveFileA(folder.c_str(), moved.c_str())) return false;
  MoveFileA(moved.c_str(), folder.c_str());
  return true;
}

bool OpenForDelete(const std::string& folder) {
  HANDLE other =
      CreateFileA(folder.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (other == INVALID_HANDLE_VALUE) return false;
  CloseHandle(other);
  return true;
}

// Takes the run lock as a second copy would, but without waiting, on a thread of its own (the
// launcher's own thread owns it, and a mutex lets its owner in again).
DWORD WINAPI TryRunLock(LPVOID result) {
  DWORD& wait = *static_cast<DWORD*>(result);
  HANDLE mutex = CreateMutexA(nullptr, FALSE, RunLockName().c_str());
  if (!mutex) return 0;
  wait = WaitForSingleObject(mutex, 0);
  if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) ReleaseMutex(mutex);
  CloseHandle(mutex);
  return 0;
}
DWORD RunLockWait() {
  DWORD wait = WAIT_FAILED;
  HANDLE thread = CreateThread(nullptr, 0, TryRunLock, &wait, 0, nullptr);
  if (!thread) return WAIT_FAILED;
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  return wait;
}

bool OpenForWriting(const std::string& file) {
  HANDLE other = CreateFileA(file.c_str(), GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  if (other == INVALID_HANDLE_VALUE) return false;
  CloseHandle(other);
  return true;
}

std::string Ansi(const std::wstring& wide) {
  int length = WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                   0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
  WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), text.data(), length,
                      nullptr, nullptr);
  return text;
}

std::wstring Wide(const std::string& ansi) {
  int length =
      MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length > 0 ? length : 0), L'\0');
  MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()), wide.data(), length);
  return wide;
}

// What the start was asked with.
struct Asked {
  int starts = 0;
  std::wstring application;
  std::wstring command_line;
  std::wstring current_folder;
  BOOL inherit_handles = TRUE;
  DWORD flags = 0;
  bool environment_given = true;
};
Asked g_asked;

constexpr DWORD kElevationRequired = 740;  // ERROR_ELEVATION_REQUIRED (not in mingw's headers)

// What the replaced start answers: whether it succeeds, and the error it reports when not.
struct Answer {
  BOOL result;
  DWORD error;
};
Answer g_answer;

// The stand-in process given to the launcher, kept suspended: created so, and suspended once
// more, so that the launcher's one resume leaves it suspended still.
PROCESS_INFORMATION g_stand_in{};
bool StartStandIn(PROCESS_INFORMATION& started) {
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  char command[] = "cmd.exe /c exit";
  if (!CreateProcessA(nullptr, command, nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr,
                      &startup, &started)) {
    return false;
  }
  SuspendThread(started.hThread);
  return true;
}

void Look(const std::string& folder, const std::string& file) {
  ++g_seen.starts;
  g_seen.folder = folder;
  g_seen.file = file;
  g_seen.renamed = Rename(g_seen.folder);
  g_seen.opened_for_delete = OpenForDelete(g_seen.folder);
  g_seen.file_writable = OpenForWriting(g_seen.file);
  g_seen.run_lock_wait = RunLockWait();
}

// The process start: looks, then fails with g_answer's error or hands over the stand-in's
// handles.
BOOL WINAPI ProcessStart(LPCWSTR application, LPWSTR command_line, LPSECURITY_ATTRIBUTES,
                         LPSECURITY_ATTRIBUTES, BOOL inherit_handles, DWORD flags,
                         LPVOID environment, LPCWSTR current_folder, LPSTARTUPINFOW,
                         LPPROCESS_INFORMATION started) {
  ++g_asked.starts;
  g_asked.application = application ? application : L"(none)";
  g_asked.command_line = command_line ? command_line : L"(none)";
  g_asked.current_folder = current_folder ? current_folder : L"(none)";
  g_asked.inherit_handles = inherit_handles;
  g_asked.flags = flags;
  g_asked.environment_given = environment != nullptr;
  Look(Ansi(g_asked.current_folder), Ansi(g_asked.application));
  if (!g_answer.result || !StartStandIn(g_stand_in)) {
    SetLastError(g_answer.result ? ERROR_FILE_NOT_FOUND : g_answer.error);
    return FALSE;
  }
  // The launcher closes what it is given; the test keeps handles of its own.
  HANDLE self = GetCurrentProcess();
  DuplicateHandle(self, g_stand_in.hProcess, self, &started->hProcess, 0, FALSE,
                  DUPLICATE_SAME_ACCESS);
  DuplicateHandle(self, g_stand_in.hThread, self, &started->hThread, 0, FALSE,
                  DUPLICATE_SAME_ACCESS);
  started->dwProcessId = g_stand_in.dwProcessId;
  started->dwThreadId = g_stand_in.dwThreadId;
  return TRUE;
}

// Ends the stand-in, if there is one, and waits until it is gone.
void EndStandIn() {
  if (!g_stand_in.hProcess) return;
  TerminateProcess(g_stand_in.hProcess, 0);
  WaitForSingleObject(g_stand_in.hProcess, 30000);
  CloseHandle(g_stand_in.hThread);
  CloseHandle(g_stand_in.hProcess);
  g_stand_in = PROCESS_INFORMATION{};
}

bool StageMarked() {
  HANDLE mark = OpenEventA(SYNCHRONIZE, FALSE, StageRunName().c_str());
  if (!mark) return false;
  CloseHandle(mark);
  return true;
}

std::string g_error;

// How the second stage is started, and what each answer of the start means: a start that
// succeeds, one that fails, and one refused because the second stage asks for elevation that this
// run does not have (the box: the shell, which would have raised the consent prompt and run it
// elevated from the user's own folder, is never asked). Each run holds the folder, the run lock
// and Brannock.exe while it starts; after a start, the started process holds the folder and the
// mark of the second stage's run until it ends; everything is free again afterwards.
TEST(LaunchInstaller, StartsTheFileItselfAndHoldsTheFolderUntilTheSecondStageEnds) {
  // A temp folder of the test's own, so that the runs of the table find only each other's
  // working folder.
  ScratchDir temp;
  TempFolderFor in_temp(temp.Path());
  ASSERT_TRUE(in_temp.Set());
  struct Case {
    const char* label;
    Answer answer;
    const char* box;  // the start's box, with the file's path for %s; none when started
  };
  const Case cases[] = {
      {"started", {TRUE, 0}, nullptr},
      {"CreateProcessW fails", {FALSE, ERROR_FILE_NOT_FOUND}, "Kann %s nicht starten"},
      {"a second stage that asks for elevation, this run without it",
       {FALSE, kElevationRequired},
       "Kann %s nicht starten"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    g_seen = Seen();
    g_asked = Asked();
    g_answer = c.answer;
    g_error.clear();
    bool started = c.box == nullptr;
    int exit_code = RunApplication([] {
      try {
        LaunchInstaller({ProcessStart});
      } catch (const Exception& error) {
        g_error = std::string(error.ClassName()) + ": " + error.Message().c_str();
      }
    });
    bool stand_in = g_stand_in.hProcess != nullptr;
    // The stand-in's holds, looked at before anything else can end it.
    bool held_after = stand_in && !Rename(g_seen.folder);
    bool marked_after = StageMarked();
    EndStandIn();
    ASSERT_EQ(exit_code, 0);
    ASSERT_EQ(g_seen.starts, 1);
    ASSERT_EQ(g_asked.starts, 1);
    std::string box = started ? "" : "EInstallerError: " + std::string(c.box);
    std::size_t at = box.find("%s");
    if (at != std::string::npos) box.replace(at, 2, g_seen.file);
    EXPECT_EQ(g_error, box);
    EXPECT_EQ(g_seen.file, g_seen.folder + "\\" + InstallerTargetName);
    // The file itself, in the held folder, suspended until it holds the folder, with nothing
    // inherited.
    EXPECT_TRUE(g_asked.application == Wide(g_seen.file)) << g_seen.file;
    EXPECT_TRUE(g_asked.command_line == L"\"" + Wide(g_seen.file) + L"\"")
        << Ansi(g_asked.command_line);
    EXPECT_TRUE(g_asked.current_folder == Wide(g_seen.folder)) << g_seen.folder;
    EXPECT_TRUE(g_asked.flags & CREATE_SUSPENDED);
    EXPECT_FALSE(g_asked.inherit_handles);
    EXPECT_FALSE(g_asked.environment_given);
    EXPECT_FALSE(g_seen.renamed) << g_seen.folder << " was renamed while the second stage started";
    EXPECT_FALSE(g_seen.opened_for_delete) << g_seen.folder << " was opened for deletion";
    EXPECT_FALSE(g_seen.file_writable) << g_seen.file << " could be written while it was started";
    EXPECT_EQ(g_seen.run_lock_wait, static_cast<DWORD>(WAIT_TIMEOUT))
        << "a second copy could take the run lock while the second stage started";
    EXPECT_EQ(stand_in, started);
    EXPECT_EQ(held_after, started) << g_seen.folder
                                   << (started ? " could be renamed while the second stage ran"
                                               : " is held, though nothing was started");
    EXPECT_EQ(marked_after, started);

    // Once the run and its second stage are over, all are free: the checks above can see a
    // release.
    EXPECT_TRUE(Rename(g_seen.folder)) << g_seen.folder;
    EXPECT_TRUE(OpenForDelete(g_seen.folder)) << g_seen.folder;
    EXPECT_TRUE(OpenForWriting(g_seen.file)) << g_seen.file;
    EXPECT_EQ(RunLockWait(), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_FALSE(StageMarked()) << "the mark outlived the second stage";
  }
}

// The folder's hold as the started process is given it: how far the stand-in had been let run
// then (its suspend count: 2 until the launcher resumes it), and whether the hold is to fail.
int g_holds = 0;
DWORD g_suspended_at_hold = 0;
bool g_hold_fails = false;
BOOL WINAPI Hold(HANDLE from_process, HANDLE handle, HANDLE to_process, LPHANDLE copy, DWORD access,
                 BOOL inherit, DWORD options) {
  ++g_holds;
  g_suspended_at_hold = SuspendThread(g_stand_in.hThread);
  ResumeThread(g_stand_in.hThread);
  if (g_hold_fails) {
    SetLastError(ERROR_NOT_ENOUGH_QUOTA);
    return FALSE;
  }
  return DuplicateHandle(from_process, handle, to_process, copy, access, inherit, options);
}

// The second stage is let run only once it holds its working folder: not for a moment
// before, when the folder could still be swapped. A start that cannot be given the hold is no
// start: the process is ended, never left suspended, and the run fails with the start error.
TEST(LaunchInstaller, TheSecondStageRunsOnlyOnceItHoldsItsFolder) {
  ScratchDir temp;
  TempFolderFor in_temp(temp.Path());
  ASSERT_TRUE(in_temp.Set());
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the hold cannot be given" : "the hold is given");
    g_seen = Seen();
    g_asked = Asked();
    g_answer = {TRUE, 0};
    g_error.clear();
    g_holds = 0;
    g_suspended_at_hold = 0;
    g_hold_fails = fails;
    int exit_code = RunApplication([] {
      try {
        LaunchInstaller({ProcessStart, Hold});
      } catch (const Exception& error) {
        g_error = std::string(error.ClassName()) + ": " + error.Message().c_str();
      }
    });
    // The stand-in as the launcher left it: ended (TerminateProcess is finished soon after it
    // returns), or suspended still and holding the folder.
    bool ended = g_stand_in.hProcess &&
                 WaitForSingleObject(g_stand_in.hProcess, fails ? 10000 : 0) == WAIT_OBJECT_0;
    bool held_after = g_stand_in.hProcess && !ended && !Rename(g_seen.folder);
    EndStandIn();
    ASSERT_EQ(exit_code, 0);
    ASSERT_EQ(g_seen.starts, 1);
    ASSERT_EQ(g_holds, 1) << "the folder's handle was not put into the started process once; "
                          << (g_error.empty() ? "no error" : g_error);
    EXPECT_EQ(g_suspended_at_hold, 2u)
        << "the second stage was let run before it held its folder (suspend count "
        << g_suspended_at_hold << ")";
    if (fails) {
      EXPECT_EQ(g_error, "EInstallerError: Kann " + g_seen.file + " nicht starten");
      EXPECT_TRUE(ended) << "the second stage was left alive (suspended) without its folder";
    } else {
      EXPECT_EQ(g_error, "");
      EXPECT_FALSE(ended) << "the second stage was ended though it held its folder";
      EXPECT_TRUE(held_after) << g_seen.folder << " could be renamed while the second stage ran";
    }
    EXPECT_EQ(RunLockWait(), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_FALSE(StageMarked()) << "the mark outlived the second stage";
  }
  g_hold_fails = false;
}

// Volume and file index of what `path` names; empty when it cannot be opened.
std::string IdentityOf(const std::wstring& path) {
  HANDLE item = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (item == INVALID_HANDLE_VALUE) return "";
  BY_HANDLE_FILE_INFORMATION info{};
  bool known = GetFileInformationByHandle(item, &info);
  CloseHandle(item);
  if (!known) return "";
  return std::to_string(info.dwVolumeSerialNumber) + ":" + std::to_string(info.nFileIndexHigh) +
         ":" + std::to_string(info.nFileIndexLow);
}

// A temp folder whose name the ANSI code page cannot hold (a Cyrillic user name on a Western
// system): the files are written there under the folder's short 8-bit name, and the start gets
// the folder's path as Windows resolved it, its long name whole, not a short 8.3 form or a
// look-alike of it, for the program, its command line and its current folder alike.
TEST(LaunchInstaller, StartsInATempFolderNamedOutsideTheCodePageByItsUnicodePath) {
  ScratchDir scratch;
  const std::wstring name = L"\u042e\u0440\u0438\u0439";
  std::wstring temp = Wide(scratch.Path()) + L"\\" + name;
  ASSERT_TRUE(CreateDirectoryW(temp.c_str(), nullptr));
  TempFolderFor in_temp(temp);
  ASSERT_TRUE(in_temp.Set());
  g_seen = Seen();
  g_asked = Asked();
  g_answer = {TRUE, 0};
  g_error.clear();
  int exit_code = RunApplication([] {
    try {
      LaunchInstaller({ProcessStart});
    } catch (const Exception& error) {
      g_error = std::string(error.ClassName()) + ": " + error.Message().c_str();
    }
  });
  EndStandIn();
  ASSERT_EQ(exit_code, 0);
  EXPECT_EQ(g_error, "");
  ASSERT_EQ(g_asked.starts, 1);

  std::wstring work = L"\\" + name + L"\\" + Wide(std::string(WorkFolderPrefix) + InstallerTitle);
  const std::wstring& folder = g_asked.current_folder;
  ASSERT_GE(folder.size(), work.size());
  EXPECT_EQ(CompareStringOrdinal(folder.c_str() + folder.size() - work.size(),
                                 static_cast<int>(work.size()), work.c_str(),
                                 static_cast<int>(work.size()), TRUE),
            CSTR_EQUAL)
      << "the start's folder does not end in the long names: " << Ansi(folder);
  EXPECT_EQ(IdentityOf(folder), IdentityOf(temp + work.substr(name.size() + 1)));
  std::wstring program = folder + L"\\" + Wide(InstallerTargetName);
  EXPECT_TRUE(g_asked.application == program) << Ansi(g_asked.application);
  EXPECT_TRUE(g_asked.command_line == L"\"" + program + L"\"") << Ansi(g_asked.command_line);
  DWORD attributes = GetFileAttributesW(program.c_str());
  EXPECT_TRUE(attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY))
      << "no " << InstallerTargetName << " where the start was pointed";
}

}  // namespace

namespace {

// The run's progress, seen through its seam on the whole sequence: a clock that has passed the
// second by the first byte counted (or never does), and a display that writes down what it is
// told, as does the start.
std::vector<std::string> g_progress;
DWORD g_ticks = 0;
DWORD g_tick_step = 0;
DWORD WINAPI Ticks() {
  DWORD now = g_ticks;
  g_ticks += g_tick_step;
  return now;
}
BOOL WINAPI LoggedProcessStart(LPCWSTR application, LPWSTR command_line,
                               LPSECURITY_ATTRIBUTES process, LPSECURITY_ATTRIBUTES thread,
                               BOOL inherit_handles, DWORD flags, LPVOID environment,
                               LPCWSTR current_folder, LPSTARTUPINFOW startup,
                               LPPROCESS_INFORMATION started) {
  g_progress.push_back("start");
  return ProcessStart(application, command_line, process, thread, inherit_handles, flags,
                      environment, current_folder, startup, started);
}

std::uint64_t SizeOf(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return 0;
  return (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
}

// The bytes of the files in `folder`, and the folder the launcher makes under `temp`.
std::uint64_t BytesIn(const std::string& folder) {
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((folder + "\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return 0;
  std::uint64_t bytes = 0;
  do {
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
      bytes += (std::uint64_t{found.nFileSizeHigh} << 32) | found.nFileSizeLow;
  } while (FindNextFileA(search, &found));
  FindClose(search);
  return bytes;
}
std::string WorkFolderIn(const std::string& temp) {
  return temp + "\\" + WorkFolderPrefix + InstallerTitle;
}

// Writes down what it is told, and how many bytes the working folder held when the bar was shown
// full.
class WatchingDisplay final : public ProgressDisplay {
 public:
  WatchingDisplay(std::vector<std::string>& calls, std::string folder)
      : recording_(calls), folder_(std::move(folder)) {}
  void SetState(State state) override { recording_.SetState(state); }
  void SetValue(std::uint32_t done, std::uint32_t total) override {
    recording_.SetValue(done, total);
    if (done == total && !full_) full_ = BytesIn(folder_);
  }
  // The folder's bytes when the bar was first full; none when it never was.
  std::optional<std::uint64_t> Full() const { return full_; }

 private:
  RecordingDisplay recording_;
  std::string folder_;
  std::optional<std::uint64_t> full_;
};

}  // namespace

// A run that has taken its second shows progress from its first counted byte and moves it on
// one scale up to the value of every row checked (when the program has an integrity record) and
// written, and the second stage expanded: with a record, its recorded size, and the bar is full
// only once the last byte of Brannock.exe is written, not before; without one, estimated at two
// and a half times its compressed size. It is cleared before the start, whether the start then
// works or fails (and the box follows). A run that stays within its second shows nothing. The
// program is built twice, without a record and with the one mksetup made for its payload.
TEST(LaunchInstaller, ShowsProgressOnOneScaleOnlyAfterASecondAndClearsItBeforeTheStart) {
  const bool recorded =
      FindResourceA(nullptr, IntegrityRecordName, MAKEINTRESOURCEA(IntegrityRecordType)) != nullptr;
  struct Case {
    const char* label;
    DWORD tick_step;
    BOOL starts;
  };
  const Case cases[] = {
      {"slow, started", 1000, TRUE},
      {"slow, the start fails", 1000, FALSE},
      {"quick", 0, TRUE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.label) + (recorded ? ", with a record" : ", without a record"));
    // A temp folder of the case's own: the working folder holds this run's files only.
    ScratchDir temp;
    TempFolderFor in_temp(temp.Path());
    ASSERT_TRUE(in_temp.Set());
    g_seen = Seen();
    g_asked = Asked();
    g_answer = {c.starts, 0};
    g_progress.clear();
    g_ticks = 0;
    g_tick_step = c.tick_step;
    static std::optional<std::uint64_t> full;
    static std::string folder;
    folder = WorkFolderIn(temp.Path());
    int exit_code = RunApplication([] {
      WatchingDisplay display(g_progress, folder);
      try {
        LaunchInstaller({LoggedProcessStart}, &display, Ticks);
      } catch (const Exception&) {
      }
      full = display.Full();
    });
    EndStandIn();
    ASSERT_EQ(exit_code, 0);
    ASSERT_EQ(g_seen.starts, 1);
    if (c.tick_step == 0) {
      EXPECT_EQ(g_progress, std::vector<std::string>{"start"});
      continue;
    }
    std::uint64_t rows = 0;
    for (const PayloadEntry& entry : PayloadTable)
      rows += SizeOf(g_seen.folder + "\\" + entry.file_name);
    std::uint64_t installer = SizeOf(g_seen.file);
    std::uint64_t checked = recorded ? rows : 0;
    std::uint64_t total =
        checked + rows +
        (recorded ? installer : SizeOf(g_seen.folder + "\\" + InstallerSourceName) * 5 / 2);
    std::uint64_t done = checked + rows + installer;
    std::uint64_t last = (done < total ? done : total) * 1000 / total;
    ASSERT_GE(g_progress.size(), 4u);
    EXPECT_EQ(g_progress.front(), "normal");
    EXPECT_EQ(g_progress[g_progress.size() - 3], std::to_string(last) + "/1000");
    EXPECT_EQ(g_progress[g_progress.size() - 2], "none");
    EXPECT_EQ(g_progress.back(), "start");
    // The values in between rise, one step change at a time.
    int previous = -1;
    for (std::size_t i = 1; i + 2 < g_progress.size(); ++i) {
      int value = std::stoi(g_progress[i]);
      EXPECT_GT(value, previous) << g_progress[i];
      previous = value;
    }
    if (recorded) {
      // Full no earlier than one step (a thousandth of the run) before the last byte.
      ASSERT_TRUE(full) << "the bar was never full";
      EXPECT_GE(*full + total / 1000, rows + installer)
          << "the bar was full with " << *full << " of the " << rows + installer
          << " bytes of the rows and Brannock.exe in the working folder";
    }
  }
}
