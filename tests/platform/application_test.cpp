// The application object and its window, the start-up around a main sequence, and the DLL
// search hardening (each check in a process of its own), on real windows (under Wine and Xvfb).
#include "platform/application.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/dll_search.h"
#include "platform/startup.h"

namespace {

std::string WindowText(HWND window) {
  char text[256] = {};
  GetWindowTextA(window, text, sizeof text);
  return text;
}

TEST(ApplicationTitleFromPath, Table) {
  struct Case {
    const char* path;
    const char* title;
  };
  const Case cases[] = {
      {"C:\\Users\\u\\Downloads\\BrannockSetup.exe", "Brannocksetup"},
      {"BrannockSetup.exe", "Brannocksetup"},
      {"C:\\dotted.folder\\My.Setup.exe", "My"},  // cut at the first period of the name
      {"C:\\x\\bRANNOCK.EXE", "brannock"},        // the first character keeps its case
      {"C:\\x\\SETUP", "Setup"},
      {"C:\\x\\", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ApplicationTitleFromPath(c.path), c.title) << c.path;
}

TEST(Application, AZeroSizeVisibleWindowAtTheCentreThatCarriesTheTitle) {
  HWND handle = nullptr;
  {
    TApplication application(MainInstance());
    handle = application.Handle();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(WindowText(handle), "Platformwin32tests");
    EXPECT_EQ(application.Title(), "Platformwin32tests");

    RECT rect{};
    GetWindowRect(handle, &rect);
    EXPECT_EQ(rect.right - rect.left, 0);
    EXPECT_EQ(rect.bottom - rect.top, 0);
    EXPECT_EQ(rect.left, GetSystemMetrics(SM_CXSCREEN) / 2);
    EXPECT_EQ(rect.top, GetSystemMetrics(SM_CYSCREEN) / 2);
    EXPECT_TRUE(IsWindowVisible(handle));
    EXPECT_EQ(GetAncestor(handle, GA_PARENT), GetDesktopWindow());  // top level
    EXPECT_EQ(GetWindow(handle, GW_OWNER), nullptr);

    application.SetTitle("Brannock_Quernholt");
    EXPECT_EQ(WindowText(handle), "Brannock_Quernholt");
    EXPECT_EQ(application.Title(), "Brannock_Quernholt");
  }
  EXPECT_FALSE(IsWindow(handle)) << "the window outlives the application object";
}

HWND g_seen_window = nullptr;

TEST(RunApplication, RunsTheSequenceWithTheApplicationObjectAndReturnsZero) {
  EXPECT_EQ(Application, nullptr);
  int exit_code = RunApplication([] {
    ASSERT_NE(Application, nullptr);
    g_seen_window = Application->Handle();
    EXPECT_TRUE(IsWindowVisible(g_seen_window));
  });
  EXPECT_EQ(exit_code, 0);
  EXPECT_NE(g_seen_window, nullptr);
  EXPECT_FALSE(IsWindow(g_seen_window));
  EXPECT_EQ(Application, nullptr);
}

// The DLL search of a process can be hardened but never made as it was again (and every run of
// RunApplication above hardens it): each check of the search starts from a process of its own,
// this program started afresh for it (a death test), which ends with code 0 when the check holds
// and says on stderr why it does not.
[[noreturn]] void EndWith(int code, const char* why) {
  std::fprintf(stderr, "%s\n", why);
  std::fflush(stderr);
  std::exit(code);
}

// brannock_probe.dll lies beside this program, as a planted DLL would beside a downloaded setup
// program: found by the default search, no longer once the search is limited to the system.
void ProbeIsNoLongerLoadedOnceHardened() {
  if (DllSearchLimitedToSystem()) EndWith(2, "the search was hardened already");
  HMODULE before = LoadLibraryA("brannock_probe.dll");
  if (!before) EndWith(2, "the probe DLL is not beside the test program");
  FreeLibrary(before);
  if (!HardenDllSearch()) EndWith(1, "the search was not limited to the system folder");
  HMODULE after = LoadLibraryA("brannock_probe.dll");
  if (after) EndWith(1, "the probe DLL beside the program was loaded after hardening");
  if (!LoadLibraryA("version.dll")) EndWith(1, "a system DLL no longer loads");
  EndWith(0, "hardened");
}

TEST(HardenDllSearch, ADllBesideTheProgramIsNoLongerLoaded) {
  EXPECT_EXIT(ProbeIsNoLongerLoadedOnceHardened(), testing::ExitedWithCode(0), "");
}

// Before any hardening as well (bcrypt and ole32 are loaded so in a program that might not have
// hardened its search): the system folder's DLL, never the probe DLL beside the program, which a
// plain load by name finds.
void SystemLibraryIsTakenFromTheSystemFolder() {
  if (DllSearchLimitedToSystem()) EndWith(2, "the search was hardened already");
  HMODULE beside = LoadLibraryA("brannock_probe.dll");
  if (!beside) EndWith(2, "the probe DLL is not beside the test program");
  FreeLibrary(beside);
  if (LoadSystemLibrary(L"brannock_probe.dll"))
    EndWith(1, "LoadSystemLibrary took the probe DLL beside the program");
  if (!LoadSystemLibrary(L"version.dll")) EndWith(1, "a system DLL no longer loads");
  EndWith(0, "from the system folder");
}

TEST(LoadSystemLibrary, TakesTheSystemFoldersDllOnlyWhateverTheSearch) {
  EXPECT_EXIT(SystemLibraryIsTakenFromTheSystemFolder(), testing::ExitedWithCode(0), "");
}

}  // namespace
