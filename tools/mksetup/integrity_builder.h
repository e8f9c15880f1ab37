// The integrity record that mksetup puts into a setup (layout: setup/setup_layout.h): the size
// and SHA-256 of every payload row as stored in the program, and of the second stage as the
// launcher will expand it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "platform/exception.h"

BRANNOCK_EXCEPTION_CLASS(EIntegrityBuildError, Exception);

// files[row] is the file stored as row `row`, except for packed_row (the author gave the second
// stage uncompressed): that row stores `packed`, the compression of files[packed_row]. The
// second stage is expanded in memory with the launcher's decoder; one that is not a compressed
// file, or that the decoder refuses, raises EIntegrityBuildError naming the file, as does a file
// that cannot be read or a hashing provider that fails.
std::vector<std::uint8_t> BuildIntegrityRecord(const std::vector<std::filesystem::path>& files,
                                               std::optional<std::size_t> packed_row,
                                               std::span<const std::uint8_t> packed);
