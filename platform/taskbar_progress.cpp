/*
 * Shows a run's progress on a window's taskbar button through ITaskbarList3. Ready makes the
 * interface on the first SetState or SetValue: it loads the COM functions from ole32 by name,
 * starts COM on the thread where it can, and creates the taskbar list. tried_ makes Ready run
 * once, and each later call repeats the first outcome, so one failure leaves every call a no-op.
 * SetWindow must come before the first progress call; without a window, Ready gives up for good.
 */
#include "platform/taskbar_progress.h"

// after windows.h, which it needs
#include <shobjidl.h>

#include "platform/dll_search.h"

namespace {

// Given here rather than linked from the import library's GUIDs.
constexpr CLSID kTaskbarListClass = {
    0x56fdf344, 0xfd6d, 0x11d0, {0x95, 0x8a, 0x00, 0x60, 0x97, 0xc9, 0xa0, 0x90}};
constexpr IID kTaskbarList3Interface = {
    0xea1afb91, 0x9e28, 0x4b86, {0x90, 0xe9, 0x9e, 0x9f, 0x8a, 0x5e, 0xef, 0xaf}};

using CoInitializeExCall = HRESULT(WINAPI*)(LPVOID, DWORD);
using CoCreateInstanceCall = HRESULT(WINAPI*)(REFCLSID, LPUNKNOWN, DWORD, REFIID, LPVOID*);
using CoUninitializeCall = void(WINAPI*)();

}  // namespace

TaskbarProgress::~TaskbarProgress() {
  if (list_) list_->Release();
  // The interface is released first, while COM is still running; COM is ended only when this
  // object started it.
  if (uninitialize_) uninitialize_();
}

bool TaskbarProgress::Ready() {
  if (tried_) return list_ != nullptr;
  tried_ = true;
  if (!window_ || !DllSearchLimitedToSystem()) return false;
  HMODULE ole32 = LoadSystemLibrary(L"ole32.dll");  // kept loaded for the life of the process
  if (!ole32) return false;
  auto initialize = LoadedFunction<CoInitializeExCall>(ole32, "CoInitializeEx");
  auto create = LoadedFunction<CoCreateInstanceCall>(ole32, "CoCreateInstance");
  auto uninitialize = LoadedFunction<CoUninitializeCall>(ole32, "CoUninitialize");
  if (!initialize || !create || !uninitialize) return false;
  HRESULT started = initialize(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  // S_OK and S_FALSE are each ended once; RPC_E_CHANGED_MODE is COM started otherwise already.
  if (SUCCEEDED(started)) {
    // Stored only on success, so on RPC_E_CHANGED_MODE the destructor leaves the thread's COM
    // alone.
    uninitialize_ = uninitialize;
  } else if (started != RPC_E_CHANGED_MODE) {
    return false;
  }
  void* list = nullptr;
  if (FAILED(create(kTaskbarListClass, nullptr, CLSCTX_INPROC_SERVER, kTaskbarList3Interface,
                    &list)) ||
      !list) {
    return false;
  }
  list_ = static_cast<ITaskbarList3*>(list);
  // HrInit must succeed before the list's other methods are used. On failure the interface is
  // dropped, but COM stays started until the destructor ends it.
  if (FAILED(list_->HrInit())) {
    list_->Release();
    list_ = nullptr;
  }
  return list_ != nullptr;
}

void TaskbarProgress::SetState(State state) {
  if (!Ready()) return;
  // kNone, and any other value, maps to TBPF_NOPROGRESS.
  TBPFLAG flag = state == State::kNormal  ? TBPF_NORMAL
                 : state == State::kError ? TBPF_ERROR
                                          : TBPF_NOPROGRESS;
  list_->SetProgressState(window_, flag);
}

void TaskbarProgress::SetValue(std::uint32_t done, std::uint32_t total) {
  if (Ready()) list_->SetProgressValue(window_, done, total);
}
