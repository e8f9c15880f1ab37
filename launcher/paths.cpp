#include "launcher/paths.h"

#include "platform/code_page.h"
#include "platform/dll_search.h"
#include "platform/res_strings.h"

namespace {

// The temp folder as Windows reports it in Unicode; empty when it reports none.
WideString QueryTempPath(TempPathQuery query) {
  return AskForPath(
      [](const void* context, wchar_t* buffer, DWORD size) {
        return (*static_cast<const TempPathQuery*>(context))(size, buffer);
      },
      &query);
}

// The short (8.3) form of an existing folder, with the trailing backslash of the long one; empty
// when there is none (the folder is missing, or the volume makes no short names).
WideString ShortPathOf(const WideString& path) {
  WideString short_path = AskForPath(
      [](const void* long_path, wchar_t* buffer, DWORD size) {
        return GetShortPathNameW(static_cast<const wchar_t*>(long_path), buffer, size);
      },
      path.c_str());
  if (short_path.empty()) return short_path;
  if (!path.empty() && path.back() == L'\\' && short_path.back() != L'\\') short_path += L'\\';
  return short_path;
}

}  // namespace

WideString AskForPath(PathQuery ask, const void* context) {
  DWORD needed = ask(context, nullptr, 0);
  if (needed == 0) return WideString();
  WideString path(needed, L'\0');
  DWORD length = ask(context, path.data(), needed);
  if (length == 0 || length >= needed) return WideString();
  path.resize(length);
  return path;
}

bool AnsiPathOf(const WideString& wide, AnsiString& ansi) {
  if (wide.empty()) return false;
  if (ToAnsiExactly(wide, ansi)) return true;
  WideString short_path = ShortPathOf(wide);
  return !short_path.empty() && ToAnsiExactly(short_path, ansi);
}

WideString TempFolderPath(TempPathQuery query) {
  WideString temp = QueryTempPath(query);
  if (temp.empty()) Raise<EOSError>(LoadResString(STempFolderError));
  return temp;
}

WideString TempFolderPath() {
  return TempFolderPath(TempPathQueryOf(GetModuleHandleA("kernel32.dll")));
}

AnsiString InCodePage(const WideString& path, const WideString& temp) {
  AnsiString ansi;
  if (AnsiPathOf(path, ansi)) return ansi;
  Raise<EOSError>(FormatText(LoadResString(STempFolderCodePage), {ToAnsiForMessage(temp)}));
}

AnsiString GetTempDirectory(TempPathQuery query) {
  WideString temp = TempFolderPath(query);
  return InCodePage(temp, temp);
}

AnsiString GetTempDirectory() {
  return GetTempDirectory(TempPathQueryOf(GetModuleHandleA("kernel32.dll")));
}

TempPathQuery TempPathQueryOf(HMODULE kernel32) {
  auto temp_path2 = LoadedFunction<TempPathQuery>(kernel32, "GetTempPath2W");
  return temp_path2 ? temp_path2 : GetTempPathW;
}

AnsiString AppendBackslash(AnsiString folder) {
  if (!folder.empty() && folder.back() != '\\') folder += '\\';
  return folder;
}

bool IsFolder(WideString path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool IsFolder(AnsiString path) {
  return IsFolder(ToWide(path));
}

void EnsureFolder(WideString path) {
  if (!path.empty() && path.back() == L'\\') path.pop_back();
  if (path.size() < 3 || IsFolder(path)) return;
  std::size_t cut = path.size();  // after the last backslash or colon
  while (cut > 0 && path[cut - 1] != L'\\' && path[cut - 1] != L':') --cut;
  WideString parent = path.substr(0, cut);
  // A path ending in a colon ("C:\x:") is its own parent: there is nothing left to climb, and
  // climbing on would never end.
  if (parent.size() < path.size()) EnsureFolder(parent);
  CreateDirectoryW(path.c_str(), nullptr);
}

void EnsureFolder(AnsiString path) {
  EnsureFolder(ToWide(path));
}
