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

// Entries of the string table; their texts are in resources/strings.rc.
inline constexpr unsigned SFCreateError = 61441;     // "Kann Datei %s nicht erstellen"
inline constexpr unsigned SWriteError = 61444;       // "Stream-Write-Fehler "
inline constexpr unsigned SResNotFound = 61450;      // "Ressource %s nicht gefunden"
inline constexpr unsigned SException = 61456;        // the error box's text, see error_report.h
inline constexpr unsigned SExceptTitle = 61457;      // "Anwendungsfehler"
inline constexpr unsigned STempFolderError = 61458;  // "Kann den Temp-Ordner nicht ermitteln"
// "Der Temp-Ordner %s ist in dieser Codepage nicht darstellbar"
inline constexpr unsigned STempFolderCodePage = 61459;
// "Kann Ordner %s nicht als Arbeitsordner verwenden"
inline constexpr unsigned SWorkFolderError = 61460;
// "Das Setup ist beschädigt (%s). Bitte laden Sie es erneut herunter."
inline constexpr unsigned SSetupDamaged = 61461;
inline constexpr unsigned SExpandError = 61462;  // "Kann Datei %s nicht entpacken"
inline constexpr unsigned SStartError = 61463;   // "Kann %s nicht starten"
// "Das Setup wird bereits ausgeführt."
inline constexpr unsigned SSetupRunning = 61464;
// "Kann die Systembibliothek %s nicht laden"
inline constexpr unsigned SSystemLibraryError = 61465;

AnsiString LoadResString(unsigned id);

AnsiString FormatText(std::string_view format, std::initializer_list<std::string_view> args);

// The lowest `count` hexadecimal digits of value into digits[0..count), the highest first, in
// upper or lower case; no terminator. What the framework needs of printf's %X.
void WriteHexDigits(std::uint64_t value, char* digits, unsigned count, bool upper_case);
