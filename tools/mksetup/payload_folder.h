// The author's payload folder, as mksetup takes it: the seven files under their names, or
// Brannock.exe in place of Brannock.ex_ (mksetup then compresses it).
//
// Refused: a folder that is not there; in one line naming every problem of the folder, the missing
// files (with a hint where only the case of a name differs, brannock.exe for Brannock.ex_
// included, or where a dangling link or a folder stands at the name) and a folder holding both
// Brannock.ex_ and a Brannock.exe that is not what it expands to (which one was meant cannot be
// told). Both, with Brannock.exe the expansion of Brannock.ex_ (a folder that mksetup --extract
// wrote), is taken as Brannock.ex_, stored as it is. A file that is none of these is left out with
// a warning.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct PayloadFiles {
  std::vector<std::filesystem::path> paths;  // one per payload row, in table order
  std::optional<std::size_t> compress_row;   // the row given uncompressed (Brannock.exe)
  std::vector<std::string> warnings;         // one line each, without the tool's name
};

// Raises EToolError (tool_support/tool_main.h) with the one line.
PayloadFiles FindPayloadFiles(const std::filesystem::path& folder);
