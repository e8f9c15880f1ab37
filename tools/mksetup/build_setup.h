// Building a setup program: a copy of the payload-free stub (BrannockStub.exe) with an author's
// seven payload files as its resources, as the launcher looks them up (setup/setup_layout.h).
//
// Every other resource of the stub is kept byte for byte, and the program's headers are brought
// in line (pe/pe_image.h). The same inputs give the same bytes: nothing of the time, the folders
// or chance goes into the output. The output is written to a temporary file beside it and
// renamed over it only when complete: after a failure it is as it was.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

struct SetupOptions {
  std::optional<std::filesystem::path> stub;   // default: BrannockStub.exe beside the tool
  std::optional<std::filesystem::path> icon;   // an .ico file for the program's icon
  std::map<std::string, std::string> version;  // version texts (pe/version_resource.h)
  bool verbose = false;                        // say what was done, on stderr
  bool quiet = false;                          // no progress on a terminal
  // The author's signing command ("%1" the file; tool_support/shell_command.h), run on a copy of
  // Brannock.exe before it is compressed and on the written setup, which must then pass `check`
  // (mksetup -t's, giving its exit status) before it is put in OUTPUT's place.
  std::optional<std::string> sign_command;
  std::function<int(const std::filesystem::path&)> check;
  std::filesystem::path payload;  // the folder of the payload files
  std::filesystem::path output;   // the setup program to write
};

// The stub's name beside the tool.
inline constexpr char StubFileName[] = "BrannockStub.exe";

// Builds options.output. Raises EToolError "NAME: why" (tool_support/tool_main.h) on any
// failure, EIoError when a file cannot be read or written or the signing command fails; a
// warning goes to stderr when the stub's signature had to be removed.
//
// Nothing is held whole in memory: the rows go from their files into the output in blocks, and
// Brannock.exe is compressed from its file straight into its place in the output, then read back
// and expanded for the check. The headers and the resource tree, which hold its compressed size,
// are written last, over room left for them.
void BuildSetup(const SetupOptions& options);
