#include "tools/mksetup/setup_verbs.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ascii_case.h"
#include "setup_reader/setup_reader.h"
#include "tool_support/files.h"
#include "tool_support/progress.h"
#include "tool_support/temporary_output.h"
#include "tool_support/tool_main.h"
#include "tools/mksetup/setup_file.h"

namespace fs = std::filesystem;

namespace {

// The bytes of the rows: what a pass over them goes through.
std::uint64_t RowBytes(const SetupContents& setup, const std::vector<std::string>& names = {}) {
  std::uint64_t total = 0;
  for (std::size_t row = 0; row < PayloadTable.size(); ++row) {
    if (!setup.rows[row]) continue;
    bool wanted = names.empty() ||
                  std::find(names.begin(), names.end(), PayloadTable[row].file_name) != names.end();
    if (row == InstallerRow() && !names.empty() &&
        std::find(names.begin(), names.end(), InstallerTargetName) != names.end()) {
      total += setup.rows[row]->size;  // read again to expand it
    }
    if (wanted) total += setup.rows[row]->size;
  }
  return total;
}

// ScanSetup, showing which row it reads on a terminal.
SetupScan Scan(const SetupSource& file, const fs::path& path, const SetupContents& setup,
               Progress& progress, std::uint64_t& done) {
  return WithContext(Shown(path), [&] {
    if (!progress.Shown()) return ScanSetup(file, setup);
    return ScanSetup(file, setup, [&](std::size_t row, std::span<const std::uint8_t> bytes) {
      if (row >= PayloadTable.size()) return;
      done += bytes.size();
      progress.Step("checking " + RowName(row), done);
    });
  });
}

void Report(const fs::path& path, const std::vector<std::string>& problems) {
  for (const std::string& problem : problems) {
    std::fprintf(stderr, "mksetup: %s: %s\n", Shown(path).c_str(), problem.c_str());
  }
}

// The line for a setup that carries no integrity record.
constexpr char kNoRecord[] = "no integrity record: its rows cannot be checked";
// The line for a setup whose headers carry no PE checksum (mksetup and signing tools write one).
constexpr char kNoChecksum[] =
    "no PE checksum: the program part of the setup (all but its rows) cannot be checked";

// The extracted files' temporaries: ".NAME.mksetup" beside NAME, made afresh by every run and
// removed on SIGINT, SIGTERM and SIGHUP (Ctrl-C in mksetup.exe); see TemporaryOutputKind.
constexpr char kTemporarySuffix[] = ".mksetup";

// Whether a name in the output folder is one of the temporaries this verb makes.
bool IsTemporaryOf(std::string_view name, std::string_view file) {
  std::string_view suffix = kTemporarySuffix;
  return name.size() == 1 + file.size() + suffix.size() && name[0] == '.' &&
         name.substr(1, file.size()) == file && name.substr(1 + file.size()) == suffix;
}

bool IsOurTemporary(const std::string& name) {
  for (const PayloadEntry& entry : PayloadTable) {
    if (IsTemporaryOf(name, entry.file_name)) return true;
  }
  return IsTemporaryOf(name, InstallerTargetName);
}

// The output folder: made when missing. A file at one of the names that will be written is
// refused unless `overwrite`; anything else in it is left alone. Whether a name is taken is asked
// of the file system, which on Windows (and on a case-insensitive folder elsewhere) finds
// BRANNOCK.LST at the name Brannock.lst: the listing is only read to show the name as it stands
// there. On POSIX a temporary left by a killed run is removed (a link itself, never what it points
// to). On Windows the system removes ours however a run ends, so whatever stands at such a name
// was put there: it is left as it is, and the file that needs the name fails naming it (under
// Wine, removing a link removes its target).
void PrepareFolder(const fs::path& folder, const std::vector<std::string>& names, bool overwrite) {
  std::error_code error;
  // A link's own status "exists"; what it points at may not.
  if (fs::is_symlink(fs::symlink_status(folder, error)) && !fs::exists(fs::status(folder, error))) {
    FailIo(folder, "is a dangling link, not a folder");
  }
  if (!fs::exists(fs::status(folder, error))) {
    fs::create_directories(folder, error);
    if (error) Fail(folder, "cannot create the folder: " + error.message());
    return;
  }
  if (!fs::is_directory(fs::status(folder, error))) FailIo(folder, "is not a folder");
  std::vector<fs::path> stale;
  std::vector<std::string> present;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::string name = Shown(it->path().filename());
    if (IsOurTemporary(name)) {
      stale.push_back(it->path());
    } else {
      present.push_back(name);
    }
  }
  if (error) FailIo(folder, "cannot read the folder: " + error.message());
  std::string taken;  // in the order of `names`
  for (const std::string& name : names) {
    if (!fs::exists(fs::symlink_status(folder / fs::path(name), error))) continue;
    taken += (taken.empty() ? "" : ", ") + name;
    // The name as it stands in the folder, where only its case differs.
    if (std::find(present.begin(), present.end(), name) != present.end()) continue;
    for (const std::string& there : present) {
      if (AsciiLower(there) == AsciiLower(name)) taken += " (as " + there + ")";
    }
  }
  if (!taken.empty() && !overwrite) {
    FailIo(folder, "already holds " + taken +
                       " (use --overwrite to replace what is there, or -d NEW_FOLDER)");
  }
#ifndef _WIN32
  for (const fs::path& path : stale) fs::remove(path, error);
#endif
}

