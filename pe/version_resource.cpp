// The version resource (RT_VERSION, "VS_VERSION_INFO"): a tree of nodes, each its length, its
// value's length, its type, its key in UTF-16 and its value, then its children:
//
//   VS_VERSION_INFO      value: the fixed file info (VS_FIXEDFILEINFO, 13 words)
//     StringFileInfo
//       000004B0         language neutral, code page 1200 (UTF-16)
//         KEY            value: the text, UTF-16 with its terminator (one node per key given)
//     VarFileInfo
//       Translation      value: language 0, code page 0x04B0
//
// Written here for mksetup's --version-info, and read back (any version resource, not only ours)
// for its --list. The texts are UTF-16 in the resource and UTF-8 on the command line and screen.
#include "pe/version_resource.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pe/pe_image.h"
#include "platform/little_endian.h"

namespace {

// UTF-8 to UTF-16; nullopt for bytes that are not UTF-8 (overlong forms, surrogates and code
// points past U+10FFFF included).
std::optional<std::u16string> Utf16(std::string_view text) {
  std::u16string out;
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    int extra = c < 0x80             ? 0
                : (c & 0xE0) == 0xC0 ? 1
                : (c & 0xF0) == 0xE0 ? 2
                : (c & 0xF8) == 0xF0 ? 3
                                     : -1;
    if (extra < 0 || i + extra >= text.size()) return std::nullopt;
    char32_t point = extra == 0 ? c : c & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
      unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      point = point << 6 | (next & 0x3F);
    }
    static constexpr char32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    if (point < kSmallest[extra] || point > 0x10FFFF || (point >= 0xD800 && point < 0xE000)) {
      return std::nullopt;
    }
    if (point >= 0x10000) {
      point -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (point >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (point & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(point));
    }
    i += extra + 1;
  }
  return out;
}

// UTF-16 (as resources store text) to UTF-8; a lone surrogate is written as its own code point,
// as Windows keeps it.
std::string Utf8(std::u16string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// A node of the version resource: length, value length, type (1 text, 0 binary), the key as
// UTF-16 with its terminator, the value and the children, each on a 4-byte boundary.
std::vector<std::uint8_t> MakeNode(const std::u16string& key, bool text,
                                   const std::vector<std::uint8_t>& value,
                                   std::uint32_t value_length,
                                   const std::vector<std::vector<std::uint8_t>>& children) {
  std::vector<std::uint8_t> out(6, 0);
  for (char16_t c : key) AppendLittleEndian16(out, c);
  AppendLittleEndian16(out, 0);
  auto align = [&] {
    while (out.size() % 4) out.push_back(0);
  };
  align();
  out.insert(out.end(), value.begin(), value.end());
  for (const auto& child : children) {
    align();
    out.insert(out.end(), child.begin(), child.end());
  }
  out[0] = static_cast<std::uint8_t>(out.size());
  out[1] = static_cast<std::uint8_t>(out.size() >> 8);
  out[2] = static_cast<std::uint8_t>(value_length);
  out[3] = static_cast<std::uint8_t>(value_length >> 8);
  out[4] = text ? 1 : 0;
  if (out.size() > 0xFFFF) Raise<EPeError>("the texts are too long");
  return out;
}

// "1.2.3.4" (one to four numbers up to 65535) as the two words of a fixed version.
std::pair<std::uint32_t, std::uint32_t> VersionNumbers(const std::string& key,
                                                       const std::string& text) {
  std::uint32_t parts[4] = {0, 0, 0, 0};
  std::size_t count = 0, at = 0;
  for (;;) {
    std::size_t end = at;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    bool ok = end > at && end - at <= 5 && count < 4;
    if (ok) {
      std::uint32_t value = static_cast<std::uint32_t>(std::stoul(text.substr(at, end - at)));
      ok = value <= 0xFFFF;
      parts[count++] = value;
    }
    if (!ok || (end < text.size() && text[end] != '.') || (end + 1 == text.size())) {
      Raise<EPeError>(key + "=" + text +
                      ": not a version number such as 1.2.3.4 (each part at most 65535)");
    }
    if (end == text.size()) break;
    at = end + 1;
  }
  return {parts[0] << 16 | parts[1], parts[2] << 16 | parts[3]};
}

// The version number a free text begins with ("2.5" of "2.5-beta1"): one to four dotted numbers
// up to 65535, followed by the end or by anything but a digit or a dot; nullopt when the text
// does not begin with one.
std::optional<std::pair<std::uint32_t, std::uint32_t>> LeadingVersion(const std::string& text) {
  std::size_t end = 0;
  while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == '.')) ++end;
  if (end < text.size() && end > 0 && text[end - 1] == '.') return std::nullopt;  // "2.-x"
  try {
    return VersionNumbers("", text.substr(0, end));
  } catch (const EPeError&) {
    return std::nullopt;
  }
}

// --- reading ------------------------------------------------------------------------------------

