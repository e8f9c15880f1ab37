/*
 * Finds a resource in a module and hands back its bytes where the loaded image holds them, with a
 * found flag instead of an error. TResourceStream raises on a missing resource, and
 * ResourceLanguageCount counts the languages a resource is held in through an enumeration
 * callback.
 */
#include "platform/resource_stream.h"

#include "platform/exception.h"
#include "platform/res_strings.h"

ResourceBytes FindResourceBytes(HINSTANCE instance, const char* name, const char* type) {
  ResourceBytes bytes;
  HRSRC found = FindResourceA(instance, name, type);
  if (!found) return bytes;
  HGLOBAL loaded = LoadResource(instance, found);
  if (!loaded) return bytes;
  bytes.size = SizeofResource(instance, found);
  bytes.memory = static_cast<const std::uint8_t*>(LockResource(loaded));
  // A resource of zero bytes counts as found even when LockResource gives no pointer; a non-empty
  // one needs the pointer.
  bytes.found = bytes.memory != nullptr || bytes.size == 0;
  return bytes;
}

namespace {

BOOL CALLBACK CountLanguage(HMODULE, LPCSTR, LPCSTR, WORD, LONG_PTR count) {
  // count carries the address of ResourceLanguageCount's counter; returning TRUE keeps the
  // enumeration going over every language.
  ++*reinterpret_cast<unsigned*>(count);
  return TRUE;
}

}  // namespace

unsigned ResourceLanguageCount(HINSTANCE instance, const char* name, const char* type) {
  unsigned count = 0;
  // EnumResourceLanguagesA takes the type before the name, the reverse of FindResourceA.
  EnumResourceLanguagesA(instance, type, name, CountLanguage, reinterpret_cast<LONG_PTR>(&count));
  return count;
}

void RaiseResNotFound(const AnsiString& name) {
  Raise<EResNotFound>(FormatText(LoadResString(SResNotFound), {name}));
}

TResourceStream::TResourceStream(HINSTANCE instance, const AnsiString& name, const char* type)
    : bytes_(FindResourceBytes(instance, name.c_str(), type)) {
  if (!bytes_.found) RaiseResNotFound(name);
}
