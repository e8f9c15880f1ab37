// mksetup [options] PAYLOAD_DIR OUTPUT.exe: builds a setup program from the payload-free stub
// (BrannockStub.exe) and an author's seven payload files, without a compiler.
//
// The files go into a copy of the stub as resources of type FILE named TEST1..TEST7, language
// neutral, exactly as the launcher looks them up; every other resource of the stub is kept byte
// for byte, and the program's headers are brought in line (see pe_image.h). The same inputs give
// the same bytes: nothing of the time, the folders or chance goes into OUTPUT.
//
// OUTPUT is written to a temporary file beside it and renamed over it only when complete: after a
// failure OUTPUT is as it was. Success: exit 0 (a warning on stderr when the stub's signature had
// to be removed). Failure: one line on stderr, exit 1. Wrong usage: exit 2.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
//
#include <shellapi.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "packer/lzh_pack.h"
#include "setup/setup_layout.h"
#include "tools/integrity_builder.h"
#include "tools/pe_image.h"
#include "tools/tool_errors.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage = "usage: mksetup [options] PAYLOAD_DIR OUTPUT.exe\n";
constexpr const char* kStubName = "BrannockStub.exe";
constexpr const char* kUncompressedInstaller = "Brannock.exe";

// A 32-bit process maps the whole program, in one piece of its 2 GiB of address space, beside
// the system's DLLs. Measured under Wine: a setup of 1016 MiB still starts, one of 1020 MiB does
// not ("Not enough memory"); the limit keeps some room for other address-space layouts.
constexpr std::uint64_t kMaxImageSize = std::uint64_t{1000} << 20;

// The version keys an author may set, in the order in which they are stored.
constexpr const char* kVersionKeys[] = {"FileDescription", "ProductName",    "CompanyName",
                                        "FileVersion",     "ProductVersion", "LegalCopyright"};

void PrintHelp() {
  std::fputs(kUsage, stdout);
  std::fputs(
      "Builds a setup program: a copy of the stub with the seven payload files of PAYLOAD_DIR\n"
      "(Quernholt.ex_, Vormaplex.ex_, Quernholt.Zeph_, Tennamil.txt, Orbisk.txt, Brannock.ex_,\n"
      "Brannock.lst) as its resources. Without Brannock.ex_, Brannock.exe is compressed for it.\n"
      "  --stub FILE              the stub (default: BrannockStub.exe beside mksetup)\n"
      "  --icon FILE.ico          the program's icon\n"
      "  --version-info KEY=VALUE version text (repeatable): FileDescription, ProductName,\n"
      "                           CompanyName, FileVersion, ProductVersion, LegalCopyright;\n"
      "                           FileVersion and ProductVersion also set the numbers (1.2.3.4)\n"
      "  -v                       say what was done, on stderr\n"
      "  --help, --version\n"
      "OUTPUT is replaced only once it is complete. Sign it after building it: a signed stub\n"
      "loses its signature here (with a warning).\n"
      "Exit status: 0 success, 1 failure (message on stderr), 2 wrong usage.\n",
      stdout);
}

BRANNOCK_EXCEPTION_CLASS(EToolError, Exception);

// A path for messages, in UTF-8.
std::string Shown(const fs::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

[[noreturn]] void Fail(const fs::path& path, const std::string& what) {
  Raise<EToolError>(Shown(path) + ": " + what);
}

#ifdef _WIN32
std::string WindowsError() {
  return "Windows error " + std::to_string(GetLastError());
}
#else
std::string ErrnoText() {
  return std::strerror(errno);
}
#endif

// --- files ---------------------------------------------------------------------------------------

// An open file of the system (a Windows handle or a POSIX descriptor), closed by its owner's
// end at the latest.
#ifdef _WIN32
using FileHandle = HANDLE;
inline const FileHandle kNoFile = INVALID_HANDLE_VALUE;
#else
using FileHandle = int;
inline constexpr FileHandle kNoFile = -1;
#endif

class NativeFile {
 public:
  NativeFile() = default;
  ~NativeFile() { Close(); }
  NativeFile(const NativeFile&) = delete;
  NativeFile& operator=(const NativeFile&) = delete;

  void Reset(FileHandle handle) {
    Close();
    handle_ = handle;
  }
  FileHandle Get() const { return handle_; }
  bool IsOpen() const { return handle_ != kNoFile; }
  // False when closing failed (the last writes may be lost).
  bool Close() {
    if (!IsOpen()) return true;
#ifdef _WIN32
    bool closed = CloseHandle(handle_);
#else
    bool closed = close(handle_) == 0;
#endif
    handle_ = kNoFile;
    return closed;
  }

 private:
  FileHandle handle_ = kNoFile;
};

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
    if (!file_.IsOpen()) Fail(path, "cannot open: " + WindowsError());
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file_.Get(), &size)) Fail(path, "cannot read: " + WindowsError());
    size_ = static_cast<std::uint64_t>(size.QuadPart);
