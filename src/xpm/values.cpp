// The values string: its text through the character reader, the scan of its four numbers, the
// depth that num_colors announces, and the layout of a load. Shared by the probe and the loader.
#include <climits>

#include "src/xpm/header.h"

namespace {

constexpr uint32_t XPM_BPP16_FIRST = XPM_PALETTE_COLORS_MAX + 1;
constexpr uint32_t XPM_BPP24_FIRST = 65536;
constexpr uint32_t XPM_BPP32_FIRST = 2147483647;

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// One decimal item: white space, an optional sign, at least one digit. The magnitude may be at
// most maxMagnitude; false when there is no number or it does not fit.
bool scanNumber(const char*& text, uint64_t maxMagnitude, bool& negative, uint64_t& magnitude) {
  const char* p = text;
  while (isSpace(*p))
    ++p;
  const bool minus = *p == '-';
  if (minus || *p == '+') ++p;
  auto digit = static_cast<uint8_t>(*p - '0');  // above 9 for every byte but a digit
  if (digit > 9) return false;
  uint64_t value = 0;
  do {
    value = value * 10 + digit;
    if (value > maxMagnitude) return false;
    digit = static_cast<uint8_t>(*++p - '0');
  } while (digit <= 9);
  negative = minus;
  magnitude = value;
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

XpmLayout layoutOf(const XpmHeaderValues& values) {
  XpmLayout layout{values.width, values.height, false, 1, 0, values.chars_per_pixel};
  if (values.num_colors <= uint32_t{XPM_PALETTE_COLORS_MAX}) {
    layout.entryCount = static_cast<int32_t>(values.num_colors);
  } else {
    // The file's chars_per_pixel only had to be positive.
    layout.direct = true;
    layout.bytesPerPixel = xpmBitsPerPixel(values.num_colors) / 8;
    layout.entryCount = XPM_DIRECT_CODES;
    layout.codeLength = XPM_DIRECT_CODE_LENGTH;
  }
  return layout;
}

}  // namespace

bool xpmReadValuesText(XpmReadContext& context, int64_t handle,
                       char (&text)[XPM_VALUES_TEXT_MAX + 1]) {
  if (!xpmFindQuote(context, handle)) return false;
  XpmStringChars chars(context, handle);
  int32_t length = 0;
  for (;;) {
    int32_t c = chars.next();
    if (c == '"') break;
    if (c == XPM_END_OF_DATA || length == XPM_VALUES_TEXT_MAX) {
      chars.settle();
      return false;
    }
    text[length++] = static_cast<char>(c);
  }
  chars.settle();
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

bool xpmReadHeader(XpmReadContext& context, int64_t handle, XpmLayout& layout,
                   XpmFailure& failure) {
  char text[XPM_VALUES_TEXT_MAX + 1];
  if (!xpmReadValuesText(context, handle, text)) {
    return failure.note(XpmFailureKind::ValuesUnreadable, xpmConsumed(context));
  }
  const XpmHeaderValues values = xpmScanValues(text);
  failure.header = values;
  if (values.num_colors == 0 || values.chars_per_pixel <= 0) {
    return failure.note(XpmFailureKind::NoColors, xpmConsumed(context));
  }
  // A palette code longer than a record holds is refused rather than cut.
  if (values.num_colors <= uint32_t{XPM_PALETTE_COLORS_MAX} &&
      values.chars_per_pixel > XPM_CODE_MAX) {
    return failure.note(XpmFailureKind::CodeTooLong, xpmConsumed(context));
  }
  layout = layoutOf(values);
  return true;
}
