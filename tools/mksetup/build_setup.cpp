#include "tools/mksetup/build_setup.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <span>
#include <vector>

#include "packer/lzh_pack.h"
#include "pe/icon_group.h"
#include "pe/pe_image.h"
#include "pe/version_resource.h"
#include "platform/little_endian.h"
#include "setup/setup_layout.h"
#include "setup_reader/memory_expansion.h"
#include "tool_support/files.h"
#include "tool_support/progress.h"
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

// A payload file, the stub or the icon: a plain file (a pipe or device would block or never end),
// and none past the size limit. The payload is not held in memory: it goes from the file into the
// output in blocks (a 32-bit mksetup.exe could not hold or map a payload near the limit).
InputFile OpenInput(const fs::path& path) {
  InputFile input(path, InputFile::Kind::kPlainFile);
  if (input.Size() > kMaxImageSize) {
    Fail(path, "too large: a setup can hold at most " + std::to_string(kMaxImageSize) + " bytes (" +
                   std::to_string(kMaxImageSize >> 20) + " MiB)");
  }
  return input;
}

// OUTPUT must not be one of the inputs, by identity (a link or a hard link to one counts): it is
// replaced, and the input would be lost.
void RefuseOutputAmongInputs(const SetupOptions& options, const fs::path& stub,
                             const PayloadFiles& payload) {
  std::error_code error;
  bool link = fs::is_symlink(fs::symlink_status(options.output, error));
  auto refuse = [&](const fs::path& input, const std::string& what) {
    if (!SameFile(options.output, input)) return;
    // The same file under another name is a hard link (or, where the system gives no file
    // identities, a name that resolves to it).
    bool same_name =
        fs::weakly_canonical(options.output, error) == fs::weakly_canonical(input, error);
    std::string how = link ? "is a link to " : same_name ? "is " : "is a hard link to ";
    Fail(options.output, how + what + "; choose another OUTPUT");
  };
  refuse(stub, "the stub");
  if (options.icon) refuse(*options.icon, "the --icon file");
  for (const fs::path& path : payload.paths) {
    refuse(path, "a payload file (" + Shown(path.filename()) + ")");
  }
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

// "the setup would be at least N bytes, and a setup is limited to ...": the refusal of a payload
// past the size limit, with what to do about it.
[[noreturn]] void RefuseSize(std::uint64_t at_least) {
  Raise<EToolError>("the payload is too large: the setup would be at least " +
                    std::to_string(at_least) + " bytes, and a setup is limited to " +
                    std::to_string(kMaxImageSize) + " bytes (" +
                    std::to_string(kMaxImageSize >> 20) + " MiB): make the payload at least " +
                    std::to_string(at_least - kMaxImageSize) +
                    " bytes smaller (compress its files, or let the second stage fetch some)");
}

// Sizes first: a payload too large for the program is refused before it is read. The setup holds
// the rows as they are stored, so the row mksetup compresses (Brannock.exe) is not counted here:
// its stored size is known once it is compressed, and counted then.
void RefuseTooLarge(std::uint64_t stub_size, const PayloadFiles& payload) {
  std::uint64_t total = stub_size;
  for (std::size_t row = 0; row < payload.paths.size(); ++row) {
    const fs::path& path = payload.paths[row];
    std::error_code error;
    if (fs::is_directory(path, error)) Fail(path, "is a folder, not a file");
    std::uint64_t size = fs::file_size(path, error);
    if (!error && payload.compress_row != row) total += size;
  }
  if (total > kMaxImageSize) RefuseSize(total);
}

// The stub's resources to keep: all but an earlier payload and record (a setup used as the stub)
// and, when new version texts are given, the version resource. A payload row or record is
// dropped in every language and however its names are cased: the setup then holds each exactly
// once, in the one language mksetup writes, and the launcher and the reader cannot be shown two
// different rows under one name.
std::vector<Resource> KeptResources(const PeImage& stub, bool new_version) {
  std::vector<Resource> kept;
  for (const Resource& resource : stub.resources) {
    bool payload = false;
    if (resource.type.IsName(PayloadResourceType)) {
      for (const PayloadEntry& entry : PayloadTable) {
        payload |= resource.name.IsName(entry.resource_name);
      }
    }
    payload |= resource.type == ResourceKey::Id(IntegrityRecordType) &&
               resource.name.IsName(IntegrityRecordName);
    bool version = resource.type == ResourceKey::Id(ResourceTypeVersion) && new_version;
    if (!payload && !version) kept.push_back(resource);
  }
  return kept;
}

// Brannock.exe compressed as lzhpack --best does.
std::vector<std::uint8_t> Compressed(InputFile& input, const fs::path& path, bool verbose) {
  std::vector<std::uint8_t> bytes = input.ReadAll(kMaxImageSize);
  RefuseUnstartable(path, bytes, false);
  std::vector<std::uint8_t> packed;
  VectorOutput output(packed);
  SpanInput span_input(bytes);
  WithContext(input.Name(), [&] {
    LZHPack(static_cast<std::int64_t>(bytes.size()), span_input, output, PackMode::Best);
  });
  if (verbose) {
    std::fprintf(stderr, "mksetup: %s compressed: %zu -> %zu bytes\n", input.Name().c_str(),
                 bytes.size(), packed.size());
  }
  return packed;
}

// What the writer needs of the payload rows: the files that rows are copied from (resource
// source n is inputs[n], row source_rows[n]), the second stage's bytes held in memory, and the
// record's bytes, filled in once every row has been hashed.
struct PayloadSources {
  std::vector<InputFile> inputs;
  std::vector<std::size_t> source_rows;
  std::span<const std::uint8_t> installer;
  std::span<std::uint8_t> record;
};

// Writes the rebuilt program in one pass: each payload file goes through a block buffer into the
// output, the checksum and the row's digest; the record, which follows the rows, is filled in
// from the digests just before it is written; the checksum goes into the headers at the end.
void WriteSetup(const fs::path& output, const PeOutput& out, PayloadSources& payload,
                IntegrityBuilder& integrity, bool quiet) {
  Progress progress("mksetup", !quiet, out.size);
  std::uint64_t written = 0;
  // The payload rows are files of the caller's: the checksum cannot have been computed before.
  if (out.checksum_done) Raise<EToolError>("internal error: the checksum was made too early");
  TemporaryOutput temporary(output, kOutputKind);
  PeChecksum checksum;
  auto put = [&](std::span<const std::uint8_t> bytes) {
    checksum.Add(bytes);
    temporary.Write(bytes);
  };
  std::vector<std::uint8_t> block(1 << 20);
  for (const PePiece& piece : out.pieces) {
    if (piece.source >= 0) {
      std::size_t source = static_cast<std::size_t>(piece.source);
      InputFile& input = payload.inputs[source];
      std::uint64_t left = piece.size;
      while (left > 0) {
        std::size_t got = input.Read(block.data(), std::min<std::uint64_t>(left, block.size()));
        if (got == 0) Raise<EToolError>(input.Name() + ": changed while being read");
        std::span<const std::uint8_t> bytes(block.data(), got);
        integrity.Add(payload.source_rows[source], bytes);
        put(bytes);
        left -= got;
        written += got;
        progress.Step(std::string("writing ") + PayloadTable[payload.source_rows[source]].file_name,
                      written);
      }
      input.ExpectEnd();
      continue;
    }
    if (piece.bytes.data() == payload.installer.data()) {
      integrity.Add(InstallerRow(), piece.bytes);
    } else if (piece.bytes.data() == payload.record.data()) {
      IntegrityRecordBytes record = integrity.Record();
      std::copy(record.begin(), record.end(), payload.record.begin());
    }
    put(piece.bytes);
    written += piece.bytes.size();
  }
  std::uint8_t field[4];
  WriteLittleEndian32(field, checksum.Finish());
  temporary.WriteAt(out.checksum_offset, field);
  progress.Step("finishing " + Shown(output.filename()), written);
  temporary.Commit();
}

}  // namespace