#else
    file_.Reset(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file_.IsOpen()) Fail(path, "cannot open: " + ErrnoText());
    struct stat info;
    if (fstat(file_.Get(), &info) != 0) Fail(path, "cannot read: " + ErrnoText());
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
#ifdef _WIN32
    DWORD got = 0;
    if (!ReadFile(file_.Get(), buffer, static_cast<DWORD>(std::min<std::size_t>(count, 1 << 30)),
                  &got, nullptr)) {
      Fail(path_, "cannot read: " + WindowsError());
    }
    return got;
#else
    for (;;) {
      ssize_t got = read(file_.Get(), buffer, count);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) Fail(path_, "cannot read: " + ErrnoText());
    }
#endif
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

 private:
  fs::path path_;
  NativeFile file_;
  std::uint64_t size_ = 0;
};

bool SameFile(const fs::path& a, const fs::path& b) {
  std::error_code error;
  if (fs::equivalent(a, b, error)) return true;
  return fs::weakly_canonical(a, error) == fs::weakly_canonical(b, error) && !error;
}

// The temporary file ".NAME.mksetup" beside OUTPUT, removed unless Commit put it in OUTPUT's
// place. Its name is fixed: two runs on one OUTPUT at the same time are not supported.
class TemporaryOutput {
 public:
  explicit TemporaryOutput(const fs::path& target) : target_(target) {
    std::error_code error;
    if (fs::is_directory(target, error)) Fail(target, "is a folder");
    path_ = target;
    path_.replace_filename(fs::path(u8".") += target.filename() += u8".mksetup");
#ifdef _WIN32
    file_.Reset(CreateFileW(path_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file_.IsOpen()) {
      Fail(target, "cannot create " + Shown(path_.filename()) + ": " + WindowsError());
    }
#else
    // Made afresh: a leftover of an interrupted run, or a link put there, is removed, not
    // followed.
    unlink(path_.c_str());
    file_.Reset(open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file_.IsOpen())
      Fail(target, "cannot create " + Shown(path_.filename()) + ": " + ErrnoText());
#endif
  }
  ~TemporaryOutput() {
    file_.Close();  // before the removal, which Windows refuses for an open file
    if (!committed_) {
      std::error_code error;
      fs::remove(path_, error);
    }
  }
  TemporaryOutput(const TemporaryOutput&) = delete;
  TemporaryOutput& operator=(const TemporaryOutput&) = delete;

  void Write(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
#ifdef _WIN32
      DWORD put = 0;
      DWORD count = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 30));
      if (!WriteFile(file_.Get(), bytes.data(), count, &put, nullptr) || put == 0) {
        Fail(target_, "cannot write: " + WindowsError());
      }
#else
      ssize_t put = write(file_.Get(), bytes.data(), bytes.size());
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) Fail(target_, "cannot write: " + (put < 0 ? ErrnoText() : "disk full"));
#endif
      bytes = bytes.subspan(static_cast<std::size_t>(put));
    }
  }

  // Overwrites bytes already written, at `offset` (the checksum, known only at the end).
  void WriteAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
#ifdef _WIN32
    LARGE_INTEGER to, end;
    to.QuadPart = static_cast<LONGLONG>(offset);
    DWORD put = 0;
    HANDLE file = file_.Get();
    if (!SetFilePointerEx(file, {}, &end, FILE_CURRENT) ||
        !SetFilePointerEx(file, to, nullptr, FILE_BEGIN) ||
        !WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr) ||
        put != bytes.size() || !SetFilePointerEx(file, end, nullptr, FILE_BEGIN)) {
      Fail(target_, "cannot write: " + WindowsError());
    }
