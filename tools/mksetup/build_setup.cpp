#include "tools/mksetup/build_setup.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include "expander/memory_expansion.h"
#include "packer/lzh_pack.h"
#include "pe/icon_group.h"
#include "pe/pe_image.h"
#include "pe/version_resource.h"
#include "platform/little_endian.h"
#include "setup/setup_layout.h"
#include "tool_support/files.h"
#include "tool_support/temporary_output.h"
#include "tool_support/tool_main.h"
#include "tools/mksetup/integrity_builder.h"
#include "tools/mksetup/payload_folder.h"

namespace fs = std::filesystem;

namespace {

// A 32-bit process maps the whole program, in one piece of its 2 GiB of address space, beside
// the system's DLLs. Measured under Wine: a setup of 1016 MiB still starts, one of 1020 MiB does
// not ("Not enough memory"); the limit keeps some room for other address-space layouts.
constexpr std::uint64_t kMaxImageSize = std::uint64_t{1000} << 20;

// A program: readable and executable for all, writable for the owner, as the umask allows. The
// temporary file has a fixed name: two runs on one OUTPUT at the same time are not supported. An
// interrupted run (SIGINT, SIGTERM; Ctrl-C in mksetup.exe) leaves it behind no more than a failed
// one.
constexpr TemporaryOutputKind kOutputKind{
    .fixed_suffix = ".mksetup", .permissions = 0755, .durable = false, .removed_on_signal = true};

// A file to read: only plain files (a pipe or device would block or never end), and none past
// the size limit. The payload is not held in memory: it goes from the file into the output in
// blocks (a 32-bit mksetup.exe could not hold or map a payload near the limit).
class InputFile {
 public:
  explicit InputFile(const fs::path& path) : path_(path) {
    std::error_code error;
    fs::file_status status = fs::status(path, error);
    if (!fs::exists(status)) {
      Fail(path,
           fs::is_symlink(fs::symlink_status(path, error)) ? "is a dangling link" : "not found");
    }
    if (fs::is_directory(status)) Fail(path, "is a folder, not a file");
    if (!fs::is_regular_file(status)) Fail(path, "is not a plain file");
#ifdef _WIN32
    file_.Reset(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file_.IsOpen()) Fail(path, "cannot open: " + SystemErrorText());
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file_.Get(), &size)) Fail(path, "cannot read: " + SystemErrorText());
    size_ = static_cast<std::uint64_t>(size.QuadPart);
#else
    file_.Reset(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file_.IsOpen()) Fail(path, "cannot open: " + SystemErrorText());
    struct stat info;
    if (fstat(file_.Get(), &info) != 0) Fail(path, "cannot read: " + SystemErrorText());
    if (!S_ISREG(info.st_mode)) Fail(path, "is not a plain file");
    size_ = static_cast<std::uint64_t>(info.st_size);
#endif
    if (size_ > kMaxImageSize) {
      Fail(path,
           "too large: a setup can hold at most " + std::to_string(kMaxImageSize >> 20) + " MiB");
    }
  }
  std::uint64_t Size() const {
    return size_;
  }
  const fs::path& Path() const {
    return path_;
  }

  // Up to `count` bytes; 0 only at the end of the file.
  std::size_t Read(std::uint8_t* buffer, std::size_t count) {
    return ReadSome(file_.Get(), buffer, count, Shown(path_));
  }

  // The whole file, for the small ones: the stub, an icon, a second stage to compress.
  std::vector<std::uint8_t> ReadAll() {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size_));
    std::size_t have = 0;
    while (have < bytes.size()) {
      std::size_t got = Read(bytes.data() + have, bytes.size() - have);
      if (got == 0) Fail(path_, "changed while being read");
      have += got;
    }
    return bytes;
  }

  // Reading stops exactly at the size found when the file was opened.
  void ExpectEnd() {
    std::uint8_t extra;
    if (Read(&extra, 1) != 0) Fail(path_, "changed while being read");
  }

 private:
  fs::path path_;
  NativeFile file_;
  std::uint64_t size_ = 0;
};

// OUTPUT must not be one of the inputs, by identity (a link or a hard link to one counts): it is
// replaced, and the input would be lost.
void RefuseOutputAmongInputs(const SetupOptions& options, const fs::path& stub,
                             const PayloadFiles& payload) {
  auto refuse = [&](const fs::path& input, const std::string& what) {
    if (SameFile(options.output, input)) {
      Fail(options.output, "is " + what + "; choose another OUTPUT");
    }
  };
  refuse(stub, "the stub");
  if (options.icon) refuse(*options.icon, "the --icon file");
  for (const fs::path& path : payload.paths) refuse(path, "a payload file");
  refuse(ToolPath(), "mksetup itself");
}

