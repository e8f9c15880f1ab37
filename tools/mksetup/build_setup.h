// Building a setup program: a copy of the payload-free stub (BrannockStub.exe) with an author's
// seven payload files as its resources, as the launcher looks them up (setup/setup_layout.h).
//
// Every other resource of the stub is kept byte for byte, and the program's headers are brought
// in line (pe/pe_image.h). The same inputs give the same bytes: nothing of the time, the folders
// or chance goes into the output. The output is written to a temporary file beside it and
// renamed over it only when complete: after a failure it is as it was.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

struct SetupOptions {
  std::optional<std::filesystem::path> stub;   // default: BrannockStub.exe beside the tool
  std::optional<std::filesystem::path> icon;   // an .ico file for the program's icon
  std::map<std::string, std::string> version;  // version texts (pe/version_resource.h)
  bool verbose = false;                        // say what was done, on stderr
  bool quiet = false;                          // no progress on a terminal
  std::filesystem::path payload;               // the folder of the payload files
  std::filesystem::path output;                // the setup program to write
};

// The stub's name beside the tool.
inline constexpr char StubFileName[] = "BrannockStub.exe";

// Builds options.output. Raises EToolError "NAME: why" (tool_support/tool_main.h) on any
// failure; a warning goes to stderr when the stub's signature had to be removed.
void BuildSetup(const SetupOptions& options);