#else
    if (pwrite(file_.Get(), bytes.data(), bytes.size(), static_cast<off_t>(offset)) !=
        static_cast<ssize_t>(bytes.size())) {
      Fail(target_, "cannot write: " + ErrnoText());
    }
#endif
  }

  void Commit() {
#ifdef _WIN32
    bool flushed = FlushFileBuffers(file_.Get());
    if (!file_.Close() || !flushed) Fail(target_, "cannot write: " + WindowsError());
    if (!MoveFileExW(path_.c_str(), target_.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      Fail(target_, "cannot replace: " + WindowsError());
    }
#else
    // A program: readable and executable for all, writable for the owner, as the umask allows.
    mode_t mask = umask(0);
    umask(mask);
    if (fchmod(file_.Get(), 0755 & ~mask) != 0) {
      Fail(target_, "cannot set permissions: " + ErrnoText());
    }
    if (!file_.Close()) Fail(target_, "cannot write: " + ErrnoText());
    std::error_code error;
    fs::rename(path_, target_, error);
    if (error) Fail(target_, "cannot replace: " + error.message());
#endif
    committed_ = true;
  }

 private:
  fs::path target_;
  fs::path path_;
  NativeFile file_;
  bool committed_ = false;
};

fs::path ToolFolder() {
#ifdef _WIN32
  std::wstring name(32768, L'\0');
  DWORD length = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
  name.resize(length);
  return fs::path(name).parent_path();
#else
  std::error_code error;
  return fs::read_symlink("/proc/self/exe", error).parent_path();
#endif
}

// --- text ----------------------------------------------------------------------------------------

// UTF-8 to UTF-16; raises for bytes that are not UTF-8.
std::u16string Utf16(const std::string& text, const std::string& what) {
  std::u16string out;
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    int extra = c < 0x80             ? 0
                : (c & 0xE0) == 0xC0 ? 1
                : (c & 0xF0) == 0xE0 ? 2
                : (c & 0xF8) == 0xF0 ? 3
                                     : -1;
    if (extra < 0 || i + extra >= text.size()) {
      Raise<EToolError>(what + ": not UTF-8 text");
    }
    char32_t point = extra == 0 ? c : c & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
      unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) Raise<EToolError>(what + ": not UTF-8 text");
      point = point << 6 | (next & 0x3F);
    }
    static constexpr char32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    if (point < kSmallest[extra] || point > 0x10FFFF || (point >= 0xD800 && point < 0xE000)) {
      Raise<EToolError>(what + ": not UTF-8 text");
    }
    if (point >= 0x10000) {
      point -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (point >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (point & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(point));
    }
    i += extra + 1;
  }
  return out;
}

void Append16(std::vector<std::uint8_t>& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void Append32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  Append16(out, value & 0xFFFF);
  Append16(out, value >> 16);
}

std::uint32_t Read32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
         static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

std::uint16_t Read16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

// --- version information -----------------------------------------------------------------------

// A node of the version resource: length, value length, type (1 text, 0 binary), the key as
// UTF-16 with its terminator, the value and the children, each on a 4-byte boundary.
std::vector<std::uint8_t> VersionNode(const std::u16string& key, bool text,
                                      const std::vector<std::uint8_t>& value,
                                      std::uint32_t value_length,
                                      const std::vector<std::vector<std::uint8_t>>& children) {
  std::vector<std::uint8_t> out(6, 0);
  for (char16_t c : key) Append16(out, c);
  Append16(out, 0);
  auto align = [&] {
    while (out.size() % 4) out.push_back(0);
  };
  align();
  out.insert(out.end(), value.begin(), value.end());
  for (const auto& child : children) {
    align();
    out.insert(out.end(), child.begin(), child.end());
  }
  out[0] = static_cast<std::uint8_t>(out.size());
  out[1] = static_cast<std::uint8_t>(out.size() >> 8);
  out[2] = static_cast<std::uint8_t>(value_length);
  out[3] = static_cast<std::uint8_t>(value_length >> 8);
  out[4] = text ? 1 : 0;
  if (out.size() > 0xFFFF) Raise<EToolError>("--version-info: the texts are too long");
  return out;
}

