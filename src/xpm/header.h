// The header: the probe that recognises an XPM file, and the values string that both the probe and
// the loader read, with what its four numbers make of a load.
#pragma once

#include <cstdint>

#include "src/xpm/failure.h"
#include "src/xpm/format.h"
#include "src/xpm/reader.h"

// What the probe tells of a file.
struct XpmProbeInfo {
  int32_t width = 0;
  int32_t height = 0;
  int32_t bitsPerPixel = 0;
};

// What the values string makes of a load.
struct XpmLayout {
  int32_t width = 0;
  int32_t height = 0;
  bool direct = false;
  int32_t bytesPerPixel = 1;
  int32_t entryCount = 0;
  int32_t codeLength = 0;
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

// True when the open file handle is an XPM file, with info filled. The handle is left just after
// the last byte that reading one byte per call would have taken.
bool xpmProbe(int64_t handle, XpmProbeInfo& info, XpmFailure& failure);

// The probe's second step alone: the values string from where the context stands, with the
// probe's rules. Lets a host that explains a refused file tell a file without the XPM comment from
// one that is no XPM at all.
bool xpmProbeValues(XpmReadContext& context, int64_t handle, XpmProbeInfo& info,
                    XpmFailure& failure);

// The loader's header: the values string read and checked, and the layout of the load it gives.
// The failure's header holds the numbers once they are read.
bool xpmReadHeader(XpmReadContext& context, int64_t handle, XpmLayout& layout, XpmFailure& failure);
