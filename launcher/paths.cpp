#include "launcher/paths.h"

#include "platform/code_page.h"
#include "platform/res_strings.h"

namespace {

constexpr DWORD kTempPathLength = 255;  // characters passed to GetTempPathW, in 256

// The temp folder as Windows reports it in Unicode; empty when it reports none.
WideString QueryTempPath(TempPathQuery query) {
  wchar_t buffer[kTempPathLength + 1];
  DWORD length = query(kTempPathLength, buffer);
  if (length != 0 && length <= kTempPathLength) return WideString(buffer, length);

  // The path did not fit (length is then the size it needs, terminator included) or Windows
  // reported nothing: ask again with the room it asks for, or for its own answer on the size.
  DWORD needed = length != 0 ? length : query(0, nullptr);
  if (needed != 0) {
    WideString path(needed, L'\0');
    length = query(needed, path.data());
    if (length != 0 && length < needed) {
      path.resize(length);
      return path;
    }
  }
  return WideString();
}

// A path from a Windows call that fills a buffer of `size` characters: ask(nullptr, 0) gives the
// size it needs (terminator included), ask(buffer, size) the path's length. Empty when either
// call fails.
template <class Ask>
WideString AskForPath(Ask ask) {
  DWORD needed = ask(nullptr, 0);
  if (needed == 0) return WideString();
  WideString path(needed, L'\0');
  DWORD length = ask(path.data(), needed);
  if (length == 0 || length >= needed) return WideString();
  path.resize(length);
  return path;
}

// The short (8.3) form of an existing folder, with the trailing backslash of the long one; empty
// when there is none (the folder is missing, or the volume makes no short names).
WideString ShortPathOf(const WideString& path) {
  WideString short_path = AskForPath(
      [&](wchar_t* buffer, DWORD size) { return GetShortPathNameW(path.c_str(), buffer, size); });
  if (short_path.empty()) return short_path;
  if (!path.empty() && path.back() == L'\\' && short_path.back() != L'\\') short_path += L'\\';
  return short_path;
}

// The path Windows resolves an open file or folder to, links followed and short names made
// long, without the "\\?\" prefix; empty when it cannot tell.
WideString ResolvedPathOf(HANDLE handle) {
  WideString path = AskForPath([&](wchar_t* buffer, DWORD size) {
    return GetFinalPathNameByHandleW(handle, buffer, size, FILE_NAME_NORMALIZED);
  });
  if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\" + path.substr(7);
  if (path.rfind(L"\\\\?\\", 0) == 0) return path.substr(4);
  return path;
}

// The resolved path of the folder at `path` (links followed); empty when it cannot be opened.
WideString ResolvedFolderPath(const AnsiString& path) {
  HANDLE folder = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (folder == INVALID_HANDLE_VALUE) return WideString();
  WideString resolved = ResolvedPathOf(folder);
  CloseHandle(folder);
  return resolved;
}

// The last part of a path in its long form (a short 8.3 name made long; links are not followed).
WideString LongLastNameOf(const AnsiString& path) {
  WideString wide = ToWide(path);
  WideString long_path = AskForPath(
      [&](wchar_t* buffer, DWORD size) { return GetLongPathNameW(wide.c_str(), buffer, size); });
  if (!long_path.empty()) wide = long_path;
  return wide.substr(wide.find_last_of(L'\\') + 1);
}

}  // namespace

bool ResolvesAsAsked(HANDLE item, const AnsiString& path) {
  std::size_t cut = path.find_last_of('\\');
  if (cut == AnsiString::npos || cut + 1 >= path.size()) return false;
  WideString parent = ResolvedFolderPath(path.substr(0, cut + 1));
  WideString resolved = ResolvedPathOf(item);
  if (parent.empty() || resolved.empty()) return false;
  if (parent.back() != L'\\') parent += L'\\';
  WideString expected = parent + LongLastNameOf(path);
  return CompareStringOrdinal(resolved.data(), static_cast<int>(resolved.size()), expected.data(),
                              static_cast<int>(expected.size()), TRUE) == CSTR_EQUAL;
}

namespace {

// True when the open folder is a plain folder that resolves to the folder asked for.
bool IsPlainFolderAsAsked(HANDLE folder, const AnsiString& path, FileInformationQuery query) {
  BY_HANDLE_FILE_INFORMATION info;
  return query(folder, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
         !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && ResolvesAsAsked(folder, path);
}

// The path in the ANSI code page, exactly or in its short form; false when neither can name it.
bool AnsiPathOf(const WideString& wide, AnsiString& ansi) {
  if (wide.empty()) return false;
  if (ToAnsiExactly(wide, ansi)) return true;
  WideString short_path = ShortPathOf(wide);
  return !short_path.empty() && ToAnsiExactly(short_path, ansi);
}

}  // namespace

AnsiString GetTempDirectory(TempPathQuery query) {
  WideString temp = QueryTempPath(query);
  if (temp.empty()) Raise<EOSError>(LoadResString(STempFolderError));
  AnsiString ansi;
  if (ToAnsiExactly(temp, ansi)) return ansi;
  WideString short_temp = ShortPathOf(temp);
  if (!short_temp.empty() && ToAnsiExactly(short_temp, ansi)) return ansi;
  Raise<EOSError>(FormatText(LoadResString(STempFolderCodePage), {ToAnsiForMessage(temp)}));
}

AnsiString AppendBackslash(AnsiString folder) {
  if (!folder.empty() && folder.back() != '\\') folder += '\\';
  return folder;
}

bool IsFolder(AnsiString path) {
  DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

void EnsureFolder(AnsiString path) {
  if (!path.empty() && path.back() == '\\') path.pop_back();
  if (path.size() < 3 || IsFolder(path)) return;
  AnsiString parent = path.substr(0, path.find_last_of("\\:") + 1);
  // A path ending in a colon ("C:\x:") is its own parent: there is nothing left to climb, and
  // climbing on would never end.
  if (parent.size() < path.size()) EnsureFolder(parent);
  CreateDirectoryA(path.c_str(), nullptr);
}

WorkFolderLock::WorkFolderLock(const AnsiString& folder, FileInformationQuery query)
    // No delete sharing: while this handle is open, the folder can be neither removed nor
    // renamed. A reparse point is opened itself, not followed, so that it shows as one.
    : WorkFolderLock(
          folder,
          CreateFileA(folder.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                      nullptr),
          query) {}

WorkFolderLock::WorkFolderLock(const AnsiString& folder, HANDLE held, FileInformationQuery query)
    : handle_(held) {
  if (handle_ != INVALID_HANDLE_VALUE && IsPlainFolderAsAsked(handle_, folder, query) &&
      AnsiPathOf(ResolvedPathOf(handle_), path_)) {
    return;
  }
  if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  Raise<EFCreateError>(FormatText(LoadResString(SWorkFolderError), {folder}));
}

WorkFolderLock::~WorkFolderLock() {
  CloseHandle(handle_);
}
