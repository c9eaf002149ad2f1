// A whole conversion of xpmtool in memory, either way, as xpmtool runs it: a PNG (by its
// signature) is read through the chunks its input keeps, its colours settle the depth, and its
// second decoding goes through the filter's save into an XPM memory file, which is loaded back
// and written as a PNG; anything else is loaded as XPM through fltInfo and fltLoad, held as one
// block of rows, and written as a PNG, which the reader then takes back. Every step that
// succeeds must give the next one an image it takes, of the same size; nothing may be held of
// the kernel afterwards. Run with -rss_limit_mb and -malloc_limit_mb, so memory follows the data.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "front/picture.h"
#include "front/png_io.h"
#include "fuzz/fuzz_host.h"
#include "host/host.h"
#include "xpmfilter/records.h"

namespace {

using namespace xpmtool;

constexpr char16_t kInput[] = u"mem:fuzz-convert-input.xpm";
constexpr char16_t kOutput[] = u"mem:fuzz-convert-output.xpm";
constexpr uint64_t kMaxPixels = uint64_t{1} << 20;

// A PNG written in memory, and its bytes once closed.
class MemoryPng {
 public:
  MemoryPng() : file_(open_memstream(&data_, &size_)) {}
  ~MemoryPng() {
    if (file_ != nullptr) std::fclose(file_);
    std::free(data_);
  }
  MemoryPng(const MemoryPng&) = delete;
  MemoryPng& operator=(const MemoryPng&) = delete;
  std::FILE* file() { return file_; }
  std::vector<uint8_t> close() {
    std::fclose(file_);
    file_ = nullptr;
    return std::vector<uint8_t>(data_, data_ + size_);
  }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  std::FILE* file_;
};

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
  MemoryPng memory;
  PngWriter writer;
  fuzzhost::require(writer.start(memory.file(), result, &reason),
                    "the PNG writer refused a picture");
  std::vector<uint8_t> row(result.rowBytes());
  for (int32_t y = 0; y < format.height; ++y) {
    fuzzhost::require(converter.convert(picture.data() + size_t(y) * rowBytes, row.data()),
                      "a colour is not in the picture's own palette");
    fuzzhost::require(writer.writeRow(row.data(), &reason), "a PNG row could not be written");
  }
  fuzzhost::require(writer.finish(&reason), "the PNG could not be ended");
  std::vector<uint8_t> png = memory.close();
  PngReader back(png.data(), png.size(), kMaxPixels);
  fuzzhost::require(back.open(&reason), "xpmtool's PNG is not read back");
  fuzzhost::require(back.format().width == format.width && back.format().height == format.height,
                    "the PNG read back has another size");
  std::vector<uint8_t> decoded(back.format().rowBytes());
  for (int32_t y = 0; y < format.height; ++y)
    fuzzhost::require(back.readRow(decoded.data(), &reason), "a row of xpmtool's PNG is broken");
}

// An XPM memory file loaded as xpmtool loads it, then written as a PNG.
void fromXpm(const char16_t* name) {
  const host::Filter& filter = fuzzhost::filter();
  FltImageInfo info{};
  if (filter.info(name, &info) != FLT_OK || info.width <= 0 || info.height <= 0) return;
  if (uint64_t(info.width) * uint64_t(info.height) > kMaxPixels) return;
  ImageFormat format;
  format.width = info.width;
  format.height = info.height;
  format.depth = info.bitsPerPixel;
  std::vector<uint8_t> picture;
  auto sink = [&](const FltBitmap& bitmap, int32_t index, const uint8_t* row) {
    if (index == 0 && format.depth == DEPTH_PALETTE) {
      const auto* entries = static_cast<const uint8_t*>(bitmap.palette);
      for (int32_t i = 0; entries != nullptr && i < bitmap.colorCount && i < FLT_PALETTE_ENTRIES;
           ++i) {
        const uint8_t* entry = entries + size_t(i) * FLT_PALETTE_ENTRY_BYTES;
        format.palette.push_back(Rgba{entry[2], entry[1], entry[0], OPAQUE});
      }
    }
    picture.insert(picture.end(), row, row + format.rowBytes());
    return FLT_CALLBACK_GO_ON;
  };
  host::LoadOptions options = host::streamingLoad(info.width, info.height, info.bitsPerPixel, sink);
  host::LoadResult loaded =
      filter.loadRows(name, options, host::rowBytesOf(info.width, info.bitsPerPixel));
  if (loaded.result != FLT_OK) return;
  fuzzhost::require(picture.size() == format.bytes(), "the load delivered too few rows");
  writeAndReadBack(format, picture);
}

// A PNG converted to XPM through the filter's save, then loaded back and written as a PNG.
void fromPng(const uint8_t* data, size_t size) {
  std::vector<uint8_t> kept;
  PngChunkFilter chunks(&kept);
  chunks.take(data, size);
  std::string reason;
  PngReader first(kept.data(), kept.size(), kMaxPixels);
  if (!first.open(&reason)) return;
  const ImageFormat source = first.format();
  ColorCensus census(source);
  std::vector<uint8_t> row(source.rowBytes());
  for (int32_t y = 0; y < source.height; ++y) {
    if (!first.readRow(row.data(), &reason)) return;
    census.addRow(row.data());
  }
  ImageFormat result;
  bool dropped = false;
  const int32_t depth = defaultDepthOfPng(source, census);
  fuzzhost::require(outputFormat(source, census, depth, &result, &dropped, &reason),
                    "the default depth does not fit the census");
  PngReader second(kept.data(), kept.size(), kMaxPixels);
  fuzzhost::require(second.open(&reason), "the second decoding refused what the first opened");
  RowConverter converter(second.format(), result);
  host::Image image;
  image.width = result.width;
  image.height = result.height;
  image.bitsPerPixel = result.depth;
  image.colorCount = static_cast<int32_t>(result.palette.size());
  for (size_t i = 0; i < result.palette.size(); ++i) {
    const Rgba& entry = result.palette[i];
    image.setColor(static_cast<int32_t>(i), entry.red, entry.green, entry.blue);
  }
  host::SaveOptions options;
  options.recordRows = false;
  options.rowSource = [&](int32_t, uint8_t* out) {
    return second.readRow(row.data(), &reason) && converter.convert(row.data(), out);
  };
  standinPutMemoryFile(kOutput, nullptr, 0);
  host::SaveResult saved = fuzzhost::filter().save(image, kOutput, options);
  fuzzhost::require(saved.result == FLT_OK, "the filter refused to save a decoded PNG");
  fromXpm(kOutput);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzhost::beginRun();
  if (isPngSignature(data, size)) {
    fromPng(data, size);
  } else {
    fromXpm(fuzzhost::putFile(kInput, data, size));
  }
  standinRemoveMemoryFiles();
  fuzzhost::endRun();
  return 0;
}
