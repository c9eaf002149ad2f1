// xpmtool's picture between the two formats: the colours of an image, either as palette indices or
// as one colour per pixel, and its depth, with the rules that choose and change the depth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/host.h"

namespace xpmtool {

inline constexpr int32_t DEPTH_PALETTE = 8;
inline constexpr int32_t DEPTH_565 = 16;
inline constexpr int32_t DEPTH_RGB = 24;
inline constexpr int32_t DEPTH_RGBA = 32;
inline constexpr size_t PALETTE_COLORS_MAX = 256;
inline constexpr uint8_t OPAQUE = 255;

// The largest picture the tool takes, as many pixels as the stand-in host gives a bitmap.
inline constexpr int64_t PICTURE_PIXELS_MAX = int64_t{1} << 28;

struct Rgba {
  uint8_t red = 0;
  uint8_t green = 0;
  uint8_t blue = 0;
  uint8_t alpha = OPAQUE;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

struct Picture {
  int32_t width = 0;
  int32_t height = 0;
  // 8: palette and indices hold the image; 16, 24 and 32: pixels does. A 16-bit picture holds only
  // 5-6-5 colours, a 16- or 24-bit one only opaque colours.
  int32_t depth = DEPTH_RGBA;
  std::vector<Rgba> palette;
  std::vector<uint8_t> indices;  // one palette index per pixel, top row first
  std::vector<Rgba> pixels;      // one colour per pixel, top row first
  // A PNG that says its colours have 5, 6 and 5 significant bits (its sBIT chunk).
  bool declares565 = false;

  size_t pixelCount() const { return static_cast<size_t>(width) * static_cast<size_t>(height); }
  Rgba color(size_t pixel) const {
    return depth == DEPTH_PALETTE ? palette[indices[pixel]] : pixels[pixel];
  }
  bool hasAlpha() const;
};

bool isDepth(int32_t depth);

// Distinct colours among the pixels (colours that differ only in alpha are distinct).
size_t countColors(const Picture& picture);

// The depth a PNG becomes by default: 32 where a pixel is not opaque; else 8 for a palette PNG;
// else 16 when it declares 5-6-5 and every colour is one; else 8 with at most 256 colours; else 24.
int32_t defaultDepthOfPng(const Picture& picture);

// The picture at another depth. To 8: the same colours in a palette (a palette picture keeps its
// order, others take their colours in order of first appearance), or false with a reason when it
// has more than 256; to 16: each colour rounded to 5-6-5. Below 32 the alpha is dropped, which
// droppedAlpha tells when it was not opaque.
bool changeDepth(const Picture& picture, int32_t depth, Picture* result, bool* droppedAlpha,
                 std::string* reason);

// 5-6-5 as the host packs 16-bit pixels, and the 8-bit colour each component stands for.
uint16_t pack565(Rgba color);
Rgba unpack565(uint16_t value);

// The host bitmap of a picture in the host's row layout (24-bit blue, green, red; 32-bit blue,
// green, red, alpha; 16-bit little-endian 5-6-5; palette entries blue, green, red, 0), and back.
host::Image toHostImage(const Picture& picture);
Picture fromHostImage(const host::Image& image);

}  // namespace xpmtool
