#include "tools/mksetup/payload_folder.h"

#include <algorithm>
#include <map>

#include "setup/setup_layout.h"
#include "tool_support/tool_main.h"

namespace fs = std::filesystem;

namespace {

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return text;
}

}  // namespace

PayloadFiles FindPayloadFiles(const fs::path& folder) {
  std::error_code error;
  fs::file_status folder_status = fs::status(folder, error);
  if (!fs::exists(folder_status)) {
    Fail(folder, fs::is_symlink(fs::symlink_status(folder, error)) ? "is a dangling link"
                                                                   : "no such folder");
  }
  if (!fs::is_directory(folder_status)) Fail(folder, "is not a folder");

  // What the folder holds, by name; and by name in lower case, for the hints.
  std::map<std::string, fs::path> present;
  std::multimap<std::string, std::string> by_lower;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::string name = Shown(it->path().filename());
    present[name] = it->path();
    by_lower.emplace(Lower(name), name);
  }
  if (error) Fail(folder, "cannot be read: " + error.message());

  PayloadFiles files;
  bool has_source = present.count(InstallerSourceName) != 0;
  bool has_target = present.count(InstallerTargetName) != 0;
  if (has_source && has_target) {
    Fail(folder / InstallerSourceName,
         std::string("stands beside ") + InstallerTargetName + ": remove one (mksetup " +
             "compresses " + InstallerTargetName + " into " + InstallerSourceName + ")");
  }
  struct Missing {
    std::string name;
    std::string found;  // a name that differs only in case, or empty
  };
  std::vector<Missing> missing;
  std::vector<std::string> used;
  for (std::size_t row = 0; row < PayloadTable.size(); ++row) {
    std::string name = PayloadTable[row].file_name;
    if (name == InstallerSourceName && has_target) {
      name = InstallerTargetName;
      files.compress_row = row;
    }
    fs::path path = folder / fs::path(name);
    files.paths.push_back(path);
    if (!present.count(name)) {
      auto twin = by_lower.find(Lower(name));
      missing.push_back({name, twin == by_lower.end() ? "" : twin->second});
      continue;
    }
    used.push_back(name);
    if (!fs::exists(fs::status(path, error)) && fs::is_symlink(fs::symlink_status(path, error))) {
      Fail(path, "is a dangling link");
    }
  }
  if (missing.size() == 1 && !missing[0].found.empty()) {
    Fail(folder / fs::path(missing[0].name),
         "no such file; found " + missing[0].found + " (names are case-sensitive)");
  }
  if (!missing.empty()) {
    std::string list;
    for (const Missing& file : missing) {
      list += (list.empty() ? "" : ", ") + file.name;
      if (!file.found.empty()) list += " (found " + file.found + "; names are case-sensitive)";
    }
    Fail(folder, "lacks " + list + " (a setup needs all seven payload files)");
  }
  for (const auto& [name, path] : present) {
    if (std::find(used.begin(), used.end(), name) == used.end()) {
      files.warnings.push_back("warning: " + Shown(path) + ": not a payload file; left out");
    }
  }
  return files;
}
