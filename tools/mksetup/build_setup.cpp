#include "tools/mksetup/build_setup.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "packer/lzh_pack.h"
#include "pe/icon_group.h"
#include "pe/pe_image.h"
#include "pe/version_resource.h"
#include "platform/little_endian.h"
#include "setup/record_digest.h"
#include "setup/setup_layout.h"
#include "setup_reader/memory_expansion.h"
#include "tool_support/files.h"
#include "tool_support/progress.h"
#include "tool_support/shell_command.h"
#include "tool_support/temporary_output.h"
#include "tool_support/tool_main.h"
#include "tools/mksetup/integrity_builder.h"
#include "tools/mksetup/payload_folder.h"
#include "tools/mksetup/setup_file.h"

namespace fs = std::filesystem;

namespace {

// A 32-bit process maps the whole program, in one piece of its 2 GiB of address space, beside
// the system's DLLs. Measured under Wine: a setup of 1016 MiB still starts, one of 1020 MiB does
// not ("Not enough memory"); the limit keeps some room for other address-space layouts.
constexpr std::uint64_t kMaxImageSize = std::uint64_t{1000} << 20;

// Files go into the setup, and come back from it for the second stage's check, in blocks.
constexpr std::size_t kBlockSize = 1 << 20;

// A program: readable and executable for all, writable for the owner, as the umask allows. The
// temporary file has a fixed name: two runs on one OUTPUT at the same time are not supported. An
// interrupted run (SIGINT, SIGTERM; Ctrl-C in mksetup.exe) leaves it behind no more than a failed
// one.
constexpr TemporaryOutputKind kOutputKind{
    .fixed_suffix = ".mksetup", .permissions = 0755, .durable = false, .removed_on_signal = true};

// The copy of Brannock.exe that the signing command signs before it is compressed: beside OUTPUT
// as ".OUTPUT.Brannock.exe" (a signing tool may go by the ending), never committed.
constexpr TemporaryOutputKind kSigningCopyKind{
    .fixed_suffix = ".exe", .permissions = 0600, .durable = false, .removed_on_signal = true};

std::string Figure(std::uint64_t bytes) {
  return std::to_string(bytes) + " bytes";
}

std::string LimitText() {
  return std::to_string(kMaxImageSize) + " bytes (" + std::to_string(kMaxImageSize >> 20) + " MiB)";
}

// The stub, the icon or a stored payload file: a plain file (a pipe or device would block or
// never end), and none past the size limit. A payload file is not held in memory: it goes from
// the file into the output in blocks (a 32-bit mksetup.exe could not hold or map a payload near
// the limit).
InputFile OpenInput(const fs::path& path) {
  InputFile input(path, InputFile::Kind::kPlainFile);
  if (input.Size() > kMaxImageSize) {
    Fail(path, "too large: it has " + Figure(input.Size()) + ", and a setup can hold at most " +
                   LimitText() + ": give a smaller file");
  }
  return input;
}

// Brannock.exe, which is stored compressed: its own size counts only against what the format
// can hold.
InputFile OpenProgram(const fs::path& path) {
  InputFile input(path, InputFile::Kind::kPlainFile);
  if (input.Size() > static_cast<std::uint64_t>(MaxPackSize)) {
    Fail(path, "too large to compress: it has " + Figure(input.Size()) +
                   ", and the compressed format holds at most " + Figure(MaxPackSize) +
                   ": make it smaller, or let it fetch some of its data");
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

// "the setup would be at least N bytes, and a setup is limited to ...": the refusal of a payload
// past the size limit, with what to do about it. `compressed`: how the compressed second stage
// came to its size, when it counts.
[[noreturn]] void RefuseSize(std::uint64_t at_least, const std::string& compressed = {}) {
  Raise<EToolError>("the payload is too large: the setup would be at least " +
                    std::to_string(at_least) + " bytes" + compressed +
                    ", and a setup is limited to " + LimitText() + ": make the payload at least " +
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

// Reads Brannock.exe's first bytes from `input` and checks them: a file that is no 32-bit Windows
// program is refused before it is signed or compressed. The rest is read on from there.
std::vector<std::uint8_t> ReadProgramHead(InputFile& input, const fs::path& shown_as) {
  std::vector<std::uint8_t> head(std::min<std::uint64_t>(input.Size(), kProgramHeadSize));
  if (input.ReadFull(head.data(), head.size()) != head.size()) {
    Fail(shown_as, "changed while being read");
  }
  if (std::string why = ProgramProblem(head); !why.empty()) {
    Fail(shown_as, "not a 32-bit Windows program: " + why);
  }
  return head;
}

// --- signing ------------------------------------------------------------------------------------

// Runs the author's signing command on `file`; `what` names it in messages.
void Sign(const std::string& command, const fs::path& file, const std::string& what,
          Progress& progress, bool verbose) {
  progress.Clear();
  if (verbose) progress.Note("mksetup: signing " + what + ": " + command);
  std::string failure = RunOnFile(command, file);
  if (!failure.empty()) {
    Raise<EIoError>("signing " + what + " failed: the command " + failure +
                    "; nothing was written");
  }
}

// Brannock.exe signed by the author's command: a copy of it beside OUTPUT, signed there, is what
// gets compressed. The author's own file is not changed.
class SignedProgram {
 public:
  SignedProgram(const SetupOptions& options, const fs::path& program, Progress& progress)
      : copy_(fs::path(options.output) += ".Brannock", kSigningCopyKind) {
    InputFile input = OpenProgram(program);
    std::vector<std::uint8_t> head = ReadProgramHead(input, program);
    copy_.Write(head);
    std::string step = "copying " + Shown(program.filename()) + " to sign it";
    progress.SetTotal(input.Size());
    std::vector<std::uint8_t> block(kBlockSize);
    std::uint64_t done = head.size();
    while (std::size_t got = input.Read(block.data(), block.size())) {
      copy_.Write(std::span(block.data(), got));
      done += got;
      progress.Step(step, done);
    }
    input.ExpectEnd();
    copy_.HandOver();
    Sign(*options.sign_command, copy_.Path(), Shown(program.filename()), progress, options.verbose);
  }

  const fs::path& Path() const { return copy_.Path(); }

 private:
  TemporaryOutput copy_;
};

// Whether the program at `path` carries a certificate table (an Authenticode signature), as the
// PE reader finds it: only the headers and the resource tree are read.
bool CarriesSignature(const fs::path& path) {
  return ReadPeImage(SetupFile(path)).signed_;
}

// --- the plan: the program's resources ----------------------------------------------------------

// What the writer needs of the payload rows: the files that rows are copied from (resource
// source n is inputs[n], row source_rows[n]), the second stage's program to compress (when it is
// given as Brannock.exe; its source's size is found while it is written), and the record's bytes,
// filled in once every row has been hashed.
struct PayloadSources {
  std::vector<InputFile> inputs;
  std::vector<std::size_t> source_rows;
  int installer_source = -1;
  std::vector<std::uint8_t> program_head;  // Brannock.exe's first bytes, already read
  std::span<std::uint8_t> record;
};

// The stub's bytes and the program read from them.
struct Stub {
  fs::path path;
  std::vector<std::uint8_t> bytes;
  PeImage image;
};

Stub ReadStub(const SetupOptions& options) {
  Stub stub;
  stub.path = options.stub ? *options.stub : ToolFolder() / StubFileName;
  std::error_code error;
  if (!options.stub && !fs::exists(fs::symlink_status(stub.path, error))) {
    FailIo(stub.path, "not found (use --stub FILE)");
  }
  stub.bytes = OpenInput(stub.path).ReadAll(kMaxImageSize);
  stub.image = WithContext(Shown(stub.path) + ": cannot be used as the stub",
                           [&] { return ReadPeImage(stub.bytes); });
  return stub;
}

// The payload rows as resources: every row a file copied into the setup, Brannock.exe a file
// compressed into it (its stored size 0 until it is known).
std::vector<Resource> PayloadResources(const PayloadFiles& payload,
                                       const std::optional<fs::path>& signed_program,
                                       PayloadSources& sources) {
  std::vector<Resource> resources;
  for (std::size_t row = 0; row < PayloadTable.size(); ++row) {
    const fs::path& path = payload.paths[row];
    Resource resource;
    resource.type = ResourceKey::Name(PayloadResourceType);
    resource.name = ResourceKey::UpperName(PayloadTable[row].resource_name);
    resource.source = static_cast<int>(sources.source_rows.size());
    if (payload.compress_row == row) {
      sources.inputs.push_back(OpenProgram(signed_program.value_or(path)));
      sources.program_head = ReadProgramHead(sources.inputs.back(), path);
    } else {
      sources.inputs.push_back(OpenInput(path));
      resource.source_size = sources.inputs.back().Size();
    }
    if (row == InstallerRow()) sources.installer_source = resource.source;
    sources.source_rows.push_back(row);
    resources.push_back(resource);
  }
  return resources;
}

// The resources beside the rows: the integrity record (its bytes filled in while writing), the
// icon and the version texts. They point into `storage` (never moved) and `icon_file`.
void AddOtherResources(const SetupOptions& options, std::vector<Resource>& resources,
                       std::deque<std::vector<std::uint8_t>>& storage,
                       std::vector<std::uint8_t>& icon_file, PayloadSources& sources) {
  std::vector<std::uint8_t>& record = storage.emplace_back(IntegrityRecordSize, 0);
  sources.record = record;
  resources.push_back(
      {ResourceKey::Id(IntegrityRecordType), ResourceKey::Name(IntegrityRecordName), 0, 0, record});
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
}

// --- writing ------------------------------------------------------------------------------------

// The setup's temporary file and its PE checksum. Bytes go in file order, or at an offset for a
// piece known only later (written as zeros meanwhile); the checksum takes every byte once, as it
// finally stands, whatever the order.
class SetupWriter {
 public:
  explicit SetupWriter(const fs::path& output) : file_(output, kOutputKind) {}

  std::uint64_t Position() const { return position_; }
  void Put(std::span<const std::uint8_t> bytes) {
    checksum_.AddAt(position_, bytes);
    file_.Write(bytes);
    position_ += bytes.size();
  }
  // `size` bytes left for PutAt.
  void Reserve(std::uint64_t size) {
    std::vector<std::uint8_t> zeros(static_cast<std::size_t>(size), 0);
    file_.Write(zeros);
    position_ += size;
  }
  void PutAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    checksum_.AddAt(offset, bytes);
    file_.WriteAt(offset, bytes);
  }
  std::size_t ReadAt(std::uint64_t offset, std::uint8_t* buffer, std::size_t count) {
    return file_.ReadAt(offset, buffer, count);
  }
  // The checksum into its field (which every piece gave as zeros).
  void PutChecksum(std::uint32_t field_offset) {
    std::uint8_t field[4];
    WriteLittleEndian32(field, checksum_.Finish(position_));
    file_.WriteAt(field_offset, field);
  }
  TemporaryOutput& File() { return file_; }

 private:
  TemporaryOutput file_;
  PeChecksum checksum_;
  std::uint64_t position_ = 0;
};

// Brannock.exe's bytes for the packer: checked to be all there, hashed on the way (what the
// expansion must give back) and counted on the progress line.
class ProgramInput : public PackInput {
 public:
  ProgramInput(InputFile& file, std::span<const std::uint8_t> head, Progress& progress,
               std::string step)
      : file_(file), head_(head), progress_(progress), step_(std::move(step)) {}

  std::size_t Read(std::uint8_t* buffer, std::size_t count) override {
    std::size_t got = 0;
    if (done_ < head_.size()) {
      got = std::min<std::size_t>(count, head_.size() - done_);
      std::copy_n(head_.data() + done_, got, buffer);
    } else {
      got = file_.Read(buffer, count);
    }
    if (got == 0 && done_ < file_.Size()) {
      Raise<EToolError>(file_.Name() + ": changed while being read");
    }
    hash_.Update(buffer, got);
    done_ += got;
    progress_.Step(step_, done_);
    return got;
  }
  bool Digest(RecordDigest& digest) { return hash_.Finish(digest); }

 private:
  InputFile& file_;
  std::span<const std::uint8_t> head_;
  Progress& progress_;
  std::string step_;
  RecordHash hash_;
  std::uint64_t done_ = 0;
};

// The compressed bytes into the setup, hashed as the row they are. Past `room` (the setup would
// be too large) they are only counted, for the refusal's figures.
class RowOutput : public PackOutput {
 public:
  RowOutput(SetupWriter& writer, IntegrityBuilder& integrity, std::uint64_t room)
      : writer_(writer), integrity_(integrity), room_(room) {}

  void Write(const std::uint8_t* data, std::size_t count) override {
    if (size_ + count <= room_) {
      std::span<const std::uint8_t> bytes(data, count);
      integrity_.Add(InstallerRow(), bytes);
      writer_.Put(bytes);
    }
    size_ += count;
  }
  std::uint64_t Size() const { return size_; }

 private:
  SetupWriter& writer_;
  IntegrityBuilder& integrity_;
  std::uint64_t room_;
  std::uint64_t size_ = 0;
};

// Everything the writing steps share.
struct BuildState {
  const SetupOptions& options;
  const PayloadFiles& payload;
  const Stub& stub;
  std::vector<Resource>& resources;
  PayloadSources& sources;
  IntegrityBuilder& integrity;
  SetupWriter& writer;
  Progress& progress;
  std::uint64_t stored_total = 0;   // the rows' bytes as given, Brannock.exe's aside
  std::uint64_t stored_done = 0;    // of them, written (for the progress line)
  std::uint64_t payload_bytes = 0;  // the rows as stored
};

// Copies source piece `piece` from its file into the setup, hashed as its row.
void CopyRow(BuildState& state, const PePiece& piece) {
  std::size_t source = static_cast<std::size_t>(piece.source);
  std::size_t row = state.sources.source_rows[source];
  InputFile& input = state.sources.inputs[source];
  std::string step = std::string("writing ") + PayloadTable[row].file_name;
  state.progress.SetTotal(state.stored_total);
  std::vector<std::uint8_t> block(kBlockSize);
  std::uint64_t left = piece.size;
  while (left > 0) {
    std::size_t got = input.Read(block.data(), std::min<std::uint64_t>(left, block.size()));
    if (got == 0) Raise<EToolError>(input.Name() + ": changed while being read");
    std::span<const std::uint8_t> bytes(block.data(), got);
    state.integrity.Add(row, bytes);
    state.writer.Put(bytes);
    left -= got;
    state.stored_done += got;
    state.progress.Step(step, state.stored_done);
  }
  input.ExpectEnd();
}

// Compresses Brannock.exe into the setup at the writer's position, as lzhpack --best does; returns
// the compressed size. A setup that would be too large is refused with the exact figures once the
// compression is done. Sets `program_digest` to the program's own digest.
std::uint64_t CompressRow(BuildState& state, RecordDigest& program_digest) {
  std::size_t source = static_cast<std::size_t>(state.sources.installer_source);
  InputFile& input = state.sources.inputs[source];
  const fs::path& path = state.payload.paths[InstallerRow()];
  state.progress.SetTotal(input.Size());
  ProgramInput program(input, state.sources.program_head, state.progress,
                       "compressing " + Shown(path.filename()));
  std::uint64_t room =
      kMaxImageSize - std::min(kMaxImageSize, state.stub.bytes.size() + state.stored_total);
  RowOutput row(state.writer, state.integrity, room);
  WithContext(Shown(path), [&] {
    LZHPack(static_cast<std::int64_t>(input.Size()), program, row, PackMode::Best);
  });
  input.ExpectEnd();
  if (!program.Digest(program_digest)) {
    Fail(path, std::string("cannot be hashed (") + RecordDigestName + ")");
  }
  if (state.options.verbose) {
    state.progress.Note("mksetup: " + Shown(path) + " compressed: " + std::to_string(input.Size()) +
                        " -> " + std::to_string(row.Size()) + " bytes");
  }
  std::uint64_t total = state.stub.bytes.size() + state.stored_total + row.Size();
  if (row.Size() > room) {
    RefuseSize(total, " (" + Shown(path.filename()) + " of " + Figure(input.Size()) +
                          " compressed to " + Figure(row.Size()) + ")");
  }
  return row.Size();
}

// The second stage as the launcher will see it, read back from the setup: a setup whose second
// stage would not expand in full, or would not start, is refused now rather than on a user's
// machine, where it would end quietly having started nothing.
Expansion CheckStoredSecondStage(BuildState& state, std::uint64_t offset, std::uint64_t size) {
  const fs::path& path = state.payload.paths[InstallerRow()];
  std::string step = "checking " + Shown(path.filename());
  state.progress.SetTotal(size);
  std::vector<std::uint8_t> block(kBlockSize);
  std::uint64_t done = 0;
  Expansion expanded = ExpandChunks([&]() -> std::span<const std::uint8_t> {
    std::size_t got = state.writer.ReadAt(
        offset + done, block.data(),
        static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - done)));
    done += got;
    state.progress.Step(step, done);
    return {block.data(), got};
  });
  if (!expanded.problem.empty()) Fail(path, expanded.problem);
  if (std::string why = ProgramProblem(expanded.head); !why.empty()) {
    Fail(path, "expands to something that is not a 32-bit Windows program: " + why);
  }
  return expanded;
}

// The second stage into the setup at the writer's position: Brannock.exe compressed, or
// Brannock.ex_ copied as `piece`; then expanded back from the setup, checked and recorded.
// Returns its size as stored.
std::uint64_t StoreSecondStage(BuildState& state, const PePiece& piece) {
  bool compress = state.payload.compress_row.has_value();
  std::uint64_t offset = state.writer.Position();
  RecordDigest program_digest{};
  std::uint64_t size = piece.size;
  if (compress) {
    size = CompressRow(state, program_digest);
  } else {
    CopyRow(state, piece);
  }
  Expansion expanded = CheckStoredSecondStage(state, offset, size);
  const InputFile& input = state.sources.inputs[static_cast<std::size_t>(piece.source)];
  if (compress && (expanded.size != input.Size() || expanded.digest != program_digest)) {
    Raise<EToolError>("internal error: " + Shown(state.payload.paths[InstallerRow()]) +
                      " does not expand to what was compressed");
  }
  state.integrity.SetInstaller(expanded);
  return size;
}

// The program's layout for the resources as they stand, the largest image allowed `limit`.
PeOutput Layout(const BuildState& state, std::uint64_t limit) {
  return WithContext(Shown(state.options.output),
                     [&] { return WritePeImage(state.stub.image, state.resources, limit); });
}

// The pieces before the second stage's row, written as `planned` had them: the final layout's
// (the headers, the resource tree) in the room left for them. They must be where they were.
void FillRoom(BuildState& state, const PeOutput& planned, const PeOutput& out, std::size_t count) {
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (out.pieces[i].source != planned.pieces[i].source ||
        out.pieces[i].size != planned.pieces[i].size) {
      Raise<EToolError>("internal error: the layout moved the rows");
    }
    if (out.pieces[i].source < 0) state.writer.PutAt(offset, out.pieces[i].bytes);
    offset += out.pieces[i].size;
  }
}

// The pieces from `first` on, in order: rows copied, the record filled in when it is reached.
void WritePieces(BuildState& state, const PeOutput& out, std::size_t first) {
  for (std::size_t i = first; i < out.pieces.size(); ++i) {
    const PePiece& piece = out.pieces[i];
    if (piece.source >= 0) {
      CopyRow(state, piece);
      continue;
    }
    if (piece.bytes.data() == state.sources.record.data()) {
      IntegrityRecordBytes record = state.integrity.Record();
      std::copy(record.begin(), record.end(), state.sources.record.begin());
    }
    state.writer.Put(piece.bytes);
  }
}

// Writes the rebuilt program in one pass over the payload files. Each file goes through a block
// buffer into the output, the checksum and the row's digest; the record, which follows the rows,
// is filled in from the digests when the writer reaches it. Brannock.exe is compressed straight
// into its place: the headers and the resource tree, which hold its size, are written afterwards
// into the room left for them (their size does not depend on it). Returns the program's layout.
PeOutput WriteSetup(BuildState& state) {
  bool compress = state.payload.compress_row.has_value();
  const int installer = state.sources.installer_source;
  // Planned with Brannock.exe's compressed size as 0: its stored size is counted against the limit
  // once it is known, the whole program's address space with the final layout.
  PeOutput planned = Layout(state, compress ? std::uint64_t{MaxPackSize} : kMaxImageSize);
  // The payload rows are files of the caller's: the checksum cannot have been computed before.
  if (planned.checksum_done) Raise<EToolError>("internal error: the checksum was made too early");

  std::size_t at = 0;  // the second stage's piece
  for (; planned.pieces[at].source != installer; ++at) {
    const PePiece& piece = planned.pieces[at];
    if (piece.source >= 0) {
      CopyRow(state, piece);
    } else if (compress) {
      state.writer.Reserve(piece.size);
    } else {
      state.writer.Put(piece.bytes);
    }
  }
  std::uint64_t stored = StoreSecondStage(state, planned.pieces[at]);
  state.payload_bytes = state.stored_total + (compress ? stored : 0);
  for (Resource& resource : state.resources) {
    if (resource.source == installer) resource.source_size = stored;
  }
  PeOutput out = compress ? Layout(state, kMaxImageSize) : std::move(planned);
  if (compress) FillRoom(state, planned, out, at);
  WritePieces(state, out, at + 1);
  if (state.writer.Position() != out.size) {
    Raise<EToolError>("internal error: the setup's size is not its layout's");
  }
  state.writer.PutChecksum(out.checksum_offset);
  return out;
}

// Signs the written setup with the author's command and checks it as -t does; only then is it
// put in OUTPUT's place.
void SignAndCheck(BuildState& state) {
  TemporaryOutput& file = state.writer.File();
  const fs::path& output = state.options.output;
  file.HandOver();
  Sign(*state.options.sign_command, file.Path(), Shown(output.filename()), state.progress,
       state.options.verbose);
  int status = 1;
  try {
    status = state.options.check(file.Path());
  } catch (const EIoError&) {
    throw;
  } catch (const Exception& error) {
    // A file that is no longer a setup, or cut or grown, is one problem line, as -t gives it.
    std::fprintf(stderr, "mksetup: %s\n", error.Message().c_str());
  }
  if (status != 0) {
    Raise<EToolError>(Shown(output) + ": the signed setup does not check out (above); " +
                      "nothing was written");
  }
  if (!CarriesSignature(file.Path())) {
    Raise<EToolError>(Shown(output) + ": the signing command left it without a signature; " +
                      "nothing was written");
  }
}

}  // namespace

