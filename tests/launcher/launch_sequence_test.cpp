// The launch sequence's start of the second stage: which way it is started for which token (the
// shell's "open" without elevation, CreateProcessW on the file itself when elevated: Wine runs
// every program elevated and starts programs directly, so only the choice can be seen here), with
// which arguments; the holds seen from the moment it is started (the working folder cannot be
// renamed or opened for deletion, Brannock.exe cannot be opened for writing, the run lock cannot
// be taken by a second copy); the working folder still held by the started process once the
// launcher is done, until that process ends; and what a failed start gives. A run started for
// real cannot see this reliably (the holds end right after the start), so both starts are
// replaced here: each looks while the launcher waits for it and, when it is to succeed, hands the
// launcher a stand-in process kept suspended (cmd.exe, never run) to be given the holds. The
// program carries the real payload, without an integrity record.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/launch_sequence.h"
#include "launcher/run_lock.h"
#include "platform/exception.h"
#include "platform/startup.h"
#include "recording_display.h"
#include "setup/setup_layout.h"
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

// Which start was asked for, and with what.
struct Asked {
  std::string route;  // "shell" or "process"
  // The shell's start.
  std::string verb;
  std::string parameters;
  ULONG mask = 0;
  // The process start.
  std::wstring application;
  std::wstring command_line;
  std::wstring current_folder;
  BOOL inherit_handles = TRUE;
  DWORD flags = 0;
  bool environment_given = true;
};
Asked g_asked;

// What the replaced start answers: whether it succeeds, and the hInstApp the shell reports.
struct Answer {
  BOOL result;
  INT_PTR inst_app;
};
Answer g_answer;
bool g_elevated = false;
bool Elevated() {
  return g_elevated;
}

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

// The shell's start: looks, then answers as g_answer says, handing over a duplicate of the
// stand-in's process handle when it succeeds (as the shell does with SEE_MASK_NOCLOSEPROCESS).
BOOL WINAPI ShellStart(LPSHELLEXECUTEINFOA start) {
  g_asked.route = "shell";
  g_asked.verb = start->lpVerb ? start->lpVerb : "(none)";
  g_asked.parameters = start->lpParameters ? start->lpParameters : "(none)";
  g_asked.mask = start->fMask;
  Look(start->lpDirectory, start->lpFile);
  start->hInstApp = reinterpret_cast<HINSTANCE>(g_answer.inst_app);
  start->hProcess = nullptr;
  if (g_answer.result && g_answer.inst_app > 32 && StartStandIn(g_stand_in)) {
    DuplicateHandle(GetCurrentProcess(), g_stand_in.hProcess, GetCurrentProcess(), &start->hProcess,
                    0, FALSE, DUPLICATE_SAME_ACCESS);
  }
  return g_answer.result;
}

