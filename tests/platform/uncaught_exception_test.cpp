// An exception that nothing caught, through the whole start-up: the report's box appears while the
// run waits for it, shows the text a user reads, is closed with its OK button, and only then does
// the run end, with exit code 1. For our own exceptions the box gives the very address at which the
// exception was raised (the one the exception object carries), not merely eight hex digits; an
// exception of the C++ library and a thrown non-class value end the same way.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/exception.h"
#include "platform/startup.h"

namespace {

// What a user saw: the box of this process titled "Anwendungsfehler", found and closed from a
// second thread while RunApplication waits for it on the first.
class ErrorBoxWatcher {
 public:
  ErrorBoxWatcher() : thread_([this] { Watch(); }) {}
  ~ErrorBoxWatcher() {
    stop_ = true;
    thread_.join();
  }
  ErrorBoxWatcher(const ErrorBoxWatcher&) = delete;
  ErrorBoxWatcher& operator=(const ErrorBoxWatcher&) = delete;

  bool Closed() const { return closed_; }
  const std::string& Text() const { return text_; }  // read once Closed()

 private:
  struct Search {
    HWND box = nullptr;
  };

  // Only the text of this process's own dialogs is asked for: asking a window of another thread
  // waits until that thread handles the request.
  static BOOL CALLBACK FindOwnBox(HWND window, LPARAM found) {
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    char class_name[16] = {}, title[64] = {};
    if (process != GetCurrentProcessId() || !GetClassNameA(window, class_name, sizeof class_name) ||
        std::string(class_name) != "#32770") {
      return TRUE;
    }
    GetWindowTextA(window, title, sizeof title);
    if (std::string(title) != "Anwendungsfehler") return TRUE;
    reinterpret_cast<Search*>(found)->box = window;
    return FALSE;
  }

  static BOOL CALLBACK FindStaticText(HWND child, LPARAM found) {
    char class_name[16] = {}, text[1024] = {};
    GetClassNameA(child, class_name, sizeof class_name);
    if (lstrcmpiA(class_name, "Static") != 0 || GetWindowTextA(child, text, sizeof text) == 0) {
      return TRUE;
    }
    *reinterpret_cast<std::string*>(found) = text;
    return FALSE;
  }

  void Watch() {
    while (!stop_) {
      Search search;
      EnumWindows(FindOwnBox, reinterpret_cast<LPARAM>(&search));
      if (search.box && IsWindowVisible(search.box)) {
        EnumChildWindows(search.box, FindStaticText, reinterpret_cast<LPARAM>(&text_));
        PostMessageA(search.box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        closed_ = true;
        return;
      }
      Sleep(20);
    }
  }

  std::atomic<bool> stop_ = false;
  std::atomic<bool> closed_ = false;
  std::string text_;
  std::thread thread_;  // last: starts once the members above exist
};

// The report's offset of an address: from the start of this program's code (BaseOfCode).
std::string CodeOffsetText(const void* address) {
  auto base = reinterpret_cast<std::uintptr_t>(GetModuleHandleA(nullptr));
  auto nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(
      base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
  char hex[16];
  wsprintfA(hex, "%08lX",
            static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(address) - base -
                                       nt->OptionalHeader.BaseOfCode));
  return hex;
}

const void* g_raised_at = nullptr;

__attribute__((noinline)) void FindMissingResource() {
  Raise<EResNotFound>("Ressource Test4 nicht gefunden");
}

TEST(UncaughtException, OursShowsTheBoxWithItsRaiseAddressThenExitsWithOne) {
  g_raised_at = nullptr;
  ErrorBoxWatcher watcher;
  int exit_code = RunApplication([] {
    try {
      FindMissingResource();
    } catch (const Exception& error) {
      g_raised_at = error.Address();  // the same object goes on to the handler
      throw;
    }
  });
  ASSERT_TRUE(watcher.Closed()) << "no box was shown";
  EXPECT_EQ(exit_code, 1);
  // The address the exception carries is the raise site, inside the function that raised.
  auto function = reinterpret_cast<std::uintptr_t>(&FindMissingResource);
  auto site = reinterpret_cast<std::uintptr_t>(g_raised_at);
  ASSERT_GE(site, function);
  ASSERT_LT(site, function + 256);
  EXPECT_EQ(watcher.Text(), "Exception EResNotFound im Modul PlatformWin32Tests.exe bei " +
                                CodeOffsetText(g_raised_at) + ".\nRessource Test4 nicht gefunden.");
}

TEST(UncaughtException, OneOfTheCppLibraryShowsTheBoxThenExitsWithOne) {
  ErrorBoxWatcher watcher;
  int exit_code = RunApplication([] { throw std::runtime_error("Kein Speicher frei"); });
  ASSERT_TRUE(watcher.Closed()) << "no box was shown";
  EXPECT_EQ(exit_code, 1);
  EXPECT_EQ(
      watcher.Text(),
      "Exception Exception im Modul PlatformWin32Tests.exe bei 00000000.\nKein Speicher frei.");
}

TEST(UncaughtException, ANonClassValueShowsTheBoxThenExitsWithOne) {
  ErrorBoxWatcher watcher;
  int exit_code = RunApplication([] { throw 42; });
  ASSERT_TRUE(watcher.Closed()) << "no box was shown";
  EXPECT_EQ(exit_code, 1);
  EXPECT_EQ(watcher.Text(), "Exception Exception im Modul PlatformWin32Tests.exe bei 00000000.\n");
}

}  // namespace
