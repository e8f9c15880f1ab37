// Digests as text, for the host tools' lists and messages.
#pragma once

#include <cstdint>
#include <span>
#include <string>

// Lower-case hexadecimal, as sha256sum prints it.
std::string Hex(std::span<const std::uint8_t> bytes);
