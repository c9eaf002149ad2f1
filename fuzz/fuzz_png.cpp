// xpmtool's PNG input, in memory, through the real libpng: the chunks its input keeps of the
// bytes, then its reader on them (and on the bytes as they are), every row of the first decoding
// into the colour census and count and of the second through the row converter, as a conversion
// runs them.
// Memory must follow the data, never the header: the run is made with -rss_limit_mb and
// -malloc_limit_mb, so a buffer sized from a claimed width or height fails it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "front/picture.h"
#include "front/png_io.h"
#include "fuzz/fuzz_host.h"

namespace {

// Pixels the fuzzed reader allows: an interlaced picture of this many 32-bit pixels stays far
// below the malloc limit.
constexpr uint64_t kMaxPixels = uint64_t{1} << 22;
const host::Limits kLimits{kMaxPixels, {}};

void readTwice(const uint8_t* data, size_t size) {
  std::string reason;
  front::PngContents contents;
  if (!front::readPngContents(data, size, kLimits, &contents, &reason)) {
    fuzzhost::require(!reason.empty(), "a refused PNG without a reason");
    return;
  }
  const front::ImageFormat& source = contents.format;
  fuzzhost::require(uint64_t(source.width) * uint64_t(source.height) <= kMaxPixels,
                    "a PNG above the pixel limit was opened");
  const front::ColorCensus& census = *contents.census;
  fuzzhost::require(contents.colors.colors <= uint64_t(source.width) * uint64_t(source.height),
                    "more colours than pixels");
  std::vector<uint8_t> row(source.rowBytes());
  const int32_t depth = front::defaultDepthOfPng(source, census);
  front::ImageFormat result;
  bool dropped = false;
  if (!front::outputFormat(source, census, depth, &result, &dropped, &reason)) {
    fuzzhost::fail("the default depth does not fit the census");
  }
  front::PngReader second(data, size, kLimits);
  fuzzhost::require(second.open(&reason), "the second decoding refused what the first opened");
  front::RowConverter converter(second.format(), result);
  std::vector<uint8_t> out(result.rowBytes());
  for (int32_t y = 0; y < source.height; ++y) {
    fuzzhost::require(second.readRow(row.data(), &reason), "the second decoding failed a row");
    fuzzhost::require(converter.convert(row.data(), out.data()),
                      "a row's colour is not in the palette of its own census");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> kept;
  front::PngChunkFilter chunks(&kept);
  chunks.take(data, size);
  fuzzhost::require(kept.size() <= size, "the kept chunks are more than the file");
  readTwice(kept.data(), kept.size());
  readTwice(data, size);
  return 0;
}