void BuildSetup(const SetupOptions& options) {
  fs::path stub_path = options.stub ? *options.stub : ToolFolder() / StubFileName;
  PayloadFiles payload = FindPayloadFiles(options.payload);
  RefuseOutputAmongInputs(options, stub_path, payload);
  std::error_code error;
  if (!options.stub && !fs::exists(fs::symlink_status(stub_path, error))) {
    FailIo(stub_path, "not found (use --stub FILE)");
  }

  std::vector<std::uint8_t> stub = OpenInput(stub_path).ReadAll(kMaxImageSize);
  PeImage image = WithContext(Shown(stub_path) + ": cannot be used as the stub",
                              [&] { return ReadPeImage(stub); });
  RefuseTooLarge(stub.size(), payload);

  // The resources: the stub's own, the payload rows, the icon and the version texts. They point
  // into `storage` (never moved), the stub and the icon file, or name one of the payload files.
  std::deque<std::vector<std::uint8_t>> storage;
  std::vector<Resource> resources = KeptResources(image, !options.version.empty());
  PayloadSources sources;
  IntegrityBuilder integrity(payload.paths);
  std::uint64_t payload_bytes = 0;
  for (std::size_t row = 0; row < PayloadTable.size(); ++row) {
    const fs::path& path = payload.paths[row];
    InputFile input = OpenInput(path);
    Resource resource;
    resource.type = ResourceKey::Name(PayloadResourceType);
    resource.name = ResourceKey::UpperName(PayloadTable[row].resource_name);
    if (row == InstallerRow()) {
      // The second stage is checked before it is stored: it is read once, into memory.
      bool compress = payload.compress_row == row;
      Progress progress("mksetup", !options.quiet, 0);
      progress.Step((compress ? "compressing " : "reading and checking ") + Shown(path.filename()) +
                        " (" + std::to_string(input.Size() >> 20) + " MiB)",
                    0);
      resource.data = storage.emplace_back(compress ? Compressed(input, path, options.verbose)
                                                    : input.ReadAll(kMaxImageSize));
      progress.Step("checking " + Shown(path.filename()), 0);
      integrity.SetInstaller(RefuseUnstartable(path, resource.data, true));
      sources.installer = resource.data;
    } else {
      resource.source = static_cast<int>(sources.inputs.size());
      resource.source_size = input.Size();
      sources.inputs.push_back(std::move(input));
      sources.source_rows.push_back(row);
    }
    payload_bytes += resource.Size();
    resources.push_back(resource);
  }
  // Now with the second stage as it is stored: the stub and the rows alone must fit.
  if (stub.size() + payload_bytes > kMaxImageSize) RefuseSize(stub.size() + payload_bytes);
  // The integrity record: filled in by WriteSetup once the rows have been hashed.
  std::vector<std::uint8_t>& record = storage.emplace_back(IntegrityRecordSize, 0);
  sources.record = record;
  resources.push_back(
      {ResourceKey::Id(IntegrityRecordType), ResourceKey::Name(IntegrityRecordName), 0, 0, record});
  std::vector<std::uint8_t> icon_file;
  if (options.icon) {
    icon_file = OpenInput(*options.icon).ReadAll(kMaxImageSize);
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
  WriteSetup(options.output, out, sources, integrity, options.quiet);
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
