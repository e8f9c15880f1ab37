// A temp folder of a test's own: points TMP and TEMP (GetTempPath's first choices) at a folder for
// as long as it lives and then gives them back their values, so that a later test of the same
// program finds the temp folder it would find alone. In UTF-16, so that a folder whose name the
// ANSI code page cannot hold is set as it is.
#pragma once

#include <windows.h>

#include <string>

class TempFolderFor {
 public:
  explicit TempFolderFor(const std::wstring& folder)
      : tmp_(Variable(L"TMP")), temp_(Variable(L"TEMP")) {
    set_ = SetEnvironmentVariableW(L"TMP", folder.c_str()) &&
           SetEnvironmentVariableW(L"TEMP", folder.c_str());
  }
  // A folder named in the ANSI code page (a scratch folder's path).
  explicit TempFolderFor(const std::string& folder) : TempFolderFor(Wide(folder)) {}
  ~TempFolderFor() {
    SetEnvironmentVariableW(L"TMP", tmp_.set ? tmp_.value.c_str() : nullptr);
    SetEnvironmentVariableW(L"TEMP", temp_.set ? temp_.value.c_str() : nullptr);
  }
  TempFolderFor(const TempFolderFor&) = delete;
  TempFolderFor& operator=(const TempFolderFor&) = delete;

  // Both variables took the folder.
  bool Set() const { return set_; }

 private:
  struct Value {
    bool set = false;
    std::wstring value;
  };
  static Value Variable(const wchar_t* name) {
    Value result;
    DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0) return result;
    result.value.resize(size);
    DWORD length = GetEnvironmentVariableW(name, result.value.data(), size);
    result.set = length > 0 && length < size;
    result.value.resize(result.set ? length : 0);
    return result;
  }
  static std::wstring Wide(const std::string& ansi) {
    int length =
        MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length > 0 ? length : 0), L'\0');
    MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()), wide.data(), length);
    return wide;
  }

  Value tmp_, temp_;
  bool set_ = false;
};
