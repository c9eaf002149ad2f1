/*
 * Counts the distinct colours of rows handed in one at a time and puts the result in words for
 * messages. Each pixel becomes a number that either sets a bit in a table or, when it is not
 * opaque at 32 bits, enters a hash set. Both grow across addRow calls, and count() reads them
 * without changing them, so it may be asked between rows. The text functions work from a finished
 * ColorCount and keep no state.
 */
#include "host/colors.h"

#include <algorithm>
#include <cstdlib>

namespace host {

namespace {

constexpr int32_t DEPTH_PALETTE = 8;
constexpr int32_t DEPTH_565 = 16;
constexpr int32_t DEPTH_RGB = 24;
constexpr size_t PALETTE_VALUES = 256;
constexpr size_t VALUES_565 = size_t{1} << 16;
constexpr size_t RGB_VALUES = size_t{1} << 24;
constexpr size_t WORD_BITS = 64;
// Alpha 255 is opaque, and opaque pixels never go to the set: no key of it is ever 0xFFFFFFFF.
constexpr uint32_t EMPTY_KEY = 0xFFFFFFFF;
constexpr uint32_t HASH_MULTIPLIER = 0x9E3779B1;  // Fibonacci hashing

// Leaves the top byte zero, so the result is below RGB_VALUES and can index the bit table, and an
// alpha can be put above it: red 1, green 2, blue 3 give 0x030201.
uint32_t rgbOf(uint8_t red, uint8_t green, uint8_t blue) {
  return uint32_t{red} | uint32_t{green} << 8 | uint32_t{blue} << 16;
}

}  // namespace

std::string counted(uint64_t count, const char* singular, const char* plural) {
  return std::to_string(count) + " " + (count == 1 ? singular : plural);
}

std::string colorsInWords(const ColorCount& count) {
  return (count.exact ? "" : "more than ") + counted(count.colors, "colour", "colours");
}

// A negative width becomes 0, which makes addRow read nothing. A depth other than 8, 16 or 24 is
// handled as 32 bits.
ColorCounter::ColorCounter(int32_t width, int32_t depth, std::vector<Rgba> palette)
    : width_(static_cast<size_t>(std::max(width, 0))), depth_(depth), palette_(std::move(palette)) {
  seenValues_ = depth == DEPTH_PALETTE ? PALETTE_VALUES
                : depth == DEPTH_565   ? VALUES_565
                                       : RGB_VALUES;
}

ColorCounter::~ColorCounter() {
  std::free(seen_);
}

// Returns true only the first time a value comes, which lets callers count as they mark. Value 200
// is bit 8 of word 3. The value must be below seenValues_, as there is no check here.
bool ColorCounter::markSeen(size_t value) {
  if (seen_ == nullptr) {
    // calloc's zeros cost no memory until a page is touched.
    seen_ = static_cast<uint64_t*>(std::calloc(seenValues_ / WORD_BITS, sizeof(uint64_t)));
    if (seen_ == nullptr) throw std::bad_alloc();
  }
  uint64_t& word = seen_[value / WORD_BITS];
  const uint64_t bit = uint64_t{1} << (value % WORD_BITS);
  if ((word & bit) != 0) return false;
  word |= bit;
  return true;
}

void ColorCounter::addOtherAlpha(uint32_t key) {
  if (overflowed_) return;
  // Twice the maximum gives 131072 slots, a power of two, so the mask can replace a modulo. At
  // most half are ever filled, so the probe always meets a free slot and ends.
  if (others_.empty()) others_.assign(2 * OTHER_ALPHA_COLORS_MAX, EMPTY_KEY);
  const size_t mask = others_.size() - 1;
  for (size_t slot = (key * HASH_MULTIPLIER) & mask;; slot = (slot + 1) & mask) {
    if (others_[slot] == key) return;
    if (others_[slot] != EMPTY_KEY) continue;
    // Checked only once the key is known to be new: a full set still accepts repeats of its own
    // colours and stays exact.
    if (otherCount_ == OTHER_ALPHA_COLORS_MAX) {
      overflowed_ = true;
      return;
    }
    others_[slot] = key;
    ++otherCount_;
    return;
  }
}

void ColorCounter::addRow(const uint8_t* row) {
  for (size_t x = 0; x < width_; ++x) {
    switch (depth_) {
      case DEPTH_PALETTE:
        // The result is dropped because two indices may hold the same colour; count() settles that
        // from the palette.
        markSeen(row[x]);
        break;
      case DEPTH_565:
        if (markSeen(size_t{row[2 * x]} | size_t{row[2 * x + 1]} << 8)) ++distinct_;
        break;
      case DEPTH_RGB: {
        const uint8_t* p = row + 3 * x;
        if (markSeen(rgbOf(p[2], p[1], p[0]))) ++distinct_;
        break;
      }
      default: {
        const uint8_t* p = row + 4 * x;
        const uint32_t rgb = rgbOf(p[2], p[1], p[0]);
        if (p[3] != ALPHA_OPAQUE) {
          addOtherAlpha(rgb | uint32_t{p[3]} << 24);
        } else if (markSeen(rgb)) {
          ++distinct_;
        }
        break;
      }
    }
  }
}

ColorCount ColorCounter::count() const {
  if (depth_ != DEPTH_PALETTE) return ColorCount{distinct_ + otherCount_, !overflowed_};
  // Entries of one colour are one colour.
  std::vector<uint32_t> keys;
  for (size_t i = 0; seen_ != nullptr && i < PALETTE_VALUES; ++i) {
    if ((seen_[i / WORD_BITS] >> (i % WORD_BITS) & 1) == 0) continue;
    // An index beyond the palette counts as opaque black, the default Rgba.
    const Rgba color = i < palette_.size() ? palette_[i] : Rgba{};
    keys.push_back(rgbOf(color.red, color.green, color.blue) | uint32_t{color.alpha} << 24);
  }
  std::sort(keys.begin(), keys.end());
  return ColorCount{static_cast<uint64_t>(std::unique(keys.begin(), keys.end()) - keys.begin())};
}

std::string directColorCause(bool partialAlpha, bool declared565, const ColorCount& colors) {
  // The order decides: partial transparency outranks 5-6-5, and the number of colours is named
  // only when neither holds.
  if (partialAlpha) return "its partly transparent pixels";
  if (declared565) return "its 5-6-5 colours (sBIT)";
  return "its " + colorsInWords(colors);
}

std::string directColorWarning(const std::string& cause, int32_t depth) {
  return (cause.empty() ? std::string("the picture makes") : cause + " make") + " a " +
         std::to_string(depth) +
         "-bit XPM, the filter's direct-colour extension, which only this filter reads (libXpm, "
         "gdk-pixbuf and netpbm refuse it)";
}

}  // namespace host