// The process start: looks, then fails (file not found) or hands over the stand-in's handles.
BOOL WINAPI ProcessStart(LPCWSTR application, LPWSTR command_line, LPSECURITY_ATTRIBUTES,
                         LPSECURITY_ATTRIBUTES, BOOL inherit_handles, DWORD flags,
                         LPVOID environment, LPCWSTR current_folder, LPSTARTUPINFOW,
                         LPPROCESS_INFORMATION started) {
  g_asked.route = "process";
  g_asked.application = application ? application : L"(none)";
  g_asked.command_line = command_line ? command_line : L"(none)";
  g_asked.current_folder = current_folder ? current_folder : L"(none)";
  g_asked.inherit_handles = inherit_handles;
  g_asked.flags = flags;
  g_asked.environment_given = environment != nullptr;
  Look(Ansi(g_asked.current_folder), Ansi(g_asked.application));
  if (!g_answer.result || !StartStandIn(g_stand_in)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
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

// Per token, the way the second stage is started, and what each way's answers mean: a start that
// succeeds, and a failed one (the shell: FALSE, or TRUE with an hInstApp of 32 or less, an error
// code, here 2: file not found; CreateProcessW: FALSE). Each run holds the folder, the run lock
// and Brannock.exe while it starts; after a start, the started process holds the folder and the
// mark of the second stage's run until it ends; everything is free again afterwards.
TEST(LaunchInstaller, StartsTheWayItsTokenAsksAndHoldsTheFolderUntilTheSecondStageEnds) {
  // A temp folder of the test's own, so that the runs of the table find only each other's
  // working folder.
  ScratchDir temp;
  ASSERT_TRUE(SetEnvironmentVariableA("TMP", temp.Path().c_str()));
  ASSERT_TRUE(SetEnvironmentVariableA("TEMP", temp.Path().c_str()));
  struct Case {
    const char* label;
    bool elevated;
    Answer answer;
    bool started;
  };
  const Case cases[] = {
      {"not elevated, started", false, {TRUE, 33}, true},
      {"not elevated, the shell reports failure", false, {FALSE, 33}, false},
      {"not elevated, TRUE with hInstApp 2", false, {TRUE, 2}, false},
      {"elevated, started", true, {TRUE, 0}, true},
      {"elevated, CreateProcessW fails", true, {FALSE, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    g_seen = Seen();
    g_asked = Asked();
    g_answer = c.answer;
    g_elevated = c.elevated;
    g_error.clear();
    int exit_code = RunApplication([] {
      try {
        LaunchInstaller({Elevated, ShellStart, ProcessStart});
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
    EXPECT_EQ(g_error, c.started ? "" : "EInstallerError: Kann " + g_seen.file + " nicht starten");
    EXPECT_EQ(g_seen.file, g_seen.folder + "\\" + InstallerTargetName);
    if (c.elevated) {
      // The file itself, in the held folder, with nothing of the shell's and nothing inherited.
      EXPECT_EQ(g_asked.route, "process");
      EXPECT_TRUE(g_asked.application == Wide(g_seen.file)) << g_seen.file;
      EXPECT_TRUE(g_asked.command_line == L"\"" + Wide(g_seen.file) + L"\"")
          << Ansi(g_asked.command_line);
      EXPECT_FALSE(g_asked.inherit_handles);
      EXPECT_FALSE(g_asked.environment_given);
    } else {
      EXPECT_EQ(g_asked.route, "shell");
      EXPECT_EQ(g_asked.verb, "open");
      EXPECT_EQ(g_asked.parameters, "");
      EXPECT_TRUE(g_asked.mask & SEE_MASK_NOCLOSEPROCESS);
    }
    EXPECT_FALSE(g_seen.renamed) << g_seen.folder << " was renamed while the second stage started";
    EXPECT_FALSE(g_seen.opened_for_delete) << g_seen.folder << " was opened for deletion";
    EXPECT_FALSE(g_seen.file_writable) << g_seen.file << " could be written while it was started";
    EXPECT_EQ(g_seen.run_lock_wait, static_cast<DWORD>(WAIT_TIMEOUT))
        << "a second copy could take the run lock while the second stage started";
    EXPECT_EQ(stand_in, c.started);
    EXPECT_EQ(held_after, c.started) << g_seen.folder
                                     << (c.started ? " could be renamed while the second stage ran"
                                                   : " is held, though nothing was started");
    EXPECT_EQ(marked_after, c.started);

    // Once the run and its second stage are over, all are free: the checks above can see a
    // release.
    EXPECT_TRUE(Rename(g_seen.folder)) << g_seen.folder;
    EXPECT_TRUE(OpenForDelete(g_seen.folder)) << g_seen.folder;
    EXPECT_TRUE(OpenForWriting(g_seen.file)) << g_seen.file;
    EXPECT_EQ(RunLockWait(), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_FALSE(StageMarked()) << "the mark outlived the second stage";
  }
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

}  // namespace

// A run that has taken its second shows progress from its first counted byte and moves it on
// one scale up to the value of every row written (this program has no record: nothing checked)
// and the second stage expanded, estimated at two and a half times its compressed size; it is
// cleared before the start, whether the start then works or fails (and the box follows). A run that
// stays within its second shows nothing.
TEST(LaunchInstaller, ShowsProgressOnOneScaleOnlyAfterASecondAndClearsItBeforeTheStart) {
  ScratchDir temp;
  ASSERT_TRUE(SetEnvironmentVariableA("TMP", temp.Path().c_str()));
  ASSERT_TRUE(SetEnvironmentVariableA("TEMP", temp.Path().c_str()));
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
    SCOPED_TRACE(c.label);
    g_seen = Seen();
    g_asked = Asked();
    g_answer = {c.starts, 0};
    g_elevated = true;
    g_progress.clear();
    g_ticks = 0;
    g_tick_step = c.tick_step;
    int exit_code = RunApplication([] {
      RecordingDisplay display(g_progress);
      try {
        LaunchInstaller({Elevated, ShellStart, LoggedProcessStart}, &display, Ticks);
      } catch (const Exception&) {
      }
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
    std::uint64_t total = rows + SizeOf(g_seen.folder + "\\" + InstallerSourceName) * 5 / 2;
    std::uint64_t done = rows + SizeOf(g_seen.file);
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
  }
}
