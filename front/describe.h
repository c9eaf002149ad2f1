// What xpmtool info says of a file, in the words and figures that every front end showing it
// gives: the members of its JSON object that follow "file", and its line after the file's name.
// A PNG's description is the PNG part's (front/png_io.h).
#pragma once

#include <string>

#include "front/picture.h"
#include "host/colors.h"
#include "host/host.h"

namespace front {

struct Description {
  std::string json;  // "\"format\": \"xpm\", \"width\": 16, ..."
  std::string line;  // "16 x 16, 8 bits per pixel, image size 256 bytes, 9 colours (palette of 9)"
};

// The colours' members of a JSON object: "colors", and "colorsExact": false where the count is a
// bound.
std::string jsonColorMembers(const host::ColorCount& colors);

// An XPM as the filter reads it: its facts, the format of its rows (the palette's size for 8
// bits) and its colours, counted as the filter gives them (None as its key colour).
Description describeXpm(const host::FileFacts& facts, const ImageFormat& format,
                        const host::ColorCount& colors);

}  // namespace front