// "1.2.3.4" (one to four numbers up to 65535) as the two words of a fixed version.
std::pair<std::uint32_t, std::uint32_t> VersionNumbers(const std::string& key,
                                                       const std::string& text) {
  std::uint32_t parts[4] = {0, 0, 0, 0};
  std::size_t count = 0, at = 0;
  for (;;) {
    std::size_t end = at;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    bool ok = end > at && end - at <= 5 && count < 4;
    if (ok) {
      std::uint32_t value = static_cast<std::uint32_t>(std::stoul(text.substr(at, end - at)));
      ok = value <= 0xFFFF;
      parts[count++] = value;
    }
    if (!ok || (end < text.size() && text[end] != '.') || (end + 1 == text.size())) {
      Raise<EToolError>("--version-info " + key + "=" + text +
                        ": not a version number such as 1.2.3.4 (each part at most 65535)");
    }
    if (end == text.size()) break;
    at = end + 1;
  }
  return {parts[0] << 16 | parts[1], parts[2] << 16 | parts[3]};
}

std::vector<std::uint8_t> VersionResource(const std::map<std::string, std::string>& values) {
  std::pair<std::uint32_t, std::uint32_t> file{0, 0}, product{0, 0};
  if (values.count("FileVersion")) file = VersionNumbers("FileVersion", values.at("FileVersion"));
  if (values.count("ProductVersion")) {
    product = VersionNumbers("ProductVersion", values.at("ProductVersion"));
  }
  std::vector<std::uint8_t> fixed;
  for (std::uint32_t word :
       {0xFEEF04BDu, 0x00010000u, file.first, file.second, product.first, product.second, 0x3Fu, 0u,
        0x00040004u /* VOS_NT_WINDOWS32 */, 1u /* VFT_APP */, 0u, 0u, 0u}) {
    Append32(fixed, word);
  }
  std::vector<std::vector<std::uint8_t>> strings;
  for (const char* key : kVersionKeys) {
    auto found = values.find(key);
    if (found == values.end()) continue;
    std::u16string text = Utf16(found->second, std::string("--version-info ") + key);
    std::vector<std::uint8_t> value;
    for (char16_t c : text) Append16(value, c);
    Append16(value, 0);
    std::string ascii = key;
    strings.push_back(VersionNode(std::u16string(ascii.begin(), ascii.end()), true, value,
                                  static_cast<std::uint32_t>(text.size() + 1), {}));
  }
  // Language neutral, Unicode (code page 1200 = 0x04B0), as the string table says.
  auto table = VersionNode(u"000004B0", true, {}, 0, strings);
  auto string_info = VersionNode(u"StringFileInfo", true, {}, 0, {table});
  std::vector<std::uint8_t> translation;
  Append16(translation, 0x0000);
  Append16(translation, 0x04B0);
  auto var = VersionNode(u"Translation", false, translation, 4, {});
  auto var_info = VersionNode(u"VarFileInfo", true, {}, 0, {var});
  return VersionNode(u"VS_VERSION_INFO", false, fixed, static_cast<std::uint32_t>(fixed.size()),
                     {string_info, var_info});
}

// --- icons ---------------------------------------------------------------------------------------

constexpr std::uint16_t kIconType = 3, kGroupIconType = 14, kVersionType = 16;

struct IconImages {
  std::vector<std::uint8_t> group;  // the group's entries, nID left to fill
  std::vector<std::span<const std::uint8_t>> images;
};

