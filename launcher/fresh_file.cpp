#include "launcher/fresh_file.h"

#include <utility>

#include "platform/exception.h"
#include "platform/owned_handle.h"
#include "platform/res_strings.h"
#include "platform/system_random.h"

namespace {

// 48 bits that another process cannot foresee, from the system's random generator (bcrypt, loaded
// from the system folder). When it gives none, the run ends with bcrypt's error box: a name made
// from the clock and the process alone could be foreseen, and then planted.
std::uint64_t FreshBits() {
  std::uint64_t bits = 0;
  SystemRandomBytes(&bits, sizeof bits);
  return bits & 0xFFFFFFFFFFFFull;
}

// A fresh name in the folder of final_path.
AnsiString FreshNameBeside(const AnsiString& final_path) {
  char name[] = "~012345678901.tmp";
  WriteHexDigits(FreshBits(), name + 1, 12, false);
  return final_path.substr(0, final_path.find_last_of('\\') + 1) + name;
}

}  // namespace

FreshFile::FreshFile(AnsiString final_path)
    : final_path_(std::move(final_path)), fresh_path_(FreshNameBeside(final_path_)) {
  // Nothing was made when this fails, and the destructor does not run: nothing is deleted.
  handle_ = FileCreateNew(fresh_path_.c_str());
  if (handle_ < 0) {
    handle_ = kNoFile;
    RaiseCreateError();
  }
}

FreshFile::~FreshFile() {
  Close();
}

void FreshFile::WriteBuffer(const void* data, std::uint32_t size) {
  std::int32_t written = FileWrite(handle_, data, size);
  if (written < 0 || static_cast<std::uint32_t>(written) != size) {
    Raise<EWriteError>(LoadResString(SWriteError));
  }
}

void FreshFile::MoveToFinalName() {
  if (!FileMove(handle_, fresh_path_.c_str(), final_path_.c_str())) RaiseCreateError();
  moved_ = true;
}

void FreshFile::Close() {
  if (handle_ == kNoFile) return;
  if (!moved_) {
    FILE_DISPOSITION_INFO dispose{TRUE};
    SetFileInformationByHandle(Handle(), FileDispositionInfo, &dispose, sizeof dispose);
  }
  FileClose(handle_);
  handle_ = kNoFile;
}

void FreshFile::RaiseCreateError() const {
  Raise<EFCreateError>(FormatText(LoadResString(SFCreateError), {final_path_}));
}

namespace {

// Size and digest of the whole content of a file just opened, read through its handle; false
// when reading or hashing fails.
bool ReadDigest(HANDLE file, std::uint64_t& size, RecordDigest& digest) {
  RecordHash hash;
  AnsiString block(1 << 16, '\0');
  size = 0;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, block.data(), static_cast<DWORD>(block.size()), &got, nullptr))
      return false;
    if (got == 0) break;
    hash.Update(block.data(), got);
    size += got;
  }
  return hash.Finish(digest);
}

}  // namespace

HANDLE OpenIfUnchanged(const AnsiString& path, std::uint64_t size, const RecordDigest& digest) {
  OwnedHandle held(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  std::uint64_t held_size = 0;
  RecordDigest held_digest;
  if (held.Valid() && ReadDigest(held.Get(), held_size, held_digest) && held_size == size &&
      held_digest == digest) {
    return held.Release();
  }
  return INVALID_HANDLE_VALUE;
}
