#include "platform/bcrypt_library.h"

#include <cstring>
#include <iterator>
#include <string_view>

#include "platform/dll_search.h"
#include "platform/res_strings.h"

namespace {

// The names of Bcrypt's calls, in its order.
constexpr const char* kBcryptCalls[] = {"BCryptOpenAlgorithmProvider",
                                        "BCryptCloseAlgorithmProvider",
                                        "BCryptCreateHash",
                                        "BCryptHashData",
                                        "BCryptFinishHash",
                                        "BCryptDestroyHash",
                                        "BCryptGenRandom"};
static_assert(sizeof(Bcrypt) == sizeof(FARPROC[std::size(kBcryptCalls)]));

}  // namespace

[[noreturn]] void RaiseCannotLoad(const char* name) {
  // The program's own text when its string table has one (the setup program's, in German).
  char format[256];
  int length = LoadStringA(GetModuleHandleA(nullptr), SSystemLibraryError, format, sizeof format);
  std::string_view text = length > 0 ? std::string_view(format, static_cast<std::size_t>(length))
                                     : std::string_view("cannot load %s from the system folder");
  // (No substr: it would bring in the C++ library's out_of_range with its strings.)
  std::size_t at = text.find("%s");
  AnsiString message(text.data(), at == std::string_view::npos ? text.size() : at);
  if (at != std::string_view::npos) {
    message += name;
    text.remove_prefix(at + 2);
    message += text;
  }
  Raise<ESystemLibraryError>(message);
}

namespace {

// A plain flag, not a guarded local static (that would bring in the C++ library's thread-safe
// guards).
Bcrypt g_bcrypt;
bool g_bcrypt_loaded = false;

}  // namespace

const Bcrypt& LoadBcrypt() {
  if (g_bcrypt_loaded) return g_bcrypt;
  HMODULE module = LoadSystemLibrary(L"bcrypt.dll");
  FARPROC found[std::size(kBcryptCalls)];
  for (std::size_t i = 0; i < std::size(kBcryptCalls); ++i) {
    found[i] = module ? GetProcAddress(module, kBcryptCalls[i]) : nullptr;
    if (!found[i]) RaiseCannotLoad("bcrypt.dll");
  }
  std::memcpy(&g_bcrypt, found, sizeof g_bcrypt);
  g_bcrypt_loaded = true;
  return g_bcrypt;
}
