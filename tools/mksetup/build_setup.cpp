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

#include "packer/lzh_pack.h"
#include "pe/icon_group.h"
#include "pe/pe_image.h"
#include "pe/version_resource.h"
#include "platform/little_endian.h"
#include "setup/setup_layout.h"
#include "tool_support/files.h"
#include "tool_support/temporary_output.h"
#include "tool_support/tool_main.h"
#include "tools/integrity_builder.h"

namespace fs = std::filesystem;

namespace {

// A 32-bit process maps the whole program, in one piece of its 2 GiB of address space, beside
// the system's DLLs. Measured under Wine: a setup of 1016 MiB still starts, one of 1020 MiB does
// not ("Not enough memory"); the limit keeps some room for other address-space layouts.
constexpr std::uint64_t kMaxImageSize = std::uint64_t{1000} << 20;

// A program: readable and executable for all, writable for the owner, as the umask allows. The
// temporary file has a fixed name: two runs on one OUTPUT at the same time are not supported.
constexpr TemporaryOutputKind kOutputKind{
    .fixed_suffix = ".mksetup", .permissions = 0755, .durable = false, .removed_on_signal = false};

// A file to read: only plain files (a pipe or device would block or never end), and none past
// the size limit. The payload is not held in memory: it goes from the file into the output in
// blocks (a 32-bit mksetup.exe could not hold or map a payload near the limit).
class InputFile {
 public:
  explicit InputFile(const fs::path& path) : path_(path) {
    std::error_code error;
    fs::file_status status = fs::status(path, error);
    if (!fs::exists(status)) Fail(path, "not found");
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

// The payload files, in table order. Brannock.ex_ may come as the second stage itself,
// Brannock.exe, which is then compressed for it (`compress_row`).
struct PayloadFiles {
  std::vector<fs::path> paths;
  std::optional<std::size_t> compress_row;
};

PayloadFiles FindPayload(const fs::path& folder) {
  PayloadFiles payload;
  std::vector<std::string> missing;
  for (std::size_t row = 0; row < PayloadTable.size(); ++row) {
    fs::path path = folder / PayloadTable[row].file_name;
    std::error_code error;
    if (!fs::exists(path, error) &&
        PayloadTable[row].file_name == std::string(InstallerSourceName) &&
        fs::exists(folder / InstallerTargetName, error)) {
      path = folder / InstallerTargetName;
      payload.compress_row = row;
    } else if (!fs::exists(path, error)) {
      missing.push_back(PayloadTable[row].file_name);
    }
    payload.paths.push_back(path);
  }
  if (!missing.empty()) {
    std::string list;
    for (const std::string& name : missing) list += (list.empty() ? "" : ", ") + name;
    Fail(folder, "lacks " + list + " (a setup needs all seven payload files)");
  }
  return payload;
}

// OUTPUT must not be one of the inputs: it is replaced.
void RefuseOutputAmongInputs(const fs::path& output, const fs::path& stub,
                             const PayloadFiles& payload) {
  if (SameFile(output, stub)) Fail(output, "is the stub; choose another OUTPUT");
  for (const fs::path& path : payload.paths) {
    if (SameFile(output, path)) Fail(output, "is a payload file; choose another OUTPUT");
  }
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
  PayloadFiles payload = FindPayload(options.payload);
  RefuseOutputAmongInputs(options.output, stub_path, payload);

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
  for (std::size_t row = 0; row < PayloadTable.size(); ++row) {
    auto input = std::make_unique<InputFile>(payload.paths[row]);
    Resource resource;
    resource.type = ResourceKey::Name(PayloadResourceType);
    resource.name = ResourceKey::UpperName(PayloadTable[row].resource_name);
    if (payload.compress_row == row) {
      resource.data = storage.emplace_back(Compressed(*input, options.verbose));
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
  std::vector<std::uint8_t>& record = storage.emplace_back(BuildIntegrityRecord(
      payload.paths, payload.compress_row,
      payload.compress_row ? rows[*payload.compress_row].data : std::span<const std::uint8_t>()));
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
  if (options.verbose) {
    std::fprintf(stderr, "mksetup: %s: %llu bytes (stub %zu + payload %llu), image %u bytes\n",
                 Shown(options.output).c_str(), static_cast<unsigned long long>(out.size),
                 stub.size(), static_cast<unsigned long long>(payload_bytes), out.size_of_image);
  }
}
