// The framework's own texts, held in the program's string table (resources/strings.rc) and
// fetched by number, and the small formatter that fills them.
//
// LoadResString(id) returns the entry of the running program's string table, or an empty string
// when it has none. FormatText fills a format the way the framework does: each %s or %p takes
// the next argument as it stands (a %p argument comes already written as hex digits), "%%" is a
// percent sign, anything else is copied. The result is sized to the text; nothing is cut.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "platform/strings.h"

// Entries of the string table; their texts (German, the framework's own) are in
// resources/strings.rc, each stated there once. What each says:
inline constexpr unsigned SFCreateError = 61441;        // file %s cannot be created
inline constexpr unsigned SWriteError = 61444;          // a stream write failed (ends in a blank)
inline constexpr unsigned SResNotFound = 61450;         // resource %s not found
inline constexpr unsigned SException = 61456;           // the error box's text, see error_report.h
inline constexpr unsigned SExceptTitle = 61457;         // the error box's title
inline constexpr unsigned STempFolderError = 61458;     // the temp folder cannot be found
inline constexpr unsigned STempFolderCodePage = 61459;  // temp folder %s not in the code page
inline constexpr unsigned SWorkFolderError = 61460;     // folder %s cannot be the working folder
inline constexpr unsigned SSetupDamaged = 61461;        // the setup is damaged (%s): download again
inline constexpr unsigned SExpandError = 61462;         // file %s cannot be expanded
inline constexpr unsigned SStartError = 61463;          // %s cannot be started
inline constexpr unsigned SSetupRunning = 61464;        // the setup is running already
inline constexpr unsigned SSystemLibraryError = 61465;  // system library %s cannot be loaded

AnsiString LoadResString(unsigned id);

AnsiString FormatText(std::string_view format, std::initializer_list<std::string_view> args);

// The lowest `count` hexadecimal digits of value into digits[0..count), the highest first, in
// upper or lower case; no terminator. What the framework needs of printf's %X.
void WriteHexDigits(std::uint64_t value, char* digits, unsigned count, bool upper_case);