// An .ico file: a 6-byte header (0, 1, count) and 16-byte entries pointing at the images, each
// a PNG or a BITMAPINFOHEADER-led bitmap.
IconImages ReadIcon(const fs::path& path, std::span<const std::uint8_t> file) {
  auto bad = [&](const std::string& why) -> void { Fail(path, "not a usable .ico file: " + why); };
  if (file.size() < 6 || Read16(file, 0) != 0 || Read16(file, 2) != 1) bad("no icon header");
  std::size_t count = Read16(file, 4);
  if (count == 0) bad("no images");
  if (6 + 16 * count > file.size()) bad("truncated");
  IconImages icon;
  Append16(icon.group, 0);
  Append16(icon.group, 1);
  Append16(icon.group, static_cast<std::uint32_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t entry = 6 + 16 * i;
    std::uint32_t size = Read32(file, entry + 8);
    std::uint32_t offset = Read32(file, entry + 12);
    if (size < 40 || std::uint64_t{offset} + size > file.size()) bad("an image lies outside it");
    std::span<const std::uint8_t> image = file.subspan(offset, size);
    static constexpr std::uint8_t kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (Read32(image, 0) != 40 && !std::equal(std::begin(kPng), std::end(kPng), image.begin())) {
      bad("an image is neither a bitmap nor a PNG");
    }
    icon.group.insert(icon.group.end(), file.begin() + entry, file.begin() + entry + 12);
    Append16(icon.group, 0);  // nID, filled in later
    icon.images.push_back(image);
  }
  return icon;
}

// Puts the icon in place of the program's first icon group (and of that group's images), or adds
// it as group 1 when the stub has none.
void ReplaceIcon(std::vector<Resource>& resources, IconImages& icon,
                 std::deque<std::vector<std::uint8_t>>& storage) {
  ResourceKey group_name = ResourceKey::Id(1);
  std::uint16_t language = 0;
  std::set<std::uint16_t> dropped;
  auto first_group = std::find_if(resources.begin(), resources.end(), [](const Resource& r) {
    return r.type == ResourceKey::Id(kGroupIconType);
  });
  if (first_group != resources.end()) {
    group_name = first_group->name;
    language = first_group->language;
    // Its images go too, unless another group still uses them.
    std::set<std::uint16_t> kept;
    for (const Resource& r : resources) {
      if (!(r.type == ResourceKey::Id(kGroupIconType))) continue;
      bool replaced = r.name == group_name;
      for (std::size_t at = 6; at + 14 <= r.data.size(); at += 14) {
        (replaced ? dropped : kept).insert(Read16(r.data, at + 12));
      }
    }
    for (std::uint16_t id : kept) dropped.erase(id);
    std::erase_if(resources, [&](const Resource& r) {
      return (r.type == ResourceKey::Id(kGroupIconType) && r.name == group_name) ||
             (r.type == ResourceKey::Id(kIconType) && !r.name.is_name && dropped.count(r.name.id));
    });
  }
  std::uint16_t next_id = 1;
  for (const Resource& r : resources) {
    if (r.type == ResourceKey::Id(kIconType) && !r.name.is_name && r.name.id >= next_id) {
      if (r.name.id == 0xFFFF) Raise<EToolError>("--icon: the stub has no free icon number");
      next_id = static_cast<std::uint16_t>(r.name.id + 1);
    }
  }
  if (next_id + icon.images.size() > 0xFFFF) Raise<EToolError>("--icon: too many images");
  for (std::size_t i = 0; i < icon.images.size(); ++i) {
    std::uint16_t id = static_cast<std::uint16_t>(next_id + i);
    icon.group[6 + 14 * i + 12] = static_cast<std::uint8_t>(id);
    icon.group[6 + 14 * i + 13] = static_cast<std::uint8_t>(id >> 8);
    resources.push_back(
        {ResourceKey::Id(kIconType), ResourceKey::Id(id), language, 0, icon.images[i]});
  }
  std::vector<std::uint8_t>& group = storage.emplace_back(icon.group);
  resources.push_back({ResourceKey::Id(kGroupIconType), group_name, language, 0, group});
}

// --- the run -------------------------------------------------------------------------------------

struct Options {
  std::optional<fs::path> stub;
  std::optional<fs::path> icon;
  std::map<std::string, std::string> version;
  bool verbose = false;
  fs::path payload;
  fs::path output;
};

// Upper-case ASCII, as the resource directory stores the payload's names.
std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return text;
}

