/*
 * Settles the format of a converted image from its colours and the user's choices, then passes its
 * rows on one at a time. PngConversion is pulled: open takes a census in a first decoding and
 * prepares a second, and nextRow hands out either converted rows of that second decoding or rows
 * of a picture reduced whole. XpmToPng is pushed: start, then row for each delivered row, then
 * finish, with the census filling as rows pass. Both collect warnings of what the output loses.
 */
#include "front/convert.h"

#include <algorithm>

namespace front {

namespace {

constexpr char PLAIN_XPM_HINT[] = "--colors 256 makes an 8-bit XPM that they open";

}  // namespace

ConversionChoices plainXpmChoices(const host::Limits& limits) {
  ConversionChoices choices;
  choices.limits = limits;
  choices.colors = static_cast<int32_t>(PALETTE_COLORS_MAX);
  return choices;
}

Warning directColorWarning(const ColorCensus& census, const ImageFormat& output,
                           const host::ColorCount& colors) {
  const bool declared565 = output.depth == DEPTH_565;
  const std::string cause = host::directColorCause(census.partialAlpha(), declared565, colors);
  // Partial transparency outranks 5-6-5 as the cause, so a picture with both is warned of under
  // the transparency kind; the colour count is what remains.
  const char* kind = census.partialAlpha() ? WARNING_DIRECT_TRANSPARENCY
                     : declared565         ? WARNING_DIRECT_565
                                           : WARNING_DIRECT_COLORS;
  return Warning{kind, host::directColorWarning(cause, output.depth), PLAIN_XPM_HINT};
}

Warning alphaWarning(int32_t depth) {
  return Warning{
      WARNING_ALPHA,
      "the " + std::to_string(depth) + "-bit output drops the transparency of some pixels",
      {}};
}

Warning x11ColorsWarning(size_t changed) {
  return Warning{WARNING_X11_COLORS,
                 "the filter shows " + host::counted(changed, "colour entry", "colour entries") +
                     " otherwise than X11 readers do (xpmtool check tells which)",
                 {}};
}

std::string depthFailure(int32_t depth, const host::ColorCount& colors) {
  return "cannot make an image of " + std::to_string(depth) + " bits per pixel: the image has " +
         host::colorsInWords(colors) + "; an 8-bit image holds at most 256";
}

bool needsReduction(const ImageFormat& source, const ColorCensus& census, int32_t colors) {
  if (colors <= 0) return false;
  const auto allowed = static_cast<size_t>(colors);
  // The palette's size counts even where pixels use little of it: 200 entries with 10 in use are
  // still reduced when 16 colours are allowed.
  if (source.depth == DEPTH_PALETTE && source.palette.size() > allowed) return true;
  return !census.fitsPalette() || census.colors().size() > allowed || census.partialAlpha();
}

bool reduceRows(const ImageFormat& source, const RowFill& sourceRow, int32_t colors,
                ReducedImage* reduced, std::string* reason) {
  const auto width = static_cast<size_t>(source.width);
  // Reduction needs all pixels at once, so this holds width times height of them; row y starts at
  // y * width, pixel 8 for row 2 of a picture 4 wide. The casts come before the products to keep
  // them out of 32-bit arithmetic.
  std::vector<Rgba> pixels(width * static_cast<size_t>(source.height));
  std::vector<uint8_t> row(source.rowBytes());
  for (int32_t y = 0; y < source.height; ++y) {
    if (!sourceRow(row.data(), reason)) return false;
    decodeRow(source, row.data(), pixels.data() + size_t(y) * width);
  }
  return reduceColors(pixels, source.width, source.height, colors, reduced, reason);
}

bool PngConversion::open(const uint8_t* data, size_t size, Format to,
                         const ConversionChoices& choices, std::string* reason) {
  if (!readPngContents(data, size, choices.limits, &contents_, reason)) return false;
  const ImageFormat& source = contents_.format;
  const ColorCensus& census = *contents_.census;
  second_ = std::make_unique<PngReader>(data, size, choices.limits);
  if (!second_->open(reason)) return false;
  if (needsReduction(source, census, choices.colors)) {
    auto sourceRow = [&](uint8_t* row, std::string* why) { return second_->readRow(row, why); };
    if (!reduceRows(second_->format(), sourceRow, choices.colors, &reduced_, reason)) return false;
    // The reduction has read the second decoding to its last row, and nextRow serves from reduced_
    // from here on.
    second_.reset();
    reduces_ = true;
    output_ = reduced_.format;
    if (reduced_.droppedAlpha) warnings_.push_back(alphaWarning(DEPTH_PALETTE));
    return true;
  }
  // A colour limit outranks a chosen depth: 256 colours with a depth of 24 still gives a palette
  // image when no reduction was needed.
  const int32_t depth = choices.colors != 0  ? DEPTH_PALETTE
                        : choices.depth != 0 ? choices.depth
                                             : defaultDepthOfPng(source, census);
  bool dropped = false;
  if (!outputFormat(source, census, depth, &output_, &dropped, reason)) {
    *reason = depthFailure(depth, contents_.colors);
    return false;
  }
  converter_ = std::make_unique<RowConverter>(second_->format(), output_);
  row_.resize(source.rowBytes());
  // The depth the colours forced, not one the user chose.
  if (to == Format::Xpm && choices.depth == 0 && output_.depth != DEPTH_PALETTE && !choices.quiet) {
    warnings_.push_back(directColorWarning(census, output_, contents_.colors));
  }
  // quiet silences only the direct-colour warning above, not this one.
  if (dropped) warnings_.push_back(alphaWarning(depth));
  return true;
}

bool PngConversion::nextRow(uint8_t* row, std::string* reason) {
  if (reduces_) {
    const auto width = static_cast<size_t>(output_.width);
    if (next_ >= output_.height) {
      *reason = "the image changed while it was converted";
      return false;
    }
    // One byte per pixel: with a width of 4 and next_ at 2, bytes 8 to 11 are copied and next_
    // becomes 3.
    const uint8_t* indices = reduced_.indices.data() + size_t(next_++) * width;
    std::copy(indices, indices + width, row);
    return true;
  }
  if (!second_->readRow(row_.data(), reason)) return false;
  if (!converter_->convert(row_.data(), row)) {
    *reason = "the file changed while it was read";
    return false;
  }
  return true;
}

bool XpmToPng::start(const host::FileFacts& facts, const std::vector<Rgba>& palette,
                     std::string* reason) {
  source_ = xpmFormat(facts, palette);
  census_ = std::make_unique<ColorCensus>(source_);
  bool dropped = false;
  // No row has arrived yet, so the census is still empty and the loss of transparency is left for
  // warnings() to judge. A failure here leaves outputFailed_ false, which counts it as the
  // input's.
  if (!outputFormat(source_, *census_, depth_, &output_, &dropped, reason)) return false;
  converter_ = std::make_unique<RowConverter>(source_, output_);
  row_.resize(output_.rowBytes());
  outputFailed_ = !writer_.start(out_, output_, reason);
  return !outputFailed_;
}

bool XpmToPng::row(const uint8_t* delivered, std::string* reason) {
  census_->addRow(delivered);
  converter_->convert(delivered, row_.data());
  outputFailed_ = !writer_.writeRow(row_.data(), reason);
  return !outputFailed_;
}

bool XpmToPng::finish(std::string* reason) {
  outputFailed_ = !writer_.finish(reason);
  return !outputFailed_;
}

std::vector<Warning> XpmToPng::warnings() const {
  // Judged from the rows added so far, so the answer is complete only after the last one; before
  // start there is no census and the list is empty.
  if (census_ && dropsAlpha(*census_, depth_)) return {alphaWarning(depth_)};
  return {};
}

}  // namespace front
