// Colour reduction for --colors: a picture of any colours becomes a palette of at most N entries,
// chosen and dithered by libimagequant.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "front/picture.h"

namespace front {

// A picture reduced to a palette: the 8-bit format and one index per pixel, rows top first.
struct ReducedImage {
  ImageFormat format;
  std::vector<uint8_t> indices;
  bool droppedAlpha = false;  // a partly transparent pixel became opaque or transparent
};

// Reduces width x height RGBA pixels to at most maxColors entries. An entry more than half
// transparent becomes a transparent entry (None in XPM), the others opaque. False with a reason.
bool reduceColors(const std::vector<Rgba>& pixels, int32_t width, int32_t height, int32_t maxColors,
                  ReducedImage* reduced, std::string* reason);

}  // namespace front
