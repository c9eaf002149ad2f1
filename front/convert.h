// Conversions as xpmtool convert makes them, for every front end that converts (xpmtool, the
// page): the output's depth and palette settled from the input's colours and the user's choices,
// its rows handed over one at a time, and the warnings of what the output loses, in one set of
// words. Where the output goes (a file, memory, a compressor) is the caller's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "front/input_format.h"
#include "front/picture.h"
#include "front/png_io.h"
#include "front/quantize.h"
#include "host/byte_sink.h"
#include "host/colors.h"
#include "host/host.h"
#include "host/limits.h"

namespace front {

// A warning about an output: its kind, the same whatever the figures (a front end may show a
// warning once for all the files it concerns), its words, and how one of xpmtool's options makes
// an output without it, where one does.
struct Warning {
  std::string kind;
  std::string text;
  std::string hint;
};

// The direct-colour extension, by its cause: partly transparent pixels, 5-6-5 colours, or more
// colours than a palette holds.
inline constexpr char WARNING_DIRECT_TRANSPARENCY[] = "direct-colour-transparency";
inline constexpr char WARNING_DIRECT_565[] = "direct-colour-565";
inline constexpr char WARNING_DIRECT_COLORS[] = "direct-colour-colours";
inline constexpr char WARNING_ALPHA[] = "alpha";
inline constexpr char WARNING_X11_COLORS[] = "x11-colours";

// What the user chose of a conversion; 0 and false leave it to the input.
struct ConversionChoices {
  host::Limits limits;
  int32_t colors = 0;  // at most this many colours, reduced where there are more (--colors)
  int32_t depth = 0;   // the output's bits per pixel (--depth)
  bool quiet = false;  // no word of the direct-colour extension (-q)
};

// The choices that make the XPM every XPM reader opens: at most 256 colours, each pixel opaque
// or transparent (xpmtool convert --colors 256).
ConversionChoices plainXpmChoices(const host::Limits& limits);

// An output of the direct-colour extension, which its colours forced.
Warning directColorWarning(const ColorCensus& census, const ImageFormat& output,
                           const host::ColorCount& colors);
// An output of this depth that keeps less transparency than its input has.
Warning alphaWarning(int32_t depth);
// An 8-bit XPM with colour entries that X11's readers show otherwise (xpmtool check's findings).
Warning x11ColorsWarning(size_t changed);

// Why a picture of these colours has no output of that depth.
std::string depthFailure(int32_t depth, const host::ColorCount& colors);

// Whether a picture must be reduced to be held in `colors` colours: it has more, or partly
// transparent pixels, or (a palette source) a larger palette. Never when colors is 0.
bool needsReduction(const ImageFormat& source, const ColorCensus& census, int32_t colors);

// Fills a row of a settled format, top row first; false with a reason.
using RowFill = std::function<bool(uint8_t* row, std::string* reason)>;

// The rows of source, each filled by sourceRow, reduced whole to at most `colors` entries.
bool reduceRows(const ImageFormat& source, const RowFill& sourceRow, int32_t colors,
                ReducedImage* reduced, std::string* reason);

// A PNG converted: decoded once for the census that settles the output (and the colours its
// warnings and its description name), then decoded again as its rows are asked for, or reduced
// whole where the choices ask for fewer colours than it has.
class PngConversion {
 public:
  PngConversion() = default;
  PngConversion(const PngConversion&) = delete;
  PngConversion& operator=(const PngConversion&) = delete;

  // Reads the PNG in data, which stays the caller's, and settles the output of a conversion to
  // `to`; false with the reason.
  bool open(const uint8_t* data, size_t size, Format to, const ConversionChoices& choices,
            std::string* reason);
  // The first decoding: the input's format, census and colours.
  const PngContents& contents() const { return contents_; }
  const ImageFormat& output() const { return output_; }
  // The output's next row, top row first, output().rowBytes() bytes; false with a reason.
  bool nextRow(uint8_t* row, std::string* reason);
  // What the output loses, in the order xpmtool tells it.
  const std::vector<Warning>& warnings() const { return warnings_; }

 private:
  PngContents contents_;
  std::unique_ptr<PngReader> second_;
  std::unique_ptr<RowConverter> converter_;
  std::vector<uint8_t> row_;
  ReducedImage reduced_;
  bool reduces_ = false;
  int32_t next_ = 0;
  ImageFormat output_;
  std::vector<Warning> warnings_;
};

// An XPM's rows written as a PNG as the filter delivers them: start and row are the XpmReader's
// start and onRow (host/xpm_file.h) of a conversion at `depth` bits, the input's own unless the
// user chose one that it can stream to (any but 8 from direct colour).
class XpmToPng {
 public:
  XpmToPng(host::ByteSink& out, int32_t depth) : out_(out), depth_(depth) {}
  XpmToPng(const XpmToPng&) = delete;
  XpmToPng& operator=(const XpmToPng&) = delete;

  // Settles the output from the facts and the palette the filter attached, and writes the PNG's
  // header; false with a reason.
  bool start(const host::FileFacts& facts, const std::vector<Rgba>& palette, std::string* reason);
  bool row(const uint8_t* delivered, std::string* reason);
  // Ends the PNG; the output still needs its commit.
  bool finish(std::string* reason);
  // A failure was the output's (its write), not the input's.
  bool outputFailed() const { return outputFailed_; }
  const ImageFormat& source() const { return source_; }
  // What the output lost, once it is finished.
  std::vector<Warning> warnings() const;

 private:
  host::ByteSink& out_;
  int32_t depth_;
  ImageFormat source_;
  ImageFormat output_;
  std::unique_ptr<ColorCensus> census_;
  std::unique_ptr<RowConverter> converter_;
  PngWriter writer_;
  std::vector<uint8_t> row_;
  bool outputFailed_ = false;
};

}  // namespace front
