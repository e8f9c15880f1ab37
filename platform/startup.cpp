#include "platform/startup.h"

#include <exception>

#include "platform/application.h"
#include "platform/error_report.h"

int RunApplication(void (*main_sequence)(),
                   SetDefaultDllDirectoriesCall set_default_dll_directories) {
  HardenDllSearch(set_default_dll_directories);
  TApplication application(MainInstance());
  Application = &application;
  int exit_code = 0;
  // The handler for exceptions that nothing caught: the clean-up blocks on their way have run
  // by the time they arrive here; the box is shown while the application window still exists.
  try {
    main_sequence();
  } catch (const Exception& error) {
    ShowException(error);
    exit_code = 1;
  } catch (const std::exception& error) {
    // Not one of ours (the C++ library's, such as bad_alloc): its own text, no known address.
    ShowException("Exception", error.what(), nullptr);
    exit_code = 1;
  } catch (...) {
    ShowException("Exception", "", nullptr);
    exit_code = 1;
  }
  Application = nullptr;
  return exit_code;
}