// A node as read: its key, its value (text values: UTF-16 with their terminator) and its
// children's bytes. `base` is the node's offset from the resource's start, which the 4-byte
// alignment counts from.
struct ReadNode {
  std::u16string key;
  std::span<const std::uint8_t> value;
  std::vector<std::span<const std::uint8_t>> children;
};

std::optional<ReadNode> ParseNode(std::span<const std::uint8_t> data, std::size_t base) {
  if (data.size() < 6) return std::nullopt;
  std::size_t length = ReadLittleEndian16(&data[0]), value_length = ReadLittleEndian16(&data[2]),
              type = ReadLittleEndian16(&data[4]);
  if (length < 6 || length > data.size()) return std::nullopt;
  data = data.first(length);
  ReadNode node;
  std::size_t at = 6;
  for (;;) {
    if (at + 2 > data.size()) return std::nullopt;
    char16_t c = ReadLittleEndian16(&data[at]);
    at += 2;
    if (c == 0) break;
    node.key += c;
  }
  auto align = [&](std::size_t offset) { return offset + ((4 - (base + offset) % 4) % 4); };
  at = align(at);
  std::size_t value_bytes = type == 1 ? value_length * 2 : value_length;
  if (at > data.size() || value_bytes > data.size() - at) return std::nullopt;
  node.value = data.subspan(at, value_bytes);
  at = align(at + value_bytes);
  while (at + 6 <= data.size()) {
    std::size_t child_length = ReadLittleEndian16(&data[at]);
    if (child_length < 6 || child_length > data.size() - at) return std::nullopt;
    node.children.push_back(data.subspan(at, child_length));
    at = align(at + child_length);
  }
  return node;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> VersionTexts(std::span<const std::uint8_t> data) {
  std::vector<std::pair<std::string, std::string>> texts;
  auto root = ParseNode(data, 0);
  if (!root) return texts;
  auto offset = [&](std::span<const std::uint8_t> part) {
    return static_cast<std::size_t>(part.data() - data.data());
  };
  for (auto child : root->children) {
    auto info = ParseNode(child, offset(child));
    if (!info || info->key != u"StringFileInfo" || info->children.empty()) continue;
    auto table = ParseNode(info->children[0], offset(info->children[0]));
    if (!table) continue;
    for (auto entry : table->children) {
      auto text = ParseNode(entry, offset(entry));
      if (!text) continue;
      std::u16string value;
      for (std::size_t i = 0; i + 1 < text->value.size(); i += 2) {
        char16_t c = ReadLittleEndian16(&text->value[i]);
        if (c == 0) break;
        value += c;
      }
      texts.emplace_back(Utf8(text->key), Utf8(value));
    }
  }
  return texts;
}

std::vector<std::uint8_t> VersionResource(const std::map<std::string, std::string>& values) {
  std::pair<std::uint32_t, std::uint32_t> file{0, 0}, product{0, 0};
  if (values.count("FileVersion")) file = VersionNumbers("FileVersion", values.at("FileVersion"));
  // ProductVersion is any text (as NSIS and Inno Setup take it); its numbers are those it begins
  // with, or else FileVersion's.
  if (values.count("ProductVersion")) {
    product = LeadingVersion(values.at("ProductVersion")).value_or(file);
  }
  std::vector<std::uint8_t> fixed;
  for (std::uint32_t word :
       {0xFEEF04BDu, 0x00010000u, file.first, file.second, product.first, product.second, 0x3Fu, 0u,
        0x00040004u /* VOS_NT_WINDOWS32 */, 1u /* VFT_APP */, 0u, 0u, 0u}) {
    AppendLittleEndian32(fixed, word);
  }
  std::vector<std::vector<std::uint8_t>> strings;
  for (const char* key : VersionKeys) {
    auto found = values.find(key);
    if (found == values.end()) continue;
    std::optional<std::u16string> converted = Utf16(found->second);
    if (!converted) Raise<EPeError>(std::string(key) + ": not UTF-8 text");
    const std::u16string& text = *converted;
    std::vector<std::uint8_t> value;
    for (char16_t c : text) AppendLittleEndian16(value, c);
    AppendLittleEndian16(value, 0);
    std::string ascii = key;
    strings.push_back(MakeNode(std::u16string(ascii.begin(), ascii.end()), true, value,
                               static_cast<std::uint32_t>(text.size() + 1), {}));
  }
  // Language neutral, Unicode (code page 1200 = 0x04B0), as the string table says.
  auto table = MakeNode(u"000004B0", true, {}, 0, strings);
  auto string_info = MakeNode(u"StringFileInfo", true, {}, 0, {table});
  std::vector<std::uint8_t> translation;
  AppendLittleEndian16(translation, 0x0000);
  AppendLittleEndian16(translation, 0x04B0);
  auto var = MakeNode(u"Translation", false, translation, 4, {});
  auto var_info = MakeNode(u"VarFileInfo", true, {}, 0, {var});
  return MakeNode(u"VS_VERSION_INFO", false, fixed, static_cast<std::uint32_t>(fixed.size()),
                  {string_info, var_info});
}
