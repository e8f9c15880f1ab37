// The integrity record that mksetup puts into a setup (layout: setup/setup_layout.h): the size
// and SHA-256 of every payload row as stored in the program, and of the second stage as the
// launcher will expand it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "expander/memory_expansion.h"
#include "platform/exception.h"

BRANNOCK_EXCEPTION_CLASS(EIntegrityBuildError, Exception);

// files[row] is the file stored as row `row`, except for the second stage's row, which stores
// `installer` (read from its file, or the compression of the author's Brannock.exe) and expands
// to `expanded` (the build's own check of it, with the launcher's decoder). Raises
// EIntegrityBuildError naming the file when a file cannot be read, is too large for the record,
// or the hashing provider fails.
std::vector<std::uint8_t> BuildIntegrityRecord(const std::vector<std::filesystem::path>& files,
                                               std::span<const std::uint8_t> installer,
                                               const Expansion& expanded);
