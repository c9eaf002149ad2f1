/*
 * Writes text as JSON strings in pure ASCII, decoding UTF-8 one sequence at a time and escaping by
 * code point. jsonString loses invalid bytes to U+FFFD, so jsonFileMembers checks the name with
 * isValidUtf8 and adds a second, exact member when that loss would occur.
 */
#include "front/json.h"

#include <cstdint>

#include "host/file_name.h"
#include "src/xpm/xpm.h"

namespace front {
namespace {

constexpr uint32_t REPLACEMENT_CHARACTER = 0xFFFD;

void appendUnit(std::string* out, uint32_t unit) {
  char escaped[8];
  std::snprintf(escaped, sizeof escaped, "\\u%04x", unsigned(unit));
  *out += escaped;
}

bool isValidUtf8(std::string_view text) {
  while (!text.empty()) {
    uint32_t c = 0;
    size_t length = host::file_name::utf8SequenceLength(text, &c);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

}  // namespace

std::string jsonString(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    uint32_t c = 0;
    size_t length = host::file_name::utf8SequenceLength(text, &c);
    if (length == 0) {
      c = REPLACEMENT_CHARACTER;
      // One byte per replacement: two stray bytes give two U+FFFD, and decoding resumes at the
      // very next byte.
      length = 1;
    }
    text.remove_prefix(length);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else if (c >= 0x10000) {
      c -= 0x10000;
      appendUnit(&out, 0xD800 + (c >> 10));
      appendUnit(&out, 0xDC00 + (c & 0x3FF));
    } else {
      appendUnit(&out, c);
    }
  }
  return out + "\"";
}

std::string jsonFileMembers(const std::string& file) {
  std::string members = "\"file\": " + jsonString(file);
  // jsonString doubles the backslashes of the printable form, so a parser gets back single ones.
  if (!isValidUtf8(file)) members += ", \"fileEscaped\": " + jsonString(xpmPrintable(file));
  return members;
}

}  // namespace front
