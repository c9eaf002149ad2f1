// The loader: an XPM file by name into rows handed to the caller one by one, and a palette set on
// the caller's bitmap through the kernel.
#pragma once

#include <cstdint>

#include "src/xpm/failure.h"
#include "xpmfilter/kernel.h"

// Where a load's results go. The bitmap is only handed to kernelSetPalette; everything else the
// load tells its caller goes through the callbacks, with the caller's context.
struct XpmLoadTarget {
  const char16_t* fileName = nullptr;
  FltBitmap* bitmap = nullptr;
  void* context = nullptr;
  // Each decoded row, rows from 0: the image's width x bytes per pixel bytes, valid during the
  // call. False stops the load.
  bool (*takeRow)(void* context, uint8_t* row, int32_t rowIndex, bool first, bool last) = nullptr;
  // A direct-colour image: the bitmap gets no palette.
  void (*dropPalette)(void* context) = nullptr;
};

// Loads the file; false with the failure noted. Every kernel block and the file are released
// whichever way the load ends, an exception from a callback included.
bool xpmLoad(const XpmLoadTarget& target, XpmFailure& failure);
