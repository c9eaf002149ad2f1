/*
 * Converts rows of pixels between depths by way of Rgba, and picks the depth and palette to
 * convert to. The order is two passes: ColorCensus takes every row, defaultDepthOfPng and
 * outputFormat use what it found, then RowConverter goes over the rows again. The census and the
 * converter keep references to the formats they are given, which must outlive them. Both passes
 * reduce colours with paletteColorOf, so a palette made from the census has an entry for each
 * pixel of the same rows.
 */
#include "front/picture.h"

#include <algorithm>

#include "host/host.h"

namespace front {

namespace {

constexpr int32_t RED_BITS_565 = 5;
constexpr int32_t GREEN_BITS_565 = 6;
constexpr int32_t BLUE_BITS_565 = 5;
constexpr int32_t RED_SHIFT_565 = GREEN_BITS_565 + BLUE_BITS_565;
constexpr int32_t GREEN_SHIFT_565 = BLUE_BITS_565;
constexpr int32_t COMPONENT_MAX = 255;
constexpr int32_t BITS_PER_BYTE = 8;

// A component of 8 bits rounded to the nearest value of the given number of bits, and back by
// repeating its top bits, so that every value of few bits comes back as it was.
uint32_t reduce(uint8_t component, int32_t bits) {
  // Adding half the divisor makes the division round to nearest. To 5 bits, 132 becomes (132 * 31
  // + 127) / 255 = 16, which widen turns back into 132.
  uint32_t top = (1u << bits) - 1;
  return (component * top + COMPONENT_MAX / 2) / COMPONENT_MAX;
}
uint8_t widen(uint32_t value, int32_t bits) {
  // Works for 4 to 8 bits, where the second shift isn't negative. 5 bits shift up by 3 and fill
  // the gap with their top 3, so 31 becomes 255 and not 248.
  return static_cast<uint8_t>((value << (BITS_PER_BYTE - bits)) |
                              (value >> (2 * bits - BITS_PER_BYTE)));
}

uint32_t rgbOf(Rgba color) {
  return uint32_t{color.red} | uint32_t{color.green} << 8 | uint32_t{color.blue} << 16;
}
uint32_t keyOf(Rgba color) {
  // Alpha is part of the key, so a transparent NONE_KEY_COLOR and an opaque pixel of the same red,
  // green and blue stay separate entries.
  return rgbOf(color) | uint32_t{color.alpha} << 24;
}

Rgba opaque(Rgba color) {
  color.alpha = OPAQUE;
  return color;
}

bool is565(Rgba color) {
  // Alpha is evened out on both sides, since 5-6-5 has none and only the colour is in question.
  return opaque(unpack565(pack565(color))) == opaque(color);
}

// The colour a palette output keeps of a pixel: transparent ones share the key colour.
Rgba paletteColorOf(Rgba color) {
  return color.alpha == TRANSPARENT ? NONE_KEY_COLOR : opaque(color);
}

// Advances out past the bytes it writes, 2, 3 or 4 of them, so calls in a row fill a row without
// gaps. Palette indices are not handled here: convert writes them itself.
void encodePixel(Rgba color, int32_t depth, uint8_t*& out) {
  switch (depth) {
    case DEPTH_565: {
      uint16_t value = pack565(color);
      *out++ = static_cast<uint8_t>(value & 0xFF);
      *out++ = static_cast<uint8_t>(value >> BITS_PER_BYTE);
      break;
    }
    case DEPTH_RGB:
      *out++ = color.blue;
      *out++ = color.green;
      *out++ = color.red;
      break;
    default:
      *out++ = color.blue;
      *out++ = color.green;
      *out++ = color.red;
      *out++ = color.alpha;
      break;
  }
}

}  // namespace

size_t ImageFormat::rowBytes() const {
  return host::rowBytesOf(width, depth);
}

ImageFormat xpmFormat(const host::FileFacts& facts, std::vector<Rgba> palette) {
  ImageFormat format;
  format.width = facts.width;
  format.height = facts.height;
  format.depth = facts.bitsPerPixel;
  format.palette = std::move(palette);
  return format;
}

host::XpmImage xpmImageOf(const ImageFormat& format) {
  return host::XpmImage{format.width, format.height, format.depth,
                        format.depth == DEPTH_PALETTE ? format.palette : std::vector<Rgba>{}};
}

host::ColorCounter colorCounterOf(const ImageFormat& format) {
  return host::ColorCounter(format.width, format.depth, format.palette);
}

bool ImageFormat::hasTransparentEntry() const {
  return std::any_of(palette.begin(), palette.end(),
                     [](Rgba entry) { return entry.alpha == TRANSPARENT; });
}

uint16_t pack565(Rgba color) {
  // Red lands in bits 11 to 15, green in 5 to 10 and blue in 0 to 4; white gives 0xFFFF.
  return static_cast<uint16_t>(reduce(color.red, RED_BITS_565) << RED_SHIFT_565 |
                               reduce(color.green, GREEN_BITS_565) << GREEN_SHIFT_565 |
                               reduce(color.blue, BLUE_BITS_565));
}

Rgba unpack565(uint16_t value) {
  Rgba color;
  // Red needs no mask: shifting a 16-bit value down by 11 leaves just its 5 bits.
  color.red = widen(uint32_t{value} >> RED_SHIFT_565, RED_BITS_565);
  color.green =
      widen((uint32_t{value} >> GREEN_SHIFT_565) & ((1u << GREEN_BITS_565) - 1), GREEN_BITS_565);
  color.blue = widen(uint32_t{value} & ((1u << BLUE_BITS_565) - 1), BLUE_BITS_565);
  return color;
}

void decodeRow(const ImageFormat& format, const uint8_t* row, Rgba* colors) {
  // A negative width counts as an empty row; colors must have room for width entries.
  int32_t width = std::max(format.width, 0);
  for (int32_t x = 0; x < width; ++x) {
    switch (format.depth) {
      case DEPTH_PALETTE:
        // An index beyond the palette (which the filter never delivers) is black.
        colors[x] = *row < format.palette.size() ? format.palette[*row] : Rgba{};
        row += 1;
        break;
      case DEPTH_565:
        colors[x] = unpack565(static_cast<uint16_t>(row[0] | row[1] << BITS_PER_BYTE));
        row += 2;
        break;
      case DEPTH_RGB:
        colors[x] = Rgba{row[2], row[1], row[0], OPAQUE};
        row += 3;
        break;
      default:
        colors[x] = Rgba{row[2], row[1], row[0], row[3]};
        row += 4;
        break;
    }
  }
}

// Must see each row of the image before its answers hold: the flags only ever switch one way, and
// the colour list grows until it is one past a palette's limit.
void ColorCensus::addRow(const uint8_t* row) {
  size_t width = static_cast<size_t>(std::max(source_.width, 0));
  row_.resize(width);
  decodeRow(source_, row, row_.data());
  for (Rgba color : row_) {
    if (color.alpha == TRANSPARENT) {
      transparent_ = true;
    } else if (color.alpha != OPAQUE) {
      partialAlpha_ = true;
    }
    if (all565_ && !is565(color)) all565_ = false;
    // The 257th colour is kept so that fitsPalette turns false; after that only the flags above
    // still matter, and the map and list stop growing.
    if (colors_.size() > PALETTE_COLORS_MAX) continue;
    Rgba kept = paletteColorOf(color);
    // The map serves as a set: its value is unused, and a colour joins the list only when its key
    // is new.
    if (seen_.try_emplace(keyOf(kept), uint8_t{0}).second) colors_.push_back(kept);
  }
}

int32_t defaultDepthOfPng(const ImageFormat& source, const ColorCensus& census) {
  // Comes first because only 32 bits can hold a partly transparent pixel.
  if (census.partialAlpha()) return DEPTH_RGBA;
  if (source.depth == DEPTH_PALETTE) return DEPTH_PALETTE;
  // Transparent pixels take up one entry together: 255 opaque colours beside them still fit, 256
  // make 257 and lead to 32 bits.
  if (census.transparent()) return census.fitsPalette() ? DEPTH_PALETTE : DEPTH_RGBA;
  // Asked before the palette test, so an opaque image that declares 5-6-5 goes to 16 bits even
  // with few colours.
  if (source.declares565 && census.all565()) return DEPTH_565;
  return census.fitsPalette() ? DEPTH_PALETTE : DEPTH_RGB;
}

bool dropsAlpha(const ColorCensus& census, int32_t depth) {
  if (depth == DEPTH_PALETTE) return census.partialAlpha();
  return depth != DEPTH_RGBA && (census.partialAlpha() || census.transparent());
}

bool outputFormat(const ImageFormat& source, const ColorCensus& census, int32_t depth,
                  ImageFormat* output, bool* droppedAlpha, std::string* reason) {
  ImageFormat out;
  out.width = source.width;
  out.height = source.height;
  out.depth = depth;
  *droppedAlpha = dropsAlpha(census, depth);
  if (depth == DEPTH_PALETTE) {
    if (source.depth == DEPTH_PALETTE) {
      // Order and length stay as they are, unused entries included, because convert copies the
      // indices of such a source unchanged.
      out.palette = source.palette;
      for (Rgba& entry : out.palette)
        entry = paletteColorOf(entry);
    } else if (census.fitsPalette()) {
      // Order of first appearance becomes the index order: the first pixel's colour is entry 0.
      out.palette = census.colors();
    } else {
      *reason = "the image has more than 256 colours; an 8-bit image holds at most 256";
      return false;
    }
  }
  *output = std::move(out);
  return true;
}

RowConverter::RowConverter(const ImageFormat& from, const ImageFormat& to) : from_(from), to_(to) {
  if (to.depth == DEPTH_PALETTE && from.depth != DEPTH_PALETTE) {
    // try_emplace keeps the first of equal entries, so if entries 3 and 7 match, pixels get 3. An
    // index is one byte, so the palette may have at most 256 entries.
    for (size_t i = 0; i < to.palette.size(); ++i)
      indexOf_.try_emplace(keyOf(to.palette[i]), static_cast<uint8_t>(i));
  }
}

bool RowConverter::convert(const uint8_t* in, uint8_t* out) {
  size_t width = static_cast<size_t>(std::max(from_.width, 0));
  if (from_.depth == DEPTH_PALETTE && to_.depth == DEPTH_PALETTE) {
    // Indices pass through without a look at either palette, which is right only while both have
    // the same order.
    std::copy(in, in + width, out);
    return true;
  }
  colors_.resize(width);
  decodeRow(from_, in, colors_.data());
  for (Rgba color : colors_) {
    if (to_.depth == DEPTH_PALETTE) {
      auto found = indexOf_.find(keyOf(paletteColorOf(color)));
      // The entries of out before this pixel have already been written, so the row is not usable
      // after a false.
      if (found == indexOf_.end()) return false;
      *out++ = found->second;
      continue;
    }
    if (to_.depth != DEPTH_RGBA) color = opaque(color);
    encodePixel(color, to_.depth, out);
  }
  return true;
}

}  // namespace front
