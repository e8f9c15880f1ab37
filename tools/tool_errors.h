// The end of each tool's main: runs the tool and turns any failure that reaches it into one
// line on stderr, "TOOL: message", and exit status 1.
#pragma once

#include <cstdio>
#include <exception>
#include <new>

#include "platform/exception.h"

template <class Run>
int ReportFailures(const char* tool, Run run) {
  try {
    return run();
  } catch (const Exception& error) {
    std::fprintf(stderr, "%s: %s\n", tool, error.Message().c_str());
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "%s: out of memory\n", tool);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s\n", tool, error.what());
  }
  return 1;
}