int Run(const Options& options) {
  fs::path stub_path = options.stub ? *options.stub : ToolFolder() / kStubName;

  // The payload: every file under its name; Brannock.ex_ may come as Brannock.exe.
  std::vector<fs::path> paths;
  std::vector<std::string> missing;
  std::optional<std::size_t> compress_row;
  for (std::size_t row = 0; row < PayloadTable.size(); ++row) {
    fs::path path = options.payload / PayloadTable[row].file_name;
    std::error_code error;
    if (!fs::exists(path, error) &&
        PayloadTable[row].file_name == std::string(InstallerSourceName) &&
        fs::exists(options.payload / kUncompressedInstaller, error)) {
      path = options.payload / kUncompressedInstaller;
      compress_row = row;
    } else if (!fs::exists(path, error)) {
      missing.push_back(PayloadTable[row].file_name);
    }
    paths.push_back(path);
  }
  if (!missing.empty()) {
    std::string list;
    for (const std::string& name : missing) list += (list.empty() ? "" : ", ") + name;
    Fail(options.payload, "lacks " + list + " (a setup needs all seven payload files)");
  }
  if (SameFile(options.output, stub_path))
    Fail(options.output, "is the stub; choose another OUTPUT");
  for (const fs::path& path : paths) {
    if (SameFile(options.output, path))
      Fail(options.output, "is a payload file; choose another OUTPUT");
  }

  std::vector<std::uint8_t> stub = InputFile(stub_path).ReadAll();
  PeImage image;
  try {
    image = ReadPeImage(stub);
  } catch (const EPeError& error) {
    Fail(stub_path, "cannot be used as the stub: " + error.Message());
  }

  // Sizes first: a payload too large for the program is refused before it is read.
  std::uint64_t total = stub.size();
  for (const fs::path& path : paths) {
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

  std::deque<std::vector<std::uint8_t>> storage;  // resources point into these: never moved
  std::vector<Resource> resources;
  for (const Resource& resource : image.resources) {
    // A setup used as the stub: its payload is replaced.
    bool payload = false;
    for (const PayloadEntry& entry : PayloadTable) {
      payload |= resource.type == ResourceKey::Name(PayloadResourceType) &&
                 resource.name == ResourceKey::Name(Upper(entry.resource_name));
    }
    bool version = resource.type == ResourceKey::Id(kVersionType) && !options.version.empty();
    payload |= resource.type == ResourceKey::Id(IntegrityRecordType) &&
               resource.name == ResourceKey::Name(IntegrityRecordName);
    if (!payload && !version) resources.push_back(resource);
  }
  std::uint64_t payload_bytes = 0;
  std::vector<std::unique_ptr<InputFile>> inputs;  // resource source n is inputs[n]
  for (std::size_t row = 0; row < PayloadTable.size(); ++row) {
    auto input = std::make_unique<InputFile>(paths[row]);
    Resource resource;
    resource.type = ResourceKey::Name(PayloadResourceType);
    resource.name = ResourceKey::Name(Upper(PayloadTable[row].resource_name));
    if (compress_row == row) {
      std::vector<std::uint8_t> bytes = input->ReadAll();
      std::vector<std::uint8_t>& packed = storage.emplace_back();
      VectorOutput output(packed);
      SpanInput span_input(bytes);
      try {
        LZHPack(static_cast<std::int64_t>(bytes.size()), span_input, output, PackMode::Best);
      } catch (const ELzhPackError& error) {
        Fail(paths[row], error.Message());
      }
      if (options.verbose) {
        std::fprintf(stderr, "mksetup: %s compressed: %zu -> %zu bytes\n",
                     Shown(paths[row]).c_str(), bytes.size(), packed.size());
      }
      resource.data = packed;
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
      paths, compress_row,
      compress_row ? rows[*compress_row].data : std::span<const std::uint8_t>()));
  resources.push_back(
      {ResourceKey::Id(IntegrityRecordType), ResourceKey::Name(IntegrityRecordName), 0, 0, record});
  std::vector<std::uint8_t> icon_file;
  if (options.icon) {
    icon_file = InputFile(*options.icon).ReadAll();
    IconImages icon = ReadIcon(*options.icon, icon_file);
    ReplaceIcon(resources, icon, storage);
  }
  if (!options.version.empty()) {
    std::vector<std::uint8_t>& version = storage.emplace_back(VersionResource(options.version));
    resources.push_back({ResourceKey::Id(kVersionType), ResourceKey::Id(1), 0, 0, version});
  }

  PeOutput out;
  try {
    out = WritePeImage(image, resources, kMaxImageSize);
  } catch (const EPeError& error) {
    Fail(options.output, error.Message());
  }
  if (image.signed_) {
    std::fprintf(stderr,
                 "mksetup: warning: %s carries an Authenticode signature, which cannot survive "
                 "the edit; it was removed: sign %s now\n",
                 Shown(stub_path).c_str(), Shown(options.output).c_str());
  }
  TemporaryOutput temporary(options.output);
  // The payload files go through a block buffer into the output and the checksum, which is
  // written into the headers at the end.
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
    std::uint8_t extra;
    if (input.Read(&extra, 1) != 0) Fail(input.Path(), "changed while being read");
  }
  if (!out.checksum_done) {
    std::uint32_t sum = checksum.Finish();
    const std::uint8_t field[4] = {
        static_cast<std::uint8_t>(sum), static_cast<std::uint8_t>(sum >> 8),
        static_cast<std::uint8_t>(sum >> 16), static_cast<std::uint8_t>(sum >> 24)};
    temporary.WriteAt(out.checksum_offset, field);
  }
  temporary.Commit();
  if (options.verbose) {
    std::fprintf(stderr, "mksetup: %s: %llu bytes (stub %zu + payload %llu), image %u bytes\n",
                 Shown(options.output).c_str(), static_cast<unsigned long long>(out.size),
                 stub.size(), static_cast<unsigned long long>(payload_bytes), out.size_of_image);
  }
  return 0;
}

