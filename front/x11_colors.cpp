/*
 * Turns a colour name or a "#" value into red, green and blue numbers, and writes such a colour as
 * text. Names are found by binary search in a constant table, hexadecimal values are computed from
 * their digits, and both answer nothing for input that does not fit.
 */
#include "front/x11_colors.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>

namespace front {
namespace {

struct X11Name {
  const char* name;  // small letters, no spaces
  int red;
  int green;
  int blue;
};

constexpr X11Name X11_NAMES[] = {
#include "front/x11_colors.inc"
};

constexpr int HEX_DIGITS_MAX = 4;  // per component: X11 reads up to 16 bits

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::optional<Rgb> x11NamedColor(const std::string& name) {
  std::string key;
  for (char c : name) {
    if (c != ' ') key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  const auto* end = std::end(X11_NAMES);
  // The search needs the included table sorted by name in byte order; an entry out of place could
  // make names unfindable.
  const auto* found = std::lower_bound(
      std::begin(X11_NAMES), end, key,
      [](const X11Name& entry, const std::string& text) { return text.compare(entry.name) > 0; });
  if (found == end || key != found->name) return std::nullopt;
  return Rgb{found->red, found->green, found->blue};
}

std::optional<Rgb> x11HexColor(const std::string& value) {
  // An empty value wraps this to the largest size_t, but the test below returns before digits is
  // used.
  size_t digits = value.size() - 1;
  if (value.empty() || value[0] != '#' || digits == 0 || digits % 3 != 0 ||
      digits / 3 > HEX_DIGITS_MAX) {
    return std::nullopt;
  }
  size_t width = digits / 3;
  int components[3] = {};
  for (size_t c = 0; c < 3; ++c) {
    int component = 0;
    for (size_t k = 0; k < width; ++k) {
      int digit = hexDigit(value[1 + c * width + k]);
      if (digit < 0) return std::nullopt;
      component = component * 16 + digit;
    }
    // The digits are the component's high bits; 8 bits are kept.
    int bits = static_cast<int>(width) * 4;
    // "#fff" gives 15 << 4 = 240 per component, not 255; a three-digit abc gives 0xabc >> 4 =
    // 0xab.
    components[c] = bits >= 8 ? component >> (bits - 8) : component << (8 - bits);
  }
  return Rgb{components[0], components[1], components[2]};
}

std::string inWords(const Rgb& color) {
  return std::to_string(color.red) + ", " + std::to_string(color.green) + ", " +
         std::to_string(color.blue);
}

}  // namespace front