// Writes one file through a temporary in `folder`, its bytes from `fill`; puts it in place only
// when `fill` returns the digest that the check found, and without `overwrite` only where nothing
// has come to stand at its name meanwhile (whatever its case, where the file system ignores it).
void WriteChecked(const fs::path& folder, const char* name, unsigned permissions, bool overwrite,
                  const RecordDigest& expected,
                  const std::function<RecordDigest(const ByteBlocks&)>& fill) {
  fs::path target = folder / fs::path(name);
  TemporaryOutput output(target, {.fixed_suffix = kTemporarySuffix,
                                  .permissions = permissions,
                                  .durable = false,
                                  .removed_on_signal = true,
                                  .replace_existing = overwrite});
  RecordDigest digest = fill([&](std::span<const std::uint8_t> bytes) { output.Write(bytes); });
  if (digest != expected) Fail(target, "the setup changed while being read; nothing written");
  output.Commit();
}

}  // namespace

namespace {

// A field of --tsv: a tab, a line break or a backslash written as \t, \n, \\ (and \r).
std::string TsvField(const std::string& text) {
  std::string field;
  for (char c : text) {
    switch (c) {
      case '\t':
        field += "\\t";
        break;
      case '\n':
        field += "\\n";
        break;
      case '\r':
        field += "\\r";
        break;
      case '\\':
        field += "\\\\";
        break;
      default:
        field += c;
    }
  }
  return field;
}

void TsvLine(std::initializer_list<std::string> fields) {
  std::string line;
  for (const std::string& field : fields) {
    if (!line.empty()) line += '\t';
    line += TsvField(field);
  }
  std::printf("%s\n", line.c_str());
}

// The listing's table as text: its heading and each of its lines in these columns.
void TableColumns(const std::string& number, const std::string& resource, const char* file,
                  const std::string& size, const std::string& digest) {
  std::printf("%4s  %-8s  %-16s %10s  %s\n", number.c_str(), resource.c_str(), file, size.c_str(),
              digest.c_str());
}

// A line of the listing's table: a payload row, or the second stage that row 6 expands to.
struct TableLine {
  std::size_t row = 0;
  bool expanded = false;
  std::string size = "-", digest = "-";
  std::string note;      // why size and digest are not known: "missing", the decoder's problem
  bool differs = false;  // computed, and not what the integrity record says
};

// The line as text, or for --tsv, where `digests_from` says where a known digest comes from.
void PrintTableLine(const TableLine& line, bool tsv, const char* digests_from) {
  const std::string number = std::to_string(line.row + 1);
  const char* file = line.expanded ? InstallerTargetName : PayloadTable[line.row].file_name;
  if (!tsv) {
    std::string digest = !line.note.empty() ? "(" + line.note + ")"
                         : line.differs     ? line.digest + " (differs from the integrity record)"
                                            : line.digest;
    TableColumns(line.expanded ? "" : number, line.expanded ? "expands" : RowResourceName(line.row),
                 file, line.size, digest);
    return;
  }
  const std::string state = !line.note.empty() ? line.note
                            : line.differs     ? "differs"
                                               : digests_from;
  if (line.expanded) {
    TsvLine({"expands", number, file, line.size, line.digest, state});
  } else {
    TsvLine({"row", number, RowResourceName(line.row), file, line.size, line.digest, state});
  }
}

}  // namespace

