// A whole conversion of xpmtool in memory, either way, as xpmtool runs it: a PNG (by its
// signature) is read through the chunks its input keeps, its colours settle the depth, and its
// second decoding goes through the host kit's XPM write into memory, which is read back through
// the kit's XPM read and written as a PNG; anything else is read as XPM through the kit, held as
// one block of rows, and written as a PNG, which the reader then takes back. Every step that
// succeeds must give the next one an image it takes, of the same size; nothing may be held of
// the kernel afterwards. Run with -rss_limit_mb and -malloc_limit_mb, so memory follows the data.
#include <cstdint>
#include <string>
#include <vector>

#include "front/picture.h"
#include "front/png_io.h"
#include "fuzz/fuzz_host.h"
#include "host/file_version.h"
#include "host/host.h"
#include "host/memory_sink.h"
#include "host/xpm_file.h"
#include "xpmfilter/records.h"

namespace {

using namespace front;

constexpr uint64_t kMaxPixels = uint64_t{1} << 20;
const host::Limits kLimits{kMaxPixels, {}};

// The rows of a picture as a PNG, read back whole by xpmtool's reader.
void writeAndReadBack(const ImageFormat& format, const std::vector<uint8_t>& picture) {
  ColorCensus census(format);
  const size_t rowBytes = format.rowBytes();
  for (int32_t y = 0; y < format.height; ++y)
    census.addRow(picture.data() + size_t(y) * rowBytes);
  ImageFormat result;
  bool dropped = false;
  std::string reason;
  if (!outputFormat(format, census, format.depth, &result, &dropped, &reason)) return;
  RowConverter converter(format, result);
  host::MemorySink memory;
  PngWriter writer;
  fuzzhost::require(writer.start(memory, result, &reason), "the PNG writer refused a picture");
  std::vector<uint8_t> row(result.rowBytes());
  for (int32_t y = 0; y < format.height; ++y) {
    fuzzhost::require(converter.convert(picture.data() + size_t(y) * rowBytes, row.data()),
                      "a colour is not in the picture's own palette");
    fuzzhost::require(writer.writeRow(row.data(), &reason), "a PNG row could not be written");
  }
  fuzzhost::require(writer.finish(&reason), "the PNG could not be ended");
  const std::vector<uint8_t>& png = memory.bytes;
  PngReader back(png.data(), png.size(), kLimits);
  fuzzhost::require(back.open(&reason), "xpmtool's PNG is not read back");
  fuzzhost::require(back.format().width == format.width && back.format().height == format.height,
                    "the PNG read back has another size");
  std::vector<uint8_t> decoded(back.format().rowBytes());
  for (int32_t y = 0; y < format.height; ++y)
    fuzzhost::require(back.readRow(decoded.data(), &reason), "a row of xpmtool's PNG is broken");
}

// XPM bytes read as xpmtool reads them, then written as a PNG.
void fromXpm(const uint8_t* data, size_t size) {
  const host::FileVersion file = host::FileVersion::borrowing(data, size);
  const host::XpmReader reader(fuzzhost::filter(), file, host::ReadOptions{kLimits, false, {}});
  host::FileFacts facts;
  host::FileFailure failure;
  if (!reader.facts(&facts, &failure)) {
    fuzzhost::require(!failure.words.empty(), "a refused file without a reason");
    return;
  }
  ImageFormat format;
  std::vector<uint8_t> picture;
  auto start = [&](const std::vector<Rgba>& palette, std::string*) {
    format = xpmFormat(facts, palette);
    return true;
  };
  auto onRow = [&](const uint8_t* row, int32_t, std::string*) {
    picture.insert(picture.end(), row, row + format.rowBytes());
    return true;
  };
  if (!reader.rows(facts, start, onRow, &failure)) {
    fuzzhost::require(!failure.words.empty(), "a refused load without a reason");
    return;
  }
  fuzzhost::require(picture.size() == format.bytes(), "the load delivered too few rows");
  writeAndReadBack(format, picture);
}

// A PNG converted to XPM through the kit's write, then read back and written as a PNG.
void fromPng(const uint8_t* data, size_t size) {
  std::vector<uint8_t> kept;
  PngChunkFilter chunks(&kept);
  chunks.take(data, size);
  std::string reason;
  PngContents contents;
  if (!readPngContents(kept.data(), kept.size(), kLimits, &contents, &reason)) return;
  const ImageFormat& source = contents.format;
  const ColorCensus& census = *contents.census;
  ImageFormat result;
  bool dropped = false;
  const int32_t depth = defaultDepthOfPng(source, census);
  fuzzhost::require(outputFormat(source, census, depth, &result, &dropped, &reason),
                    "the default depth does not fit the census");
  PngReader second(kept.data(), kept.size(), kLimits);
  fuzzhost::require(second.open(&reason), "the second decoding refused what the first opened");
  RowConverter converter(second.format(), result);
  std::vector<uint8_t> row(source.rowBytes());
  auto rows = [&](int32_t, uint8_t* out, std::string* why) {
    return second.readRow(row.data(), why) && converter.convert(row.data(), out);
  };
  host::MemorySink text;
  host::FileFailure failure;
  const host::XpmImage image{result.width, result.height, result.depth, result.palette};
  fuzzhost::require(
      host::writeXpm(fuzzhost::filter(), image, "fuzz-convert.xpm", rows, text, &failure),
      "the filter refused to save a decoded PNG");
  fromXpm(text.bytes.data(), text.bytes.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzhost::beginRun();
  if (isPngSignature(data, size)) {
    fromPng(data, size);
  } else {
    fromXpm(data, size);
  }
  fuzzhost::endRun();
  return 0;
}