// The second stage as the launcher will see it. A setup whose second stage would not expand in
// full, or would not start, is refused now rather than on a user's machine, where it would end
// quietly having started nothing. Returns the expansion of compressed bytes.
Expansion RefuseUnstartable(const fs::path& path, std::span<const std::uint8_t> bytes,
                            bool compressed) {
  if (!compressed) {
    std::string why = ProgramProblem(bytes.first(std::min(bytes.size(), kProgramHeadSize)));
    if (!why.empty()) Fail(path, "not a 32-bit Windows program: " + why);
    return {};
  }
  Expansion expanded = ExpandInMemory(bytes);
  if (!expanded.problem.empty()) Fail(path, expanded.problem);
  if (std::string why = ProgramProblem(expanded.head); !why.empty()) {
    Fail(path, "expands to something that is not a 32-bit Windows program: " + why);
  }
  return expanded;
}

// Sizes first: a payload too large for the program is refused before it is read.
void RefuseTooLarge(std::uint64_t stub_size, const PayloadFiles& payload) {
  std::uint64_t total = stub_size;
  for (const fs::path& path : payload.paths) {
    std::error_code error;
    if (fs::is_directory(path, error)) Fail(path, "is a folder, not a file");
    std::uint64_t size = fs::file_size(path, error);
    if (!error) total += size;
  }
  if (total > kMaxImageSize) {
    Raise<EToolError>("the payload is too large: the setup would be " +
                      std::to_string(total >> 20) + " MiB, and a setup is limited to " +
                      std::to_string(kMaxImageSize >> 20) + " MiB");
  }
}

// The stub's resources to keep: all but an earlier payload (a setup used as the stub) and, when
// new version texts are given, the version resource.
std::vector<Resource> KeptResources(const PeImage& stub, bool new_version) {
  std::vector<Resource> kept;
  for (const Resource& resource : stub.resources) {
    bool payload = false;
    for (const PayloadEntry& entry : PayloadTable) {
      payload |= resource.type == ResourceKey::Name(PayloadResourceType) &&
                 resource.name == ResourceKey::UpperName(entry.resource_name);
    }
    bool version = resource.type == ResourceKey::Id(ResourceTypeVersion) && new_version;
    payload |= resource.type == ResourceKey::Id(IntegrityRecordType) &&
               resource.name == ResourceKey::Name(IntegrityRecordName);
    if (!payload && !version) kept.push_back(resource);
  }
  return kept;
}

// Brannock.exe compressed as lzhpack --best does.
std::vector<std::uint8_t> Compressed(InputFile& input, bool verbose) {
  std::vector<std::uint8_t> bytes = input.ReadAll();
  RefuseUnstartable(input.Path(), bytes, false);
  std::vector<std::uint8_t> packed;
  VectorOutput output(packed);
  SpanInput span_input(bytes);
  WithContext(Shown(input.Path()), [&] {
    LZHPack(static_cast<std::int64_t>(bytes.size()), span_input, output, PackMode::Best);
  });
  if (verbose) {
    std::fprintf(stderr, "mksetup: %s compressed: %zu -> %zu bytes\n", Shown(input.Path()).c_str(),
                 bytes.size(), packed.size());
  }
  return packed;
}

// Writes the rebuilt program: the payload files go through a block buffer into the output and
// the checksum, which is written into the headers at the end.
void WriteSetup(const fs::path& output, const PeOutput& out,
                std::vector<std::unique_ptr<InputFile>>& inputs) {
  TemporaryOutput temporary(output, kOutputKind);
  PeChecksum checksum;
  std::vector<std::uint8_t> block(1 << 20);
  for (const PePiece& piece : out.pieces) {
    if (piece.source < 0) {
      checksum.Add(piece.bytes);
      temporary.Write(piece.bytes);
      continue;
    }
    InputFile& input = *inputs[static_cast<std::size_t>(piece.source)];
    std::uint64_t left = piece.size;
    while (left > 0) {
      std::size_t got = input.Read(block.data(), std::min<std::uint64_t>(left, block.size()));
      if (got == 0) Fail(input.Path(), "changed while being read");
      std::span<const std::uint8_t> bytes(block.data(), got);
      checksum.Add(bytes);
      temporary.Write(bytes);
      left -= got;
    }
    input.ExpectEnd();
  }
  if (!out.checksum_done) {
    std::uint8_t field[4];
    WriteLittleEndian32(field, checksum.Finish());
    temporary.WriteAt(out.checksum_offset, field);
  }
  temporary.Commit();
}

}  // namespace

