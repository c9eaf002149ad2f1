// xpmtool's images travel row by row in the host's row layout at a settled depth; this header
// has the format of such an image, the conversion of rows between depths, and the census of
// colours that chooses a depth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/colors.h"
#include "host/host.h"
#include "host/xpm_file.h"
#include "src/xpm/xpm.h"

namespace front {

inline constexpr int32_t DEPTH_PALETTE = 8;
inline constexpr int32_t DEPTH_565 = 16;
inline constexpr int32_t DEPTH_RGB = 24;
inline constexpr int32_t DEPTH_RGBA = 32;
inline constexpr size_t PALETTE_COLORS_MAX = 256;
inline constexpr uint8_t OPAQUE = host::ALPHA_OPAQUE;
inline constexpr uint8_t TRANSPARENT = host::ALPHA_TRANSPARENT;

using Rgba = host::Rgba;

// The colour the filter gives the XPM colour "None"; a transparent palette entry carries it, so
// that what the filter reads back from a "None" line is what was written.
inline constexpr Rgba NONE_KEY_COLOR{XPM_NONE_COLOR.red, XPM_NONE_COLOR.green, XPM_NONE_COLOR.blue,
                                     TRANSPARENT};

// An image as rows in the host's layout: 8 bits per pixel a palette index, 16 a little-endian
// 5-6-5 value, 24 blue, green, red, 32 blue, green, red, alpha. Row 0 is the top row.
struct ImageFormat {
  int32_t width = 0;
  int32_t height = 0;
  int32_t depth = DEPTH_RGBA;
  // Depth 8: the entries in order; an alpha of 0 marks a transparent entry ("None" in XPM).
  std::vector<Rgba> palette;
  // A PNG that says its colours have 5, 6 and 5 significant bits (its sBIT chunk).
  bool declares565 = false;

  size_t rowBytes() const;
  size_t bytes() const { return rowBytes() * static_cast<size_t>(height > 0 ? height : 0); }
  bool hasTransparentEntry() const;
};

// The format of an XPM input's rows: its facts, and the palette the filter attached.
ImageFormat xpmFormat(const host::FileFacts& facts, std::vector<Rgba> palette);

// The picture the host kit writes as XPM of rows of this format: its palette at 8 bits only.
host::XpmImage xpmImageOf(const ImageFormat& format);

// Distinct colours of an image's rows, counted in fixed memory (host/colors.h).
host::ColorCounter colorCounterOf(const ImageFormat& format);

// 5-6-5 as the host packs 16-bit pixels, and the 8-bit colour each component stands for.
uint16_t pack565(Rgba color);
Rgba unpack565(uint16_t value);

// The colours of one row.
void decodeRow(const ImageFormat& format, const uint8_t* row, Rgba* colors);

// What a run of rows holds, for choosing a depth and telling what a depth loses.
class ColorCensus {
 public:
  explicit ColorCensus(const ImageFormat& source) : source_(source) {}
  void addRow(const uint8_t* row);

  bool partialAlpha() const { return partialAlpha_; }  // a pixel neither opaque nor transparent
  bool transparent() const { return transparent_; }    // a pixel of alpha 0
  bool all565() const { return all565_; }
  // The colours in order of first appearance, every transparent pixel as NONE_KEY_COLOR and
  // partly transparent ones made opaque; at most PALETTE_COLORS_MAX + 1 are kept.
  const std::vector<Rgba>& colors() const { return colors_; }
  bool fitsPalette() const { return colors_.size() <= PALETTE_COLORS_MAX; }
  // The palette entries that pixels use (palette sources).

 private:
  const ImageFormat& source_;
  std::vector<Rgba> row_;
  std::unordered_map<uint32_t, uint8_t> seen_;
  std::vector<Rgba> colors_;
  bool partialAlpha_ = false;
  bool transparent_ = false;
  bool all565_ = true;
};

// The depth a PNG becomes by default: 32 where a pixel is partly transparent; else 8 for a
// palette PNG; else 8 when its colours, all transparent pixels counted as one, fit a palette
// and a pixel is transparent; else 32 when one is; else 16 when it declares 5-6-5 and every
// colour is one; else 8 with at most 256 colours; else 24.
int32_t defaultDepthOfPng(const ImageFormat& source, const ColorCensus& census);

// Whether pixels of the census lose their transparency at depth: below 32 bits every alpha
// is lost, except that 8 bits keep fully transparent pixels as a transparent entry.
bool dropsAlpha(const ColorCensus& census, int32_t depth);

// The format of the output at depth: to 8, a palette source keeps its palette (entries made
// opaque unless transparent), any other takes the census's colours; false with a reason when
// they do not fit. Below 32 bits alpha is dropped except that 8 bits keep fully transparent
// pixels as a transparent entry; droppedAlpha tells when a pixel loses its transparency.
bool outputFormat(const ImageFormat& source, const ColorCensus& census, int32_t depth,
                  ImageFormat* output, bool* droppedAlpha, std::string* reason);

// Turns rows of one format into rows of another. A palette output from a palette source keeps
// the indices; from any other source the colours are looked up in the output's palette.
class RowConverter {
 public:
  RowConverter(const ImageFormat& from, const ImageFormat& to);
  // False when a colour is not in the output's palette (the source changed under the census).
  bool convert(const uint8_t* in, uint8_t* out);

 private:
  const ImageFormat& from_;
  const ImageFormat& to_;
  std::vector<Rgba> colors_;
  std::unordered_map<uint32_t, uint8_t> indexOf_;
};

}  // namespace front
