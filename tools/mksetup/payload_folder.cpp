#include "tools/mksetup/payload_folder.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <span>
#include <vector>

#include "platform/ascii_case.h"
#include "setup/setup_layout.h"
#include "setup_reader/memory_expansion.h"
#include "tool_support/files.h"
#include "tool_support/tool_main.h"

namespace fs = std::filesystem;

namespace {

// Whether `program` holds exactly what `compressed` expands to with the installer's decoder, as in
// a folder that mksetup --extract wrote. Both are read a chunk at a time, at any size. False for a
// file that cannot be read or does not expand.
bool ExpandsTo(const fs::path& compressed, const fs::path& program) {
  try {
    InputFile source(compressed, InputFile::Kind::kPlainFile);
    InputFile expanded(program, InputFile::Kind::kPlainFile);
    std::vector<std::uint8_t> chunk(1 << 20), theirs;
    bool same = true;
    std::uint64_t compared = 0;
    Expansion expansion = ExpandChunks(
        [&] {
          return std::span<const std::uint8_t>(chunk.data(),
                                               source.Read(chunk.data(), chunk.size()));
        },
        [&](std::span<const std::uint8_t> bytes) {
          if (!same) return;
          theirs.resize(bytes.size());
          same = expanded.ReadFull(theirs.data(), theirs.size()) == theirs.size() &&
                 std::memcmp(theirs.data(), bytes.data(), bytes.size()) == 0;
          compared += bytes.size();
        });
    return same && expansion.problem.empty() && compared == expanded.Size();
  } catch (const EToolError&) {
    return false;
  }
}

}  // namespace

PayloadFiles FindPayloadFiles(const fs::path& folder) {
  std::error_code error;
  fs::file_status folder_status = fs::status(folder, error);
  if (!fs::exists(folder_status)) {
    FailIo(folder, fs::is_symlink(fs::symlink_status(folder, error)) ? "is a dangling link"
                                                                     : "no such folder");
  }
  if (!fs::is_directory(folder_status)) Fail(folder, "is not a folder");

  // What the folder holds, by name; and by name in lower case, for the hints.
  std::map<std::string, fs::path> present;
  std::multimap<std::string, std::string> by_lower;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::string name = Shown(it->path().filename());
    present[name] = it->path();
    by_lower.emplace(AsciiLower(name), name);
  }
  if (error) Fail(folder, "cannot be read: " + error.message());

  PayloadFiles files;
  std::vector<std::string> problems;  // every problem of the folder, for one line
  bool has_source = present.count(InstallerSourceName) != 0;
  bool has_target = present.count(InstallerTargetName) != 0;
  // Both, as mksetup --extract writes them: Brannock.exe is what Brannock.ex_ expands to, and
  // Brannock.ex_ is stored as it is, so that such a folder builds the same rows again.
  bool extracted = has_source && has_target &&
                   ExpandsTo(present[InstallerSourceName], present[InstallerTargetName]);
  if (has_source && has_target && !extracted) {
    problems.push_back(std::string(InstallerSourceName) + " stands beside " + InstallerTargetName +
                       ", which is not what it expands to: remove one (mksetup compresses " +
                       InstallerTargetName + " into " + InstallerSourceName + ")");
  }
  // A name that differs only in case, as a hint; for the second stage, either of its names.
  auto twin = [&](const std::string& name) -> std::string {
    auto found = by_lower.find(AsciiLower(name));
    if (found != by_lower.end()) return " (found " + found->second + "; names are case-sensitive)";
    if (name != InstallerSourceName) return "";
    found = by_lower.find(AsciiLower(std::string(InstallerTargetName)));
    if (found == by_lower.end()) return "";
    return " (found " + found->second + "; names are case-sensitive: name it " +
           InstallerTargetName + " to have it compressed)";
  };
  std::string missing;
  std::vector<std::string> used;
  for (std::size_t row = 0; row < PayloadTable.size(); ++row) {
    std::string name = PayloadTable[row].file_name;
    if (name == InstallerSourceName && has_target && !has_source) {
      name = InstallerTargetName;
      files.compress_row = row;
    }
    fs::path path = folder / fs::path(name);
    files.paths.push_back(path);
    std::string why;
    if (!present.count(name)) {
      why = twin(name);
    } else if (fs::file_status status = fs::status(path, error); !fs::exists(status)) {
      why = fs::is_symlink(fs::symlink_status(path, error)) ? " (a dangling link stands there)"
                                                            : " (cannot be read)";
    } else if (fs::is_directory(status)) {
      why = " (a folder stands there)";
    } else {
      used.push_back(name);
      continue;
    }
    missing += (missing.empty() ? "" : ", ") + name + why;
  }
  if (!missing.empty()) {
    problems.insert(problems.begin(), "lacks " + missing + " (a setup needs all " +
                                          PayloadCountWord + " payload files)");
  }
  if (!problems.empty()) {
    std::string line;
    for (const std::string& problem : problems) line += (line.empty() ? "" : "; ") + problem;
    Fail(folder, line);
  }
  if (extracted) used.push_back(InstallerTargetName);
  for (const auto& [name, path] : present) {
    if (std::find(used.begin(), used.end(), name) == used.end()) {
      files.warnings.push_back("warning: " + Shown(path) + ": not a payload file; left out");
    }
  }
  return files;
}
