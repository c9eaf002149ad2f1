/*
 * Walks text one UTF-8 sequence at a time and copies it or writes its bytes as hex escapes.
 * terminalSafe decides on the decoded code point, but appendEscaped works on bytes, so U+009B
 * comes out as \xc2\x9b.
 */
#include "front/escape.h"

#include <cstdint>
#include <cstdio>

#include "host/file_name.h"

namespace front {
namespace {

constexpr uint32_t DELETE = 0x7F;
constexpr uint32_t C1_LAST = 0x9F;

// Code points that turn what follows around or isolate it: the text shown is not the text read.
bool reordersText(uint32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

void appendEscaped(std::string* out, std::string_view bytes) {
  for (char byte : bytes) {
    char escaped[8];
    // Without the cast a negative char would be widened with its sign and print as eight hex
    // digits.
    std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(byte));
    *out += escaped;
  }
}

}  // namespace

std::string terminalSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    uint32_t c = 0;
    size_t length = host::file_name::utf8SequenceLength(text, &c);
    if (length == 0) {
      // Only one byte is dropped, so a valid sequence right after a stray byte is still
      // recognised.
      appendEscaped(&out, text.substr(0, 1));
      text.remove_prefix(1);
      continue;
    }
    std::string_view sequence = text.substr(0, length);
    if (c < 0x20 || (c >= DELETE && c <= C1_LAST) || reordersText(c)) {
      appendEscaped(&out, sequence);
    } else {
      out += sequence;
    }
    text.remove_prefix(length);
  }
  return out;
}

}  // namespace front
