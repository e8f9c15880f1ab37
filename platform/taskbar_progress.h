// Progress on the application window's taskbar button (Windows 7 and later: ITaskbarList3).
//
// ProgressDisplay is what a run reports its progress to: a state (none, moving, error) and a
// value out of a total. TaskbarProgress shows it on a window's taskbar button. It is a courtesy,
// never a reason to fail: nothing of COM is touched until the first call, and a system without
// the taskbar's interface, COM that cannot be started or a call that fails leaves the button as it
// is, silently; every later call then does nothing.
//
// COM is not imported: ole32.dll is loaded from the system folder only (LoadSystemLibrary) on the
// first call, and only where the DLL search is limited to the system folder
// (DllSearchLimitedToSystem): the taskbar's class (ExplorerFrame.dll) and what COM loads with it
// load further DLLs by name, which a Windows without SetDefaultDllDirectories would look for beside
// the program first. There the button shows no progress. The class is looked up through HKCR; an
// elevated process does not read the user's own class registrations, so the DLL it loads is the
// machine's.
#pragma once

#include <windows.h>

#include <cstdint>

class ProgressDisplay {
 public:
  enum class State { kNone, kNormal, kError };  // no progress shown, moving, the run failed
  virtual void SetState(State state) = 0;
  virtual void SetValue(std::uint32_t done, std::uint32_t total) = 0;

 protected:
  ~ProgressDisplay() = default;
};

struct ITaskbarList3;

class TaskbarProgress final : public ProgressDisplay {
 public:
  TaskbarProgress() = default;
  ~TaskbarProgress();
  TaskbarProgress(const TaskbarProgress&) = delete;
  TaskbarProgress& operator=(const TaskbarProgress&) = delete;

  void SetWindow(HWND window) { window_ = window; }
  void SetState(State state) override;
  void SetValue(std::uint32_t done, std::uint32_t total) override;

 private:
  bool Ready();  // the interface, made on the first call

  HWND window_ = nullptr;
  ITaskbarList3* list_ = nullptr;
  void(WINAPI* uninitialize_)() = nullptr;  // COM was started here and is ended with the object
  bool tried_ = false;
};
