/*
 * Converts pictures between palette, 5-6-5, RGB and RGBA depths, and to and from the byte layout
 * of the host's images. The depth decides where a picture's content lives: indices plus a palette,
 * or one Rgba per pixel. A depth picked by defaultDepthOfPng can be handed to changeDepth, which
 * builds a new picture, and toHostImage then lays that out as bytes; fromHostImage goes the other
 * way. The 5-6-5 paths share pack565 and unpack565, so they round alike.
 */
#include "tools/picture.h"

#include <algorithm>
#include <unordered_map>

namespace xpmtool {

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
  uint32_t top = (1u << bits) - 1;
  // Adding half the divisor makes the division round to nearest: 128 at 5 bits gives (3968 + 127)
  // / 255 = 16.
  return (component * top + COMPONENT_MAX / 2) / COMPONENT_MAX;
}
uint8_t widen(uint32_t value, int32_t bits) {
  // At 5 bits, 16 becomes 128 | 4 = 132, which reduce turns back into 16. The right shift needs at
  // least 4 bits, or its count would be negative.
  return static_cast<uint8_t>((value << (BITS_PER_BYTE - bits)) |
                              (value >> (2 * bits - BITS_PER_BYTE)));
}

uint32_t keyOf(Rgba color) {
  // Widening before the shifts keeps the arithmetic unsigned. Alpha is part of the key, so colours
  // that differ only in alpha count as different.
  return uint32_t{color.red} | uint32_t{color.green} << 8 | uint32_t{color.blue} << 16 |
         uint32_t{color.alpha} << 24;
}

Rgba opaque(Rgba color) {
  color.alpha = OPAQUE;
  return color;
}

bool is565(Rgba color) {
  // True when packing loses nothing. The inner opaque makes the comparison independent of the
  // alpha that unpack565 leaves.
  return color.alpha == OPAQUE && opaque(unpack565(pack565(color))) == color;
}

}  // namespace

bool Picture::hasAlpha() const {
  if (depth == DEPTH_PALETTE) {
    // Only the entries that pixels use count.
    std::vector<bool> used(palette.size(), false);
    // Every index must be below the palette's size, since it addresses used directly.
    for (uint8_t index : indices)
      used[index] = true;
    for (size_t i = 0; i < palette.size(); ++i) {
      if (used[i] && palette[i].alpha != OPAQUE) return true;
    }
    return false;
  }
  return std::any_of(pixels.begin(), pixels.end(),
                     [](Rgba color) { return color.alpha != OPAQUE; });
}

bool isDepth(int32_t depth) {
  return depth == DEPTH_PALETTE || depth == DEPTH_565 || depth == DEPTH_RGB || depth == DEPTH_RGBA;
}

size_t countColors(const Picture& picture) {
  std::vector<uint32_t> keys;
  if (picture.depth == DEPTH_PALETTE) {
    std::vector<bool> used(picture.palette.size(), false);
    for (uint8_t index : picture.indices)
      used[index] = true;
    for (size_t i = 0; i < used.size(); ++i) {
      if (used[i]) keys.push_back(keyOf(picture.palette[i]));
    }
  } else {
    keys.reserve(picture.pixels.size());
    for (Rgba color : picture.pixels)
      keys.push_back(keyOf(color));
  }
  // std::unique drops only neighbouring duplicates, so the keys are sorted first. Palette entries
  // of equal colour thus count once.
  std::sort(keys.begin(), keys.end());
  return static_cast<size_t>(std::unique(keys.begin(), keys.end()) - keys.begin());
}

int32_t defaultDepthOfPng(const Picture& picture) {
  if (picture.hasAlpha()) return DEPTH_RGBA;
  if (picture.depth == DEPTH_PALETTE) return DEPTH_PALETTE;
  // A declaration alone is not enough: one pixel that 5-6-5 cannot hold exactly sends the picture
  // on to the colour count.
  if (picture.declares565 && std::all_of(picture.pixels.begin(), picture.pixels.end(), is565)) {
    return DEPTH_565;
  }
  return countColors(picture) <= PALETTE_COLORS_MAX ? DEPTH_PALETTE : DEPTH_RGB;
}

bool changeDepth(const Picture& picture, int32_t depth, Picture* result, bool* droppedAlpha,
                 std::string* reason) {
  *droppedAlpha = depth != DEPTH_RGBA && picture.hasAlpha();
  // Built apart from the result, so a refusal leaves *result untouched, although *droppedAlpha is
  // already set by then.
  Picture out;
  out.width = picture.width;
  out.height = picture.height;
  out.depth = depth;
  size_t count = picture.pixelCount();
  if (depth == DEPTH_PALETTE) {
    if (picture.depth == DEPTH_PALETTE) {
      // Unused and duplicate entries are kept in place, so the indices can be copied unchanged.
      out.palette = picture.palette;
      for (Rgba& entry : out.palette)
        entry = opaque(entry);
      out.indices = picture.indices;
    } else {
      std::unordered_map<uint32_t, uint8_t> indexOf;
      out.indices.resize(count);
      for (size_t i = 0; i < count; ++i) {
        Rgba color = opaque(picture.pixels[i]);
        // The 0 is a placeholder for a new colour, replaced below by its palette position. Colours
        // are numbered by first appearance: red, blue, red gives 0, 1, 0.
        auto [found, added] = indexOf.try_emplace(keyOf(color), uint8_t{0});
        if (added) {
          // Checked before adding, so the position stored is at most 255 and fits a byte. The
          // 257th distinct colour is refused; the message counts colours with alpha removed, as
          // this loop does.
          if (out.palette.size() == PALETTE_COLORS_MAX) {
            Picture colorsOnly = picture;
            for (Rgba& each : colorsOnly.pixels)
              each = opaque(each);
            *reason = "the image has " + std::to_string(countColors(colorsOnly)) +
                      " colours; an 8-bit image holds at most 256";
            return false;
          }
          found->second = static_cast<uint8_t>(out.palette.size());
          out.palette.push_back(color);
        }
        out.indices[i] = found->second;
      }
    }
  } else {
    out.pixels.resize(count);
    for (size_t i = 0; i < count; ++i) {
      Rgba color = picture.color(i);
      if (depth == DEPTH_565) {
        // Going there and back stores the colour that 5-6-5 can really hold, so the loss shows in
        // the result.
        color = unpack565(pack565(color));
      } else if (depth == DEPTH_RGB) {
        color = opaque(color);
      }
      out.pixels[i] = color;
    }
  }
  *result = std::move(out);
  return true;
}

