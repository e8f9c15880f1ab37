// The version resource of a program: the texts of its properties (product name, versions...) and
// the numbers of its fixed file version.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

// The keys a version resource may hold here, in the order in which they are stored.
inline constexpr const char* VersionKeys[] = {"FileDescription", "ProductName",
                                              "CompanyName",     "FileVersion",
                                              "ProductVersion",  "LegalCopyright"};

// The resource's bytes for `values` (key: UTF-8 text). "FileVersion" also gives the fixed file
// version's numbers (one to four dotted numbers up to 65535). "ProductVersion" is free text
// ("2.5-beta1"); the fixed product version is the number it begins with ("2.5"), or else the
// file version's. Raises EPeError (pe_image.h) for a text that is not UTF-8, a FileVersion that
// is not a version number or texts too long to store.
std::vector<std::uint8_t> VersionResource(const std::map<std::string, std::string>& values);

// The texts of the first table of the resource's StringFileInfo, in their order, as UTF-8 (key,
// text); nothing for a resource that cannot be read, and a table cut short gives the texts before
// the cut. Takes any bytes.
std::vector<std::pair<std::string, std::string>> VersionTexts(std::span<const std::uint8_t> data);
