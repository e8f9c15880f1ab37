// The read side of payload extraction: a resource of the program, read in place.
//
// FindResourceBytes finds, loads and locks a resource (FindResourceA, LoadResource,
// SizeofResource, LockResource on the given module): its bytes belong to the loaded image and
// are never copied. It raises nothing; a resource that is missing or cannot be loaded is not
// found. TResourceStream is the same lookup raising EResNotFound (text SResNotFound with the name
// as passed) for such a resource, before anything else is touched.
//
// ResourceLanguageCount counts the languages a module holds a resource in: a lookup by type and
// name takes one of them, chosen by the system, so a resource held in more than one is not the
// one thing its name says.
#pragma once

#include <windows.h>

#include <cstdint>

#include "platform/strings.h"

struct ResourceBytes {
  const std::uint8_t* memory = nullptr;
  std::uint32_t size = 0;
  bool found = false;
};

ResourceBytes FindResourceBytes(HINSTANCE instance, const char* name, const char* type);

// 0 when the module holds no such resource.
unsigned ResourceLanguageCount(HINSTANCE instance, const char* name, const char* type);

// Raises EResNotFound naming `name` as passed.
[[noreturn]] void RaiseResNotFound(const AnsiString& name);

class TResourceStream {
 public:
  TResourceStream(HINSTANCE instance, const AnsiString& name, const char* type);
  TResourceStream(const TResourceStream&) = delete;
  TResourceStream& operator=(const TResourceStream&) = delete;

  const ResourceBytes& Bytes() const { return bytes_; }
  const void* Memory() const { return bytes_.memory; }
  std::uint32_t Size() const { return bytes_.size; }

 private:
  ResourceBytes bytes_;
};
