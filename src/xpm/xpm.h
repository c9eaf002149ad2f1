// The XPM format module: the operations behind the filter's entry points and the stages that
// the entry points hide.
#pragma once

#include <cstddef>
#include <cstdint>

#include "src/xpm/reader.h"
#include "xpmfilter/records.h"

// Shared by the reading and the writing side.
// A palette image has 1 to this many colours; a larger num_colors announces direct colour.
inline constexpr int32_t XPM_PALETTE_COLORS_MAX = 256;
// Direct colour defines one two-character code for each byte value.
inline constexpr int32_t XPM_DIRECT_CODES = 256;
inline constexpr int32_t XPM_DIRECT_CODE_LENGTH = 2;
// Palette entries as the kernel takes and gives them: blue, green, red, 0.
inline constexpr auto XPM_PALETTE_ENTRY_BYTES = static_cast<size_t>(FLT_PALETTE_ENTRY_BYTES);
inline constexpr int32_t XPM_BITS_PER_BYTE = 8;

// The values string holds at most this many characters.
inline constexpr int32_t XPM_VALUES_TEXT_MAX = 80;

// The four numbers of the values string.
struct XpmHeaderValues {
  int32_t width = 0;
  int32_t height = 0;
  uint32_t num_colors = 0;
  int32_t chars_per_pixel = 0;
};

struct XpmProbeInfo {
  int32_t width;
  int32_t height;
  int32_t bitsPerPixel;
};

// Reads the values string: skips to the first double quote (or end-of-data mark), then collects up
// to XPM_VALUES_TEXT_MAX characters up to the closing quote into text (NUL-terminated). False when
// the data ends first or the string is longer. The end-of-data mark is compared as a whole value,
// so a byte 0xFF is an ordinary character.
bool xpmReadValuesText(XpmReadContext& context, int64_t handle,
                       char (&text)[XPM_VALUES_TEXT_MAX + 1]);

// Scans "%d%d%lu%d" with a 32-bit unsigned third item: four decimal numbers, each after optional
// white space and a sign. Scanning stops at the first item that is not a number or does not fit
// its field; that item and the ones after it keep 0.
XpmHeaderValues xpmScanValues(const char* text);

// Bits per pixel announced by num_colors: 8, 16, 24 or 32.
int32_t xpmBitsPerPixel(uint32_t num_colors);

// 1 when the open file handle is an XPM file, with info filled; 0 otherwise.
int32_t xpmProbe(int64_t handle, XpmProbeInfo* info);

// The loader and the writer; result codes of xpmfilter/records.h.
int32_t xpmLoad(const FltLoadRequest* request);
int32_t xpmSave(FltSaveRequest* request);
