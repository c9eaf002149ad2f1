// File names between the system's bytes and the filter's UTF-16, both ways in one place. Valid
// UTF-8 becomes its UTF-16; every byte that is not part of valid UTF-8 becomes the lone surrogate
// U+DC80 + (byte - 0x80), which comes back as that byte, so any name reaches the kernel and the
// file system without loss. Header-only: the stand-in kernel and the host kit, two libraries,
// both use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace host {

namespace file_name {

inline constexpr char16_t ESCAPED_BYTE_BASE = 0xDC00;  // U+DC80..U+DCFF stand for 0x80..0xFF

// The length of the valid UTF-8 sequence at the start of text, or 0 when there is none.
inline size_t utf8SequenceLength(std::string_view text, uint32_t* codePoint) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) {
    *codePoint = lead;
    return 1;
  }
  size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                  : lead >= 0xE0 && lead <= 0xEF ? 3
                  : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                 : 0;
  if (length == 0 || text.size() < length) return 0;
  uint32_t c = lead & (0x7Fu >> length);
  for (size_t k = 1; k < length; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return 0;
    c = c << 6 | (byte(k) & 0x3Fu);
  }
  // Overlong forms, surrogates and values beyond U+10FFFF are not valid UTF-8.
  constexpr uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < smallest[length] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return 0;
  *codePoint = c;
  return length;
}

}  // namespace file_name

// A file name of the system (bytes, normally UTF-8) as the UTF-16 name the filter takes.
inline std::u16string toFileName(std::string_view name) {
  std::u16string out;
  for (size_t i = 0; i < name.size();) {
    uint32_t c = 0;
    size_t length = file_name::utf8SequenceLength(name.substr(i), &c);
    if (length == 0) {
      out +=
          static_cast<char16_t>(file_name::ESCAPED_BYTE_BASE + static_cast<unsigned char>(name[i]));
      ++i;
      continue;
    }
    i += length;
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

// The inverse: a UTF-16 name as the system's bytes, each escaped byte given back as it was.
inline std::string systemName(std::u16string_view name) {
  using file_name::ESCAPED_BYTE_BASE;
  std::string path;
  for (size_t i = 0; i < name.size(); ++i) {
    uint32_t c = name[i];
    if (c >= ESCAPED_BYTE_BASE + 0x80u && c <= ESCAPED_BYTE_BASE + 0xFFu) {
      path += static_cast<char>(c - ESCAPED_BYTE_BASE);
      continue;
    }
    bool pair = c >= 0xD800 && c < 0xDC00 && i + 1 < name.size() && name[i + 1] >= 0xDC00 &&
                name[i + 1] < 0xE000;
    if (pair) c = 0x10000 + ((c - 0xD800) << 10) + (name[++i] - 0xDC00);
    int tail = c < 0x80 ? 0 : c < 0x800 ? 1 : c < 0x10000 ? 2 : 3;
    static constexpr uint8_t LEAD[] = {0x00, 0xC0, 0xE0, 0xF0};
    path += static_cast<char>(LEAD[tail] | (c >> (6 * tail)));
    for (int k = tail - 1; k >= 0; --k)
      path += static_cast<char>(0x80 | ((c >> (6 * k)) & 0x3F));
  }
  return path;
}

}  // namespace host