int Main(const std::vector<std::string>& args, const std::vector<fs::path>& arg_paths) {
  Options options;
  std::vector<fs::path> names;
  bool options_end = false;
  auto usage = [](const std::string& why) {
    std::fprintf(stderr, "mksetup: %s\n%s", why.c_str(), kUsage);
    return 2;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    auto value = [&](const char* option) -> std::optional<std::size_t> {
      if (arg != option) return std::nullopt;
      if (i + 1 == args.size()) return std::nullopt;
      return ++i;
    };
    if (options_end || arg.empty() || arg[0] != '-') {
      names.push_back(arg_paths[i]);
    } else if (arg == "--") {
      options_end = true;
    } else if (arg == "--help") {
      PrintHelp();
      return 0;
    } else if (arg == "--version") {
      std::printf("mksetup %s\n", BRANNOCK_VERSION);
      return 0;
    } else if (arg == "-v" || arg == "--verbose") {
      options.verbose = true;
    } else if (auto at = value("--stub")) {
      options.stub = arg_paths[*at];
    } else if (auto at = value("--icon")) {
      options.icon = arg_paths[*at];
    } else if (auto at = value("--version-info")) {
      const std::string& pair = args[*at];
      std::size_t equals = pair.find('=');
      std::string key = pair.substr(0, equals);
      if (equals == std::string::npos || std::find(std::begin(kVersionKeys), std::end(kVersionKeys),
                                                   key) == std::end(kVersionKeys)) {
        std::string known;
        for (const char* k : kVersionKeys) known += std::string(known.empty() ? "" : ", ") + k;
        std::fprintf(stderr, "mksetup: --version-info %s: unknown key; the keys are %s\n",
                     pair.c_str(), known.c_str());
        return 1;
      }
      options.version[key] = pair.substr(equals + 1);
    } else if (arg == "--stub" || arg == "--icon" || arg == "--version-info") {
      return usage(arg + " needs a value");
    } else {
      return usage("unknown option " + arg);
    }
  }
  if (names.size() != 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  options.payload = names[0];
  options.output = names[1];
  return ReportFailures("mksetup", [&] { return Run(options); });
}

}  // namespace

#ifdef _WIN32
// Windows hands the arguments over as UTF-16: paths keep every character, and texts are
// converted to UTF-8 for the version information.
int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> args;
  std::vector<fs::path> paths;
  for (int i = 1; i < argc; ++i) {
    fs::path path(argv[i]);
    std::u8string text = path.u8string();
    args.emplace_back(text.begin(), text.end());
    paths.push_back(path);
  }
  LocalFree(argv);
  return Main(args, paths);
}
#else
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<fs::path> paths(args.begin(), args.end());
  return Main(args, paths);
}
#endif
