// The XPM format's limits as this module reads and writes it, the four numbers of the values
// string, and the module's name in the kernel's bookkeeping. Shared by every stage; includes
// nothing of the module's own.
#pragma once

#include <cstddef>
#include <cstdint>

// The origin that every kernelAlloc and kernelFree of the module names, for the kernel's
// bookkeeping; hosts and tests that check the bookkeeping take it from here.
inline constexpr char16_t XPM_ORIGIN[] = u"Common/xpm";

// A palette image has 1 to this many colours; a larger num_colors announces direct colour.
inline constexpr int32_t XPM_PALETTE_COLORS_MAX = 256;
// Direct colour defines one two-character code for each byte value.
inline constexpr int32_t XPM_DIRECT_CODES = 256;
inline constexpr int32_t XPM_DIRECT_CODE_LENGTH = 2;

// A pixel code holds at most this many characters, followed by a NUL.
inline constexpr int32_t XPM_CODE_MAX = 7;
inline constexpr size_t XPM_CODE_CAPACITY = XPM_CODE_MAX + 1;

// The values string holds at most this many characters.
inline constexpr int32_t XPM_VALUES_TEXT_MAX = 80;

// Text buffers of a colour pair: the key and the value keep at most this many characters.
inline constexpr int32_t XPM_COLOR_KEY_MAX = 2;
inline constexpr int32_t XPM_COLOR_VALUE_MAX = 39;

// The value that gives the key colour (exactly this, letter case included).
inline constexpr char XPM_NONE_NAME[] = "None";

// The blanks that part the words of a colour entry and of the signature comment.
inline bool xpmIsBlank(int32_t c) {
  return c == ' ' || c == '\t';
}

// The four numbers of the values string.
struct XpmHeaderValues {
  int32_t width = 0;
  int32_t height = 0;
  uint32_t num_colors = 0;
  int32_t chars_per_pixel = 0;
};
