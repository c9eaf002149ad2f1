// Colours as every front end counts them and tells of them: a palette entry with its alpha, the
// number of distinct colours of a picture counted in fixed memory as its rows arrive, and the
// warning a front end gives when it writes the filter's direct-colour extension.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace host {

inline constexpr uint8_t ALPHA_OPAQUE = 255;
inline constexpr uint8_t ALPHA_TRANSPARENT = 0;

struct Rgba {
  uint8_t red = 0;
  uint8_t green = 0;
  uint8_t blue = 0;
  uint8_t alpha = ALPHA_OPAQUE;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

// How many colours a picture has. The count is exact unless `exact` is false: the picture has more
// than `colors`, and counting them all would take more memory than the counter's tables.
struct ColorCount {
  uint64_t colors = 0;
  bool exact = true;
};

// The count and the noun, singular for 1: "1 colour entry", "2 colour entries".
std::string counted(uint64_t count, const char* singular, const char* plural);
// "1 colour", "300 colours", "more than 16842752 colours".
std::string colorsInWords(const ColorCount& count);

// The distinct colours of a picture's pixels, counted as its rows arrive in the host's layout
// (8 bits per pixel an index into the palette, 16 a little-endian 5-6-5 value, 24 blue, green,
// red, 32 blue, green, red, alpha; the order of the components does not change a count).
//
// The rule, the same for every front end: 8, 16 and 24 bits are counted exactly, in a table of a
// bit per possible value (2 MiB for 24 bits); palette entries of one colour are one colour. At
// 32 bits a colour is its red, green, blue and alpha: opaque pixels are counted exactly in the
// 24-bit table, the others in a set of at most OTHER_ALPHA_COLORS_MAX colours; a picture with more
// of those is counted as having more than the colours seen until the set was full. The tables are
// taken from the system as they are first touched, so that a small picture costs little.
class ColorCounter {
 public:
  static constexpr size_t OTHER_ALPHA_COLORS_MAX = size_t{1} << 16;

  ColorCounter(int32_t width, int32_t depth, std::vector<Rgba> palette = {});
  ~ColorCounter();
  ColorCounter(const ColorCounter&) = delete;
  ColorCounter& operator=(const ColorCounter&) = delete;

  void addRow(const uint8_t* row);
  ColorCount count() const;

 private:
  bool markSeen(size_t value);
  void addOtherAlpha(uint32_t key);

  size_t width_;
  int32_t depth_;
  std::vector<Rgba> palette_;
  uint64_t* seen_ = nullptr;  // a bit per value, zeroed by the system
  size_t seenValues_ = 0;
  uint64_t distinct_ = 0;  // values marked in seen_
  // 32 bits, pixels that are not opaque: an open-addressed set of keys, EMPTY_KEY where free.
  std::vector<uint32_t> others_;
  size_t otherCount_ = 0;
  bool overflowed_ = false;
};

// Why a picture becomes the direct-colour extension rather than a palette XPM: its partly
// transparent pixels, its 5-6-5 colours (a PNG that declares them in its sBIT chunk), or else its
// number of colours.
std::string directColorCause(bool partialAlpha, bool declared565, const ColorCount& colors);
// The warning of every front end that writes the extension: "its 1200 colours make a 24-bit XPM,
// the filter's direct-colour extension, which only this filter reads (libXpm, gdk-pixbuf and
// netpbm refuse it)". Without a cause: "the picture makes a 24-bit XPM, the filter's ...".
std::string directColorWarning(const std::string& cause, int32_t depth);

}  // namespace host
