// Conversions between the ANSI code page (the program's AnsiString texts and paths) and UTF-16
// (WideString, what the Unicode Windows calls take). Windows only.
#pragma once

#include "platform/strings.h"

// An ANSI text in UTF-16, by the code page's own conversion; empty for an empty text.
WideString ToWide(const AnsiString& ansi);

// The text in the ANSI code page when the code page holds every character of it: no default
// character put in, no "best fit" look-alike ("Paweł" is not "Pawel", the name of another
// folder), and converting back gives the text again. False otherwise; ansi is then not to be used.
bool ToAnsiExactly(const WideString& wide, AnsiString& ansi);

// The text for a message: what the code page cannot hold shows as its default character.
AnsiString ToAnsiForMessage(const WideString& wide);