int ListSetup(const fs::path& path, const ListOptions& options) {
  SetupFile file(path);
  SetupContents setup = WithContext(Shown(path), [&] { return ReadSetup(file); });
  std::optional<SetupScan> scan;
  if (options.digests) {
    Progress progress("mksetup", !options.quiet, RowBytes(setup));
    std::uint64_t done = 0;
    scan = Scan(file, path, setup, progress, done);
  }
  const std::optional<IntegrityRecord>& record = setup.record;

  // What each line shows: a row's size and digest, and the expanded second stage's.
  std::array<TableLine, PayloadTable.size()> rows;
  TableLine expanded;
  expanded.row = InstallerRow();
  expanded.expanded = true;
  for (std::size_t row = 0; row < PayloadTable.size(); ++row) {
    rows[row].row = row;
    if (!setup.rows[row]) {
      rows[row].note = "missing";
      continue;
    }
    rows[row].size = std::to_string(setup.rows[row]->size);
    if (scan) {
      rows[row].digest = Hex(*scan->digests[row]);
      rows[row].differs = DiffersFromRecord(setup, *scan, row);
    } else if (record) {
      rows[row].digest = Hex(record->rows[row].digest);
    }
  }
  if (scan && scan->expansion && scan->expansion->problem.empty()) {
    expanded.size = std::to_string(scan->expansion->size);
    expanded.digest = Hex(scan->expansion->digest);
    expanded.differs = DiffersFromRecord(setup, *scan, PayloadTable.size());
  } else if (scan && scan->expansion) {
    expanded.note = scan->expansion->problem;
  } else if (!scan && record && setup.rows[InstallerRow()]) {
    expanded.size = std::to_string(record->installer.size);
    expanded.digest = Hex(record->installer.digest);
  }
  const char* record_state = !setup.has_record               ? "none"
                             : !setup.record_problem.empty() ? "cannot be read"
                                                             : "yes";
  const char* digests_from = scan ? "computed" : record ? "recorded" : "none";

  if (options.tsv) {
    TsvLine({"setup", Shown(path), std::to_string(setup.size)});
    for (const TableLine& line : rows) PrintTableLine(line, true, digests_from);
    PrintTableLine(expanded, true, digests_from);
    for (const auto& [key, value] : setup.version) TsvLine({"version", key, value});
    TsvLine({"icon", setup.icon ? "yes" : "none"});
    TsvLine({"signature", setup.image.signed_ ? "yes" : "none"});
    TsvLine({"record", record_state});
  } else {
    std::printf("%s: a Brannock setup, %llu bytes\n", Shown(path).c_str(),
                static_cast<unsigned long long>(setup.size));
    std::string digest_header =
        std::string(RecordDigestName) + (scan ? "" : " (as recorded; --digests computes them)");
    TableColumns("row", "resource", "file", "size", digest_header);
    for (const TableLine& line : rows) {
      PrintTableLine(line, false, digests_from);
      if (line.row == InstallerRow() && setup.rows[line.row]) {
        PrintTableLine(expanded, false, digests_from);
      }
    }
    std::printf("version info:%s\n", setup.version.empty() ? " none" : "");
    for (const auto& [key, value] : setup.version) {
      std::printf("  %s=%s\n", key.c_str(), value.c_str());
    }
    std::printf("icon: %s\n", setup.icon ? "yes" : "none");
    std::printf("signature: %s\n", setup.image.signed_ ? "yes (Authenticode)" : "none");
    std::printf("integrity record: %s\n", record_state);
  }
  std::fflush(stdout);
  // What the listing shows to be wrong, as --test names it.
  std::vector<std::string> problems = scan ? ScanProblems(setup, *scan) : LayoutProblems(setup);
  Report(path, problems);
  return problems.empty() ? 0 : 1;
}

int TestSetup(const fs::path& path, bool silent) {
  SetupFile file(path);
  SetupContents setup = WithContext(Shown(path), [&] { return ReadSetup(file); });
  std::uint64_t done = 0;
  SetupScan scan = [&] {
    Progress progress("mksetup", !silent, RowBytes(setup));
    return Scan(file, path, setup, progress, done);
  }();
  std::vector<std::string> problems = ScanProblems(setup, scan);
  if (!setup.has_record) problems.push_back(kNoRecord);
  if (scan.checksum_recorded == 0) problems.push_back(kNoChecksum);
  Report(path, problems);
  if (!problems.empty()) return 1;
  if (!silent) {
    std::printf("%s: OK: the %s rows and the expanded %s match the integrity record\n",
                Shown(path).c_str(), PayloadCountWord, InstallerTargetName);
  }
  return 0;
}