void BuildSetup(const SetupOptions& options) {
  Stub stub = ReadStub(options);
  PayloadFiles payload = FindPayloadFiles(options.payload);
  RefuseOutputAmongInputs(options, stub.path, payload);
  RefuseTooLarge(stub.bytes.size(), payload);
  Progress progress("mksetup", !options.quiet, 0);

  std::optional<SignedProgram> signed_program;
  if (options.sign_command && payload.compress_row) {
    signed_program.emplace(options, payload.paths[*payload.compress_row], progress);
  }
  PayloadSources sources;
  std::vector<Resource> resources = PayloadResources(
      payload, signed_program ? std::optional<fs::path>(signed_program->Path()) : std::nullopt,
      sources);
  std::vector<Resource> kept = KeptResources(stub.image, !options.version.empty());
  resources.insert(resources.end(), kept.begin(), kept.end());
  std::deque<std::vector<std::uint8_t>> storage;
  std::vector<std::uint8_t> icon_file;
  AddOtherResources(options, resources, storage, icon_file, sources);

  IntegrityBuilder integrity(payload.paths);
  SetupWriter writer(options.output);
  if (stub.image.signed_) {
    progress.Note("mksetup: warning: " + Shown(stub.path) +
                  " carries an Authenticode signature, which cannot survive the edit; it was "
                  "removed: sign " +
                  Shown(options.output) + " now");
  }
  BuildState state{options, payload, stub, resources, sources, integrity, writer, progress};
  for (std::size_t source = 0; source < sources.inputs.size(); ++source) {
    if (sources.source_rows[source] != payload.compress_row) {
      state.stored_total += sources.inputs[source].Size();
    }
  }
  PeOutput out = WriteSetup(state);
  progress.SetTotal(0);
  progress.Step("finishing " + Shown(options.output.filename()), 0);
  if (options.sign_command) SignAndCheck(state);
  writer.File().Commit();
  progress.Clear();
  // After the build, so that a failure stays one line.
  for (const std::string& warning : payload.warnings) {
    std::fprintf(stderr, "mksetup: %s\n", warning.c_str());
  }
  if (options.verbose) {
    std::fprintf(stderr, "mksetup: %s: %llu bytes (stub %zu + payload %llu), image %u bytes\n",
                 Shown(options.output).c_str(), static_cast<unsigned long long>(out.size),
                 stub.bytes.size(), static_cast<unsigned long long>(state.payload_bytes),
                 out.size_of_image);
  }
}
