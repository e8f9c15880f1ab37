// The report of an exception that nothing caught: a task-modal message box with the stop icon.
//
//   title  "Anwendungsfehler"                                   (string table, SExceptTitle)
//   text   "Exception %s im Modul %s bei %p." LF "%s%s"          (string table, SException)
//          class name, module file name (at most 63 characters), raise address relative to
//          the start of the module's code as 8 upper-case hex digits, message, and a period
//          unless the message is empty or already ends with one.
//
// The text is sized to what it holds: a long message (a long path) is shown whole, never cut
// into or written past a fixed buffer. An exception raised without a known address reports the
// program's own module and 00000000.
//
// A box is shown only where someone can see and close it. A program run by a service or a
// deployment tool (as SYSTEM, in session 0, or on a window station of its own) would wait for
// ever on a box nobody sees: there the same text goes to the debugger output
// (OutputDebugString: a debugger attached, or a viewer of debug output) and the program goes on
// to its end at once.
#pragma once

#include <cstdint>

#include "platform/exception.h"
#include "platform/strings.h"

// The module's file name without its folder, at most 63 characters; for nullptr, the program's.
AnsiString ModuleNameOf(const void* address);

// Offset of address from the start of the code of the module that holds it; 0 for nullptr.
std::uint32_t CodeOffsetOf(const void* address);

AnsiString ExceptionReportText(const char* class_name, const AnsiString& message,
                               const void* address);
inline AnsiString ExceptionReportText(const Exception& error) {
  return ExceptionReportText(error.ClassName(), error.Message(), error.Address());
}

// True when a box of this process can be seen: its window station is the visible one (WSF_VISIBLE,
// the interactive WinSta0 of a user's session) and it runs outside session 0. False when Windows
// cannot tell: a box that nobody may see is never waited on.
bool BoxCanBeSeen();

// Shows the box (no owner; MB_OK | MB_ICONSTOP | MB_TASKMODAL) and returns once it is closed; where
// no box can be seen (BoxCanBeSeen), writes the text to the debugger output and returns at once.
void ShowException(const char* class_name, const AnsiString& message, const void* address);
inline void ShowException(const Exception& error) {
  ShowException(error.ClassName(), error.Message(), error.Address());
}