namespace {

std::vector<std::string> SetupFileNames() {
  std::vector<std::string> names;
  for (const PayloadEntry& entry : PayloadTable) names.push_back(entry.file_name);
  names.push_back(InstallerTargetName);
  return names;
}

// The files --extract is asked for: all of them by default; a name that is none of the setup's
// files is wrong usage.
std::vector<std::string> ExtractedNames(const std::vector<std::string>& asked) {
  const std::vector<std::string> all = SetupFileNames();
  for (const std::string& name : asked) {
    if (std::find(all.begin(), all.end(), name) != all.end()) continue;
    std::string known;
    for (const std::string& file : all) known += (known.empty() ? "" : ", ") + file;
    Raise<EUsageError>(name + ": no such file in a setup; its files are " + known);
  }
  return asked.empty() ? all : asked;
}

// The folder named after the setup, in the current folder: "BrannockSetup" for
// BrannockSetup.exe; for a name without an extension (or one that is all extension, ".exe"),
// the name with ".d", never the setup's own name.
fs::path DefaultExtractFolder(const fs::path& setup) {
  fs::path name = setup.filename();
  return name.has_extension() && !name.stem().empty() ? name.stem() : fs::path(Shown(name) + ".d");
}

// One run of --extract: the setup read and checked once, then each file written from it.
class Extraction {
 public:
  Extraction(const fs::path& path, const ExtractOptions& options)
      : path_(path),
        options_(options),
        names_(ExtractedNames(options.names)),
        folder_(options.folder.value_or(DefaultExtractFolder(path))),
        file_(path),
        setup_(WithContext(Shown(path), [&] { return ReadSetup(file_); })),
        // One line on a terminal through the check and the writing: the rows' bytes, then those
        // read again for the files written.
        progress_("mksetup", !options.silent, RowBytes(setup_) + RowBytes(setup_, names_)) {}

  // --test's checks: false (each problem named) when the setup is not to be written out; the
  // warnings for a setup that cannot be fully vouched for.
  bool Check() {
    scan_ = Scan(file_, path_, setup_, progress_, done_);
    progress_.Clear();
    std::vector<std::string> problems = ScanProblems(setup_, *scan_);
    Report(path_, problems);
    if (!problems.empty()) return false;
    if (!setup_.has_record) {
      std::fprintf(stderr, "mksetup: %s: warning: %s; written as they are\n", Shown(path_).c_str(),
                   kNoRecord);
    }
    if (scan_->checksum_recorded == 0) {
      std::fprintf(stderr, "mksetup: %s: warning: %s\n", Shown(path_).c_str(), kNoChecksum);
    }
    return true;
  }

  // The folder, then the files asked for in row order, the expanded second stage last.
  void WriteFiles() {
    PrepareFolder(folder_, names_, options_.overwrite);
    for (std::size_t row = 0; row < PayloadTable.size(); ++row) {
      if (Wanted(PayloadTable[row].file_name)) WriteRow(row);
    }
    if (Wanted(InstallerTargetName)) WriteInstaller();
  }

 private:
  bool Wanted(const char* name) const {
    return std::find(names_.begin(), names_.end(), name) != names_.end();
  }

  void Step(const char* name, std::size_t bytes) {
    done_ += bytes;
    progress_.Step(std::string("writing ") + name, done_);
  }

  // Each name on stdout once its file is in place: after an interruption, what is listed is
  // there whole.
  void Written(const char* name) {
    progress_.Clear();
    if (options_.silent) return;
    std::printf("%s\n", Shown(folder_ / fs::path(name)).c_str());
    std::fflush(stdout);
  }

  // A row as stored, read again from the setup (which may have changed since the check).
  void WriteRow(std::size_t row) {
    const char* name = PayloadTable[row].file_name;
    WriteChecked(folder_, name, 0666, options_.overwrite, *scan_->digests[row],
                 [&](const ByteBlocks& out) {
                   RowReader reader(file_, *setup_.rows[row]);
                   RecordHash hash;
                   for (auto bytes = reader.Next(); !bytes.empty(); bytes = reader.Next()) {
                     hash.Update(bytes.data(), bytes.size());
                     out(bytes);
                     Step(name, bytes.size());
                   }
                   RecordDigest digest;
                   if (!hash.Finish(digest)) {
                     Fail(path_, std::string(RecordDigestName) + " failed");
                   }
                   return digest;
                 });
    Written(name);
  }

  // The second stage expanded from row 6, read again; a program, so it keeps its run bits.
  void WriteInstaller() {
    WriteChecked(folder_, InstallerTargetName, 0777, options_.overwrite, scan_->expansion->digest,
                 [&](const ByteBlocks& out) {
                   RowReader reader(file_, *setup_.rows[InstallerRow()]);
                   Expansion expanded = ExpandChunks(
                       [&] {
                         std::span<const std::uint8_t> bytes = reader.Next();
                         Step(InstallerTargetName, bytes.size());
                         return bytes;
                       },
                       out);
                   if (!expanded.problem.empty()) Fail(path_, expanded.problem);
                   return expanded.digest;
                 });
    Written(InstallerTargetName);
  }

  const fs::path& path_;
  const ExtractOptions& options_;
  const std::vector<std::string> names_;
  const fs::path folder_;
  SetupFile file_;
  SetupContents setup_;
  Progress progress_;
  std::uint64_t done_ = 0;
  std::optional<SetupScan> scan_;
};

}  // namespace

int ExtractSetup(const fs::path& path, const ExtractOptions& options) {
  Extraction extraction(path, options);
  if (!extraction.Check()) return 1;
  extraction.WriteFiles();
  return 0;
}
