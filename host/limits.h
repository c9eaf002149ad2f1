// The limits every front end puts on an input, and their words: a picture of more pixels than the
// pixel limit is refused from its header, and an input of more bytes than the input limit before
// it is read whole. xpmtool, the picture interface and the page apply the same ones.
#pragma once

#include <cstdint>
#include <string>

namespace host {

// Pixels a picture may have unless the user allows more: as many as Pillow takes before it
// refuses an image as a decompression bomb.
inline constexpr uint64_t DEFAULT_MAX_PIXELS = 178956970;

// Inputs larger than this many bytes per pixel of the pixel limit, plus a little for the colour
// section, are refused: more than the direct-colour form's two characters per byte of a 32-bit
// pixel and a row's quotes and comma need.
inline constexpr uint64_t INPUT_BYTES_PER_PIXEL = 16;
inline constexpr uint64_t INPUT_BYTES_BESIDE_PIXELS = uint64_t{1} << 20;

// The input limit that goes with a pixel limit.
uint64_t inputLimitOf(uint64_t maxPixels);

struct Limits {
  uint64_t maxPixels = DEFAULT_MAX_PIXELS;
  // The front end's option that raises the limits ("--max-pixels"), named in the words; empty
  // where there is none.
  std::string option;

  uint64_t inputBytes() const { return inputLimitOf(maxPixels); }
  // Whether a picture of this size is beyond the pixel limit (a size of 0 or less never is).
  bool tooManyPixels(int64_t width, int64_t height) const;
  // "20000 x 20000 is more than 178956970 pixels (--max-pixels raises the limit)".
  std::string pixelWords(int64_t width, int64_t height) const;
  // "larger than the input limit of 2864359296 bytes (--max-pixels raises it)".
  std::string inputWords() const;
};

}  // namespace host
