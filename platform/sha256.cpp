#include "platform/sha256.h"

#ifdef _WIN32
#include <windows.h>
// after windows.h, which it needs
#include <bcrypt.h>

#include <cstring>
#include <iterator>
#include <string_view>

#include "platform/dll_search.h"
#include "platform/res_strings.h"
#else
#include <openssl/evp.h>
#endif

#include <limits>

#ifdef _WIN32

namespace {

// bcrypt.dll is not one of the DLLs Windows always takes from the system folder (KnownDLLs):
// imported by the program, it would be bound before any of our code runs, from the program's
// own folder first. So it is loaded on first use, from the system folder only.
struct Bcrypt {
  decltype(&BCryptOpenAlgorithmProvider) open_algorithm;
  decltype(&BCryptCloseAlgorithmProvider) close_algorithm;
  decltype(&BCryptCreateHash) create_hash;
  decltype(&BCryptHashData) hash_data;
  decltype(&BCryptFinishHash) finish_hash;
  decltype(&BCryptDestroyHash) destroy_hash;
  decltype(&BCryptGenRandom) gen_random;
};
// The names of Bcrypt's calls, in its order.
constexpr const char* kBcryptCalls[] = {"BCryptOpenAlgorithmProvider",
                                        "BCryptCloseAlgorithmProvider",
                                        "BCryptCreateHash",
                                        "BCryptHashData",
                                        "BCryptFinishHash",
                                        "BCryptDestroyHash",
                                        "BCryptGenRandom"};
static_assert(sizeof(Bcrypt) == sizeof(FARPROC[std::size(kBcryptCalls)]));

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

// Loaded once, by the first hash or random bits: the programs that hash run on one thread, so a
// plain flag does (a guarded local static would bring in the C++ library's thread-safe guards).
Bcrypt g_bcrypt;
bool g_bcrypt_loaded = false;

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

}  // namespace

// BCRYPT_HASH_REUSABLE_FLAG is not needed: each object hashes one message.
Sha256::Sha256() {
  const Bcrypt& bcrypt = LoadBcrypt();
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (bcrypt.open_algorithm(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) {
    failed_ = true;
    return;
  }
  // The hash object keeps the provider it was made from: the provider's handle is closed with it.
  if (bcrypt.create_hash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) != 0) {
    bcrypt.close_algorithm(algorithm, 0);
    failed_ = true;
    return;
  }
  bcrypt.close_algorithm(algorithm, 0);
  state_ = hash;
}

Sha256::~Sha256() {
  if (state_) LoadBcrypt().destroy_hash(static_cast<BCRYPT_HASH_HANDLE>(state_));
}

void Sha256::Update(const void* data, std::size_t size) {
  auto* bytes = static_cast<UCHAR*>(const_cast<void*>(data));
  while (!failed_ && size > 0) {
    ULONG piece = size > std::numeric_limits<ULONG>::max() ? std::numeric_limits<ULONG>::max()
                                                           : static_cast<ULONG>(size);
    failed_ = LoadBcrypt().hash_data(static_cast<BCRYPT_HASH_HANDLE>(state_), bytes, piece, 0) != 0;
    bytes += piece;
    size -= piece;
  }
}

bool Sha256::Finish(Sha256Digest& digest) {
  if (failed_) return false;
  failed_ = true;  // once only
  return LoadBcrypt().finish_hash(static_cast<BCRYPT_HASH_HANDLE>(state_), digest.data(),
                                  static_cast<ULONG>(digest.size()), 0) == 0;
}

void SystemRandomBytes(void* data, std::size_t size) {
  const Bcrypt& bcrypt = LoadBcrypt();
  auto* bytes = static_cast<UCHAR*>(data);
  BCRYPT_ALG_HANDLE rng = nullptr;  // opened only where the system's generator is not offered
  while (size > 0) {
    ULONG piece = size > std::numeric_limits<ULONG>::max() ? std::numeric_limits<ULONG>::max()
                                                           : static_cast<ULONG>(size);
    NTSTATUS status =
        rng ? bcrypt.gen_random(rng, bytes, piece, 0)
            : bcrypt.gen_random(nullptr, bytes, piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    // Vista's bcrypt does not know BCRYPT_USE_SYSTEM_PREFERRED_RNG: its RNG provider, opened.
    if (status != 0 && !rng && bcrypt.open_algorithm(&rng, BCRYPT_RNG_ALGORITHM, nullptr, 0) == 0) {
      continue;
    }
    if (status != 0) {
      if (rng) bcrypt.close_algorithm(rng, 0);
      RaiseCannotLoad("bcrypt.dll");
    }
    bytes += piece;
    size -= piece;
  }
  if (rng) bcrypt.close_algorithm(rng, 0);
}

#else

Sha256::Sha256() {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (!context || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(context);
    failed_ = true;
    return;
  }
  state_ = context;
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(state_));
}

void Sha256::Update(const void* data, std::size_t size) {
  if (!failed_ && size > 0) {
    failed_ = EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(state_), data, size) != 1;
  }
}

bool Sha256::Finish(Sha256Digest& digest) {
  if (failed_) return false;
  failed_ = true;  // once only
  unsigned int length = 0;
  return EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(state_), digest.data(), &length) == 1 &&
         length == digest.size();
}

#endif