uint16_t pack565(Rgba color) {
  // Pure red gives 31 << 11, or 0xF800.
  return static_cast<uint16_t>(reduce(color.red, RED_BITS_565) << RED_SHIFT_565 |
                               reduce(color.green, GREEN_BITS_565) << GREEN_SHIFT_565 |
                               reduce(color.blue, BLUE_BITS_565));
}

Rgba unpack565(uint16_t value) {
  Rgba color;
  color.red = widen(uint32_t{value} >> RED_SHIFT_565, RED_BITS_565);
  // Green needs the mask to remove the red bits above it; red, the topmost field, needs none.
  color.green =
      widen((uint32_t{value} >> GREEN_SHIFT_565) & ((1u << GREEN_BITS_565) - 1), GREEN_BITS_565);
  color.blue = widen(uint32_t{value} & ((1u << BLUE_BITS_565) - 1), BLUE_BITS_565);
  return color;
}

host::Image toHostImage(const Picture& picture) {
  host::Image image = host::Image::create(picture.width, picture.height, picture.depth);
  image.rowOrder = 1;
  size_t count = picture.pixelCount();
  uint8_t* out = image.pixels.data();
  switch (picture.depth) {
    case DEPTH_PALETTE:
      image.colorCount = static_cast<int32_t>(picture.palette.size());
      for (size_t i = 0; i < picture.palette.size(); ++i) {
        const Rgba& entry = picture.palette[i];
        image.setColor(static_cast<int32_t>(i), entry.red, entry.green, entry.blue);
      }
      std::copy(picture.indices.begin(), picture.indices.end(), out);
      break;
    case DEPTH_565:
      // The low byte goes first: 0xF800 is written as 00 F8.
      for (size_t i = 0; i < count; ++i) {
        uint16_t value = pack565(picture.pixels[i]);
        *out++ = static_cast<uint8_t>(value & 0xFF);
        *out++ = static_cast<uint8_t>(value >> BITS_PER_BYTE);
      }
      break;
    default:
      // Bytes go out as blue, green, red, with alpha fourth at DEPTH_RGBA only, and no padding
      // between rows.
      for (size_t i = 0; i < count; ++i) {
        const Rgba& color = picture.pixels[i];
        *out++ = color.blue;
        *out++ = color.green;
        *out++ = color.red;
        if (picture.depth == DEPTH_RGBA) *out++ = color.alpha;
      }
      break;
  }
  return image;
}

// Pixels are taken in buffer order, without consulting rowOrder.
Picture fromHostImage(const host::Image& image) {
  Picture picture;
  picture.width = image.width;
  picture.height = image.height;
  picture.depth = image.bitsPerPixel;
  size_t count = picture.pixelCount();
  const uint8_t* in = image.pixels.data();
  if (image.bitsPerPixel == DEPTH_PALETTE) {
    picture.indices.assign(in, in + count);
    // The palette holds the entries the filter attached; an index beyond them (which the filter
    // never delivers) takes the host's entry there, black.
    size_t entries = static_cast<size_t>(std::clamp(image.colorCount, 0, host::PALETTE_ENTRIES));
    // Growing the palette to cover the highest index keeps later lookups in range: 2 colours and
    // an index of 5 give 6 entries.
    for (uint8_t index : picture.indices)
      entries = std::max<size_t>(entries, size_t{index} + 1);
    picture.palette.resize(entries);
    for (size_t i = 0; i < entries; ++i) {
      const uint8_t* entry = image.palette.data() + i * host::PALETTE_ENTRY_BYTES;
      picture.palette[i] = Rgba{entry[2], entry[1], entry[0], OPAQUE};
    }
    return picture;
  }
  picture.pixels.resize(count);
  for (size_t i = 0; i < count; ++i) {
    Rgba& color = picture.pixels[i];
    if (image.bitsPerPixel == DEPTH_565) {
      // Reverses the byte order of toHostImage: 00 F8 is read as 0xF800.
      color = unpack565(static_cast<uint16_t>(in[0] | in[1] << BITS_PER_BYTE));
      in += 2;
    } else {
      color = Rgba{in[2], in[1], in[0], OPAQUE};
      if (image.bitsPerPixel == DEPTH_RGBA) color.alpha = in[3];
      in += image.bitsPerPixel / BITS_PER_BYTE;
    }
  }
  return picture;
}

}  // namespace xpmtool
