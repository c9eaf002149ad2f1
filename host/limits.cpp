/*
 * Works out the limits on a picture's pixels and an input's bytes and words the refusals; the byte
 * limit is derived from maxPixels, so raising that one number moves both.
 */
#include "host/limits.h"

namespace host {

uint64_t inputLimitOf(uint64_t maxPixels) {
  // Tested by division, since the multiplication itself could wrap round to a small limit; beyond
  // this point the limit stays at UINT64_MAX.
  if (maxPixels > (UINT64_MAX - INPUT_BYTES_BESIDE_PIXELS) / INPUT_BYTES_PER_PIXEL)
    return UINT64_MAX;
  return maxPixels * INPUT_BYTES_PER_PIXEL + INPUT_BYTES_BESIDE_PIXELS;
}

bool Limits::tooManyPixels(int64_t width, int64_t height) const {
  // A negative side would become a huge unsigned one in the product below.
  if (width <= 0 || height <= 0) return false;
  // Both sides fit 32 bits wherever they come from, so the product fits 64.
  return uint64_t(width) * uint64_t(height) > maxPixels;
}

std::string Limits::pixelWords(int64_t width, int64_t height) const {
  std::string words = std::to_string(width) + " x " + std::to_string(height) + " is more than " +
                      std::to_string(maxPixels) + " pixels";
  if (!option.empty()) words += " (" + option + " raises the limit)";
  return words;
}

std::string Limits::inputWords() const {
  std::string words = "larger than the input limit of " + std::to_string(inputBytes()) + " bytes";
  if (!option.empty()) words += " (" + option + " raises it)";
  return words;
}

}  // namespace host
