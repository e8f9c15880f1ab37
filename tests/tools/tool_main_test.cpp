// The tools' main on Windows (mksetup.exe): the DLL search is limited to the system folder before
// the tool's body runs, as in the setup program. brannock_probe.dll lies beside this program, as
// a planted DLL would lie beside mksetup.exe in a folder of downloads.
#include "tool_support/tool_main.h"

#include <windows.h>

#include <gtest/gtest.h>

namespace {

TEST(ToolMain, TheBodyRunsWithTheDllSearchHardened) {
  HMODULE before = LoadLibraryA("brannock_probe.dll");
  ASSERT_NE(before, nullptr) << "the probe DLL is not beside the test program";
  FreeLibrary(before);

  const ToolInfo tool{"tool_main_test", "usage: tool_main_test\n", ""};
  bool ran = false;
  HMODULE inside = nullptr;
  int status = ToolMain(tool, 0, nullptr, [&](const CommandLine&) {
    ran = true;
    inside = LoadLibraryA("brannock_probe.dll");
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(ran);
  EXPECT_EQ(inside, nullptr) << "the body found the DLL beside the program";
  if (inside) FreeLibrary(inside);
  EXPECT_NE(LoadLibraryA("version.dll"), nullptr) << "system DLLs must still load";
}

}  // namespace
