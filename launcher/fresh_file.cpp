#include "launcher/fresh_file.h"

#include <ntsecapi.h>

#include <utility>

#include "platform/exception.h"
#include "platform/res_strings.h"

namespace {

// 48 bits that another process cannot foresee: the system's random generator, mixed with the
// clock, the process and a count in case it fails.
std::uint64_t FreshBits() {
  static std::uint64_t count = 0;
  std::uint64_t bits = 0;
  RtlGenRandom(&bits, sizeof bits);
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  std::uint64_t mix = bits ^ static_cast<std::uint64_t>(now.QuadPart) ^
                      (static_cast<std::uint64_t>(GetCurrentProcessId()) << 32) ^ ++count;
  // splitmix64's finaliser spreads every input bit over the whole result.
  mix = (mix ^ (mix >> 30)) * 0xBF58476D1CE4E5B9ull;
  mix = (mix ^ (mix >> 27)) * 0x94D049BB133111EBull;
  return (mix ^ (mix >> 31)) & 0xFFFFFFFFFFFFull;
}

}  // namespace

AnsiString FreshNameBeside(const AnsiString& final_path) {
  char name[] = "~012345678901.tmp";
  WriteHexDigits(FreshBits(), name + 1, 12, false);
  return final_path.substr(0, final_path.find_last_of('\\') + 1) + name;
}

bool IdentityOf(HANDLE file, FileIdentity& identity) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file, &info)) return false;
  identity = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
  return true;
}

FreshFile::FreshFile(AnsiString final_path)
    : final_path_(std::move(final_path)), fresh_path_(FreshNameBeside(final_path_)) {
  // Nothing was made when this fails, and the destructor does not run: nothing is deleted.
  handle_ = FileCreateNew(fresh_path_.c_str());
  if (handle_ < 0) RaiseCreateError();
}

FreshFile::~FreshFile() {
  if (moved_) return;
  if (handle_ != kNoFile) FileClose(handle_);
  FileDelete(fresh_path_.c_str());
}

void FreshFile::WriteBuffer(const void* data, std::uint32_t size) {
  std::int32_t written = FileWrite(handle_, data, size);
  if (written < 0 || static_cast<std::uint32_t>(written) != size) {
    Raise<EWriteError>(LoadResString(SWriteError));
  }
}

void FreshFile::MoveToFinalName() {
  FileClose(handle_);
  handle_ = kNoFile;
  if (!FileMove(fresh_path_.c_str(), final_path_.c_str())) RaiseCreateError();
  moved_ = true;
}

void FreshFile::RaiseCreateError() const {
  Raise<EFCreateError>(FormatText(LoadResString(SFCreateError), {final_path_}));
}