void BuildSetup(const SetupOptions& options) {
  fs::path stub_path = options.stub ? *options.stub : ToolFolder() / StubFileName;
  PayloadFiles payload = FindPayloadFiles(options.payload);
  RefuseOutputAmongInputs(options, stub_path, payload);
  std::error_code error;
  if (!options.stub && !fs::exists(fs::symlink_status(stub_path, error))) {
    Fail(stub_path, "not found (use --stub FILE)");
  }

  std::vector<std::uint8_t> stub = InputFile(stub_path).ReadAll();
  PeImage image = WithContext(Shown(stub_path) + ": cannot be used as the stub",
                              [&] { return ReadPeImage(stub); });
  RefuseTooLarge(stub.size(), payload);

  // The resources: the stub's own, the payload rows, the icon and the version texts. They point
  // into `storage` (never moved), the stub and the icon file, or name one of `inputs`.
  std::deque<std::vector<std::uint8_t>> storage;
  std::vector<Resource> resources = KeptResources(image, !options.version.empty());
  std::vector<std::unique_ptr<InputFile>> inputs;  // resource source n is inputs[n]
  std::uint64_t payload_bytes = 0;
  Expansion installer;  // the second stage's expansion, for the integrity record
  for (std::size_t row = 0; row < PayloadTable.size(); ++row) {
    auto input = std::make_unique<InputFile>(payload.paths[row]);
    Resource resource;
    resource.type = ResourceKey::Name(PayloadResourceType);
    resource.name = ResourceKey::UpperName(PayloadTable[row].resource_name);
    if (payload.compress_row == row) {
      resource.data = storage.emplace_back(Compressed(*input, options.verbose));
      installer = RefuseUnstartable(input->Path(), resource.data, true);
    } else if (row == InstallerRow()) {
      resource.data = storage.emplace_back(input->ReadAll());
      installer = RefuseUnstartable(input->Path(), resource.data, true);
    } else {
      resource.source = static_cast<int>(inputs.size());
      resource.source_size = input->Size();
      inputs.push_back(std::move(input));
    }
    payload_bytes += resource.Size();
    resources.push_back(resource);
  }
  // The integrity record: size and SHA-256 of every row as stored and of the expanded installer.
  std::span<const Resource> rows = std::span(resources).last(PayloadTable.size());
  std::vector<std::uint8_t>& record = storage.emplace_back(
      BuildIntegrityRecord(payload.paths, rows[InstallerRow()].data, installer));
  resources.push_back(
      {ResourceKey::Id(IntegrityRecordType), ResourceKey::Name(IntegrityRecordName), 0, 0, record});
  std::vector<std::uint8_t> icon_file;
  if (options.icon) {
    icon_file = InputFile(*options.icon).ReadAll();
    IconImages icon = WithContext(Shown(*options.icon), [&] { return ReadIcon(icon_file); });
    WithContext("--icon", [&] { ReplaceIcon(resources, icon, storage); });
  }
  if (!options.version.empty()) {
    std::vector<std::uint8_t>& version = storage.emplace_back(
        WithContext("--version-info", [&] { return VersionResource(options.version); }));
    resources.push_back({ResourceKey::Id(ResourceTypeVersion), ResourceKey::Id(1), 0, 0, version});
  }

  PeOutput out = WithContext(Shown(options.output),
                             [&] { return WritePeImage(image, resources, kMaxImageSize); });
  if (image.signed_) {
    std::fprintf(stderr,
                 "mksetup: warning: %s carries an Authenticode signature, which cannot survive "
                 "the edit; it was removed: sign %s now\n",
                 Shown(stub_path).c_str(), Shown(options.output).c_str());
  }
  WriteSetup(options.output, out, inputs);
  // After the build, so that a failure stays one line.
  for (const std::string& warning : payload.warnings) {
    std::fprintf(stderr, "mksetup: %s\n", warning.c_str());
  }
  if (options.verbose) {
    std::fprintf(stderr, "mksetup: %s: %llu bytes (stub %zu + payload %llu), image %u bytes\n",
                 Shown(options.output).c_str(), static_cast<unsigned long long>(out.size),
                 stub.size(), static_cast<unsigned long long>(payload_bytes), out.size_of_image);
  }
}
