#include "tools/mksetup/setup_verbs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "setup_reader/setup_reader.h"
#include "tool_support/files.h"
#include "tool_support/tool_main.h"

namespace fs = std::filesystem;

namespace {

// A setup is at most 1000 MiB plus its signature; anything far larger is not one of ours.
constexpr std::uintmax_t kMaxSetupSize = std::uintmax_t{1100} << 20;

std::vector<std::uint8_t> ReadSetupFile(const fs::path& path) {
  std::error_code error;
  fs::file_status status = fs::status(path, error);
  if (!fs::exists(status)) {
    Fail(path,
         fs::is_symlink(fs::symlink_status(path, error)) ? "is a dangling link" : "no such file");
  }
  if (!fs::is_regular_file(status)) Fail(path, "is not a plain file");
  std::uintmax_t size = fs::file_size(path, error);
  if (error) Fail(path, "cannot read: " + error.message());
  if (size > kMaxSetupSize) Fail(path, "not a Brannock setup: far too large for one");
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size)) ||
      in.peek() != std::char_traits<char>::eof()) {
    Fail(path, "cannot read (or changed while being read)");
  }
  return bytes;
}

// Runs --test's checks; prints each problem as one line and returns false when there are any.
bool CheckedOut(const fs::path& path, const SetupContents& setup) {
  std::vector<std::string> problems = CheckSetup(setup);
  for (const std::string& problem : problems) {
    std::fprintf(stderr, "mksetup: %s: %s\n", Shown(path).c_str(), problem.c_str());
  }
  return problems.empty();
}

