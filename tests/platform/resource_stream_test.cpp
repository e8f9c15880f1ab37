// The resource lookups on the resources embedded in this test program (platform_win32_tests.rc):
// TEST1 held once as a file, TWICE in two languages, as a file and as raw data.
#include "platform/resource_stream.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "platform/main_instance.h"

namespace {

// How many languages a resource is held in (TWICE: two, as a file and as raw data); the lookup
// ignores letter case as FindResourceA does, and takes numbered types.
TEST(ResourceLanguageCount, CountsTheLanguagesOfOneResource) {
  struct Case {
    const char* name;
    const char* type;
    unsigned languages;
  };
  const Case cases[] = {
      {"Test1", "FILE", 1},
      {"TWICE", "FILE", 2},
      {"Twice", "file", 2},
      {"TWICE", MAKEINTRESOURCEA(10), 2},  // RT_RCDATA, as the integrity record
      {"TEST1", MAKEINTRESOURCEA(10), 0},
      {"Nope", "FILE", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResourceLanguageCount(MainInstance(), c.name, c.type), c.languages) << c.name;
  }
}

}  // namespace
