// The values string: its text through the character reader, the scan of its four numbers, and the
// depth that num_colors announces. Shared by the probe and the loader.
#include <climits>

#include "src/xpm/xpm.h"

namespace {

constexpr uint32_t XPM_BPP16_FIRST = XPM_PALETTE_COLORS_MAX + 1;
constexpr uint32_t XPM_BPP24_FIRST = 65536;
constexpr uint32_t XPM_BPP32_FIRST = 2147483647;
constexpr int32_t XPM_DECIMAL_BASE = 10;

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// One decimal item: white space, an optional sign, at least one digit. The magnitude may be at
// most maxMagnitude; false when there is no number or it does not fit.
bool scanNumber(const char*& text, uint64_t maxMagnitude, bool& negative, uint64_t& magnitude) {
  const char* p = text;
  while (isSpace(*p))
    ++p;
  negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (*p < '0' || *p > '9') return false;
  magnitude = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    magnitude = magnitude * XPM_DECIMAL_BASE + static_cast<uint64_t>(*p - '0');
    if (magnitude > maxMagnitude) return false;
  }
  text = p;
  return true;
}

bool scanSigned(const char*& text, int32_t& out) {
  bool negative = false;
  uint64_t magnitude = 0;
  constexpr uint64_t XPM_MAX_NEGATIVE_MAGNITUDE = uint64_t{INT32_MAX} + 1;
  if (!scanNumber(text, XPM_MAX_NEGATIVE_MAGNITUDE, negative, magnitude)) return false;
  if (!negative && magnitude > INT32_MAX) return false;
  out = negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude))
                 : static_cast<int32_t>(magnitude);
  return true;
}

bool scanUnsigned(const char*& text, uint32_t& out) {
  bool negative = false;
  uint64_t magnitude = 0;
  if (!scanNumber(text, UINT32_MAX, negative, magnitude)) return false;
  uint32_t value = static_cast<uint32_t>(magnitude);
  out = negative ? 0u - value : value;  // a '-' negates modulo 2^32, as the C scan does
  return true;
}

}  // namespace

bool xpmReadValuesText(XpmReadContext& context, int64_t handle,
                       char (&text)[XPM_VALUES_TEXT_MAX + 1]) {
  int32_t c = 0;
  do {
    xpmSkipToQuote(context);
    c = xpmNextChar(context, handle);
  } while (c != XPM_DOUBLE_QUOTE && c != XPM_END_OF_DATA);
  if (c == XPM_END_OF_DATA) return false;
  int32_t length = 0;
  for (;;) {
    c = xpmNextChar(context, handle);
    if (c == XPM_DOUBLE_QUOTE) break;
    if (c == XPM_END_OF_DATA || length == XPM_VALUES_TEXT_MAX) return false;
    text[length++] = static_cast<char>(c);
  }
  text[length] = 0;
  return true;
}

XpmHeaderValues xpmScanValues(const char* text) {
  XpmHeaderValues values;
  if (scanSigned(text, values.width) && scanSigned(text, values.height) &&
      scanUnsigned(text, values.num_colors)) {
    scanSigned(text, values.chars_per_pixel);
  }
  return values;
}

int32_t xpmBitsPerPixel(uint32_t num_colors) {
  if (num_colors >= XPM_BPP32_FIRST) return 32;
  if (num_colors >= XPM_BPP24_FIRST) return 24;
  if (num_colors >= XPM_BPP16_FIRST) return 16;
  return 8;
}
