// A setup's file as the PE reader and the setup reader read it: opened once and read at
// positions through its handle, so that neither holds more of it than a chunk. mksetup's verbs
// read setups with it, and the build asks the PE reader through it whether the setup it signed
// carries a signature.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "pe/pe_image.h"
#include "tool_support/files.h"

// Raises EToolError naming the file when it is missing, a dangling link, not a plain file, far
// too large for a setup, or cannot be read; and "changed while being read" when it is shorter
// than it was when opened.
class SetupFile : public PeFileReader {
 public:
  explicit SetupFile(const std::filesystem::path& path);

  std::uint64_t Size() const override { return size_; }
  void ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) const override;

  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
  NativeFile file_;
  std::uint64_t size_ = 0;
};