// A new file under a fresh name in a folder (created as new: nothing there is opened or
// followed), moved onto its final name by Commit, removed otherwise.
class FreshFile {
 public:
  FreshFile(const fs::path& folder, const std::string& name) : target_(folder / fs::path(name)) {
    std::random_device random;
    for (int attempt = 0; attempt < 16 && !file_.IsOpen(); ++attempt) {
      char fresh[32];
      std::snprintf(fresh, sizeof fresh, "~mksetup-%08x%04x.tmp", random(), random() & 0xFFFF);
      path_ = folder / fs::path(fresh);
#ifdef _WIN32
      file_.Reset(CreateFileW(path_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
      if (!file_.IsOpen() && GetLastError() != ERROR_FILE_EXISTS) break;
#else
      file_.Reset(open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
      if (!file_.IsOpen() && errno != EEXIST) break;
#endif
    }
    if (!file_.IsOpen()) Fail(target_, "cannot create a file in its folder: " + SystemErrorText());
    created_ = true;
  }
  ~FreshFile() {
    file_.Close();
    if (created_ && !committed_) {
      std::error_code error;
      fs::remove(path_, error);
    }
  }
  FreshFile(const FreshFile&) = delete;
  FreshFile& operator=(const FreshFile&) = delete;

  void Write(std::span<const std::uint8_t> bytes) {
    WriteAll(file_.Get(), bytes, Shown(target_));
  }

  // Replaces whatever stands at the final name (a link is replaced, never followed).
  void Commit() {
    if (!file_.Close()) Fail(target_, "cannot write: " + SystemErrorText());
#ifdef _WIN32
    if (!MoveFileExW(path_.c_str(), target_.c_str(), MOVEFILE_REPLACE_EXISTING)) {
#else
    if (rename(path_.c_str(), target_.c_str()) != 0) {
#endif
      Fail(target_, "cannot replace: " + SystemErrorText());
    }
    committed_ = true;
  }

 private:
  fs::path target_;
  fs::path path_;
  NativeFile file_;
  bool created_ = false;
  bool committed_ = false;
};

}  // namespace

int ListSetup(const fs::path& path) {
  std::vector<std::uint8_t> file = ReadSetupFile(path);
  SetupContents setup = WithContext(Shown(path), [&] { return ReadSetup(file); });
  std::printf("%s: a Brannock setup, %zu bytes\n", Shown(path).c_str(), file.size());
  std::printf("%4s  %-8s  %-16s %10s  %s\n", "row", "resource", "file", "size", "SHA-256");
  std::vector<std::string> problems;
  for (std::size_t row = 0; row < PayloadTable.size(); ++row) {
    if (!setup.rows[row]) {
      std::printf("%4zu  %-8s  %-16s %10s  %s\n", row + 1, RowResourceName(row).c_str(),
                  PayloadTable[row].file_name, "-", "(missing)");
      continue;
    }
    std::span<const std::uint8_t> data = *setup.rows[row];
    std::printf("%4zu  %-8s  %-16s %10zu  %s\n", row + 1, RowResourceName(row).c_str(),
                PayloadTable[row].file_name, data.size(), Hex(DigestOf(data)).c_str());
    if (row != InstallerRow()) continue;
    Expansion expanded = ExpandInMemory(data);
    if (expanded.problem.empty()) {
      std::printf("%4s  %-8s  %-16s %10llu  %s\n", "", "expands", InstallerTargetName,
                  static_cast<unsigned long long>(expanded.size), Hex(expanded.digest).c_str());
    } else {
      std::printf("%4s  %-8s  %-16s %10s  (%s)\n", "", "expands", InstallerTargetName, "-",
                  expanded.problem.c_str());
    }
  }
  std::printf("version info:");
  if (setup.version.empty()) std::printf(" none");
  std::printf("\n");
  for (const auto& [key, value] : setup.version) {
    std::printf("  %s=%s\n", key.c_str(), value.c_str());
  }
  std::printf("icon: %s\n", setup.icon ? "yes" : "none");
  std::printf("signature: %s\n", setup.image.signed_ ? "yes (Authenticode)" : "none");
  std::printf("integrity record: %s\n", setup.record ? "yes" : "none");
  return 0;
}

int TestSetup(const fs::path& path, bool silent) {
  std::vector<std::uint8_t> file = ReadSetupFile(path);
  SetupContents setup = WithContext(Shown(path), [&] { return ReadSetup(file); });
  if (!CheckedOut(path, setup)) return 1;
  if (!silent) {
    std::printf(setup.record ? "%s: OK: the seven rows and the expanded %s match the integrity "
                               "record\n"
                             : "%s: OK: %s expands in full to a 32-bit Windows program (no "
                               "integrity record: the other rows cannot be checked)\n",
                Shown(path).c_str(), InstallerTargetName);
  }
  return 0;
}

int ExtractSetup(const fs::path& path, const fs::path& folder, bool overwrite, bool silent) {
  std::vector<std::uint8_t> file = ReadSetupFile(path);
  SetupContents setup = WithContext(Shown(path), [&] { return ReadSetup(file); });
  if (!CheckedOut(path, setup)) return 1;
  std::error_code error;
  fs::file_status status = fs::symlink_status(folder, error);
  if (fs::exists(status) && !fs::is_directory(fs::status(folder, error))) {
    Fail(folder, "is not a folder");
  }
  if (!fs::exists(status)) {
    fs::create_directories(folder, error);
    if (error) Fail(folder, "cannot create the folder: " + error.message());
  } else if (!overwrite && !fs::is_empty(folder, error)) {
    Fail(folder, "is not empty (use --overwrite to write into it, or -d NEW_FOLDER)");
  }

  // Every file is written first, under its fresh name; only then are they moved into place.
  std::vector<std::unique_ptr<FreshFile>> files;
  for (std::size_t row = 0; row < PayloadTable.size(); ++row) {
    files.push_back(std::make_unique<FreshFile>(folder, PayloadTable[row].file_name));
    files.back()->Write(*setup.rows[row]);
  }
  files.push_back(std::make_unique<FreshFile>(folder, InstallerTargetName));
  FreshFile& installer = *files.back();
  Expansion expanded =
      ExpandInMemory(*setup.rows[InstallerRow()],
                     [&](std::span<const std::uint8_t> bytes) { installer.Write(bytes); });
  if (!expanded.problem.empty()) Fail(path, expanded.problem);  // changed since the check
  for (auto& fresh : files) fresh->Commit();
  if (!silent) {
    for (const PayloadEntry& entry : PayloadTable) {
      std::printf("%s\n", Shown(folder / fs::path(entry.file_name)).c_str());
    }
    std::printf("%s\n", Shown(folder / fs::path(InstallerTargetName)).c_str());
  }
  return 0;
}
