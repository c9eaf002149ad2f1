// PNG files through libpng.
#pragma once

#include <string>

#include "tools/picture.h"

namespace xpmtool {

// Reads a PNG: a palette PNG becomes an 8-bit picture with its palette in order (alpha from its
// tRNS chunk), any other a 32-bit one. Components of 16 bits are scaled to 8. False with a reason
// when the file cannot be read or is not a usable PNG.
bool readPng(const std::string& path, Picture* picture, std::string* reason);

// Writes a picture of a settled depth: 8 as a palette PNG (1, 2, 4 or 8 bits per index, as few as
// the palette allows), 16 as RGB with an sBIT chunk saying 5-6-5, 24 as RGB, 32 as RGBA.
bool writePng(const std::string& path, const Picture& picture, std::string* reason);

}  // namespace xpmtool
