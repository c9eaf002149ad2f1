// The host kit: owns bitmaps, builds the filter's requests, loads the filter by path (or takes the
// entry points of a filter linked in) and calls its three entry points, as an imaging toolkit
// does. Used by the tests, the fuzzers, the benchmark and xpmtool; the protocol checks and probes
// of the tests are in host/testing.h.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/file_name.h"
#include "host/standin_kernel.h"
#include "xpmfilter/records.h"

namespace host {

inline constexpr int32_t PALETTE_ENTRIES = FLT_PALETTE_ENTRIES;
inline constexpr int32_t PALETTE_ENTRY_BYTES = FLT_PALETTE_ENTRY_BYTES;
// A bitmap's palette: every entry blue, green, red, 0.
using Palette = std::array<uint8_t, PALETTE_ENTRIES * PALETTE_ENTRY_BYTES>;
// The red, green and blue of one entry.
using Rgb = std::array<uint8_t, 3>;

// All bytes of a file of the file system (a host's own reading, not the kernel's); false when it
// cannot be read.
bool readFile(const std::u16string& file, std::vector<uint8_t>* bytes);

// The directory, with its final separator, of the library (or program) that holds address;
// empty when the system cannot say.
std::string directoryOf(const void* address);

// The stand-in kernel's counters now.
StandinStats kernelStats();

// A host bitmap. Rows are kept by the bitmap's row index, packed (width * bytes per pixel each).
// With rowOrder 1 row 0 is the top row; otherwise row 0 is the bottom row.
struct Image {
  int32_t width = 0;
  int32_t height = 0;
  int32_t bitsPerPixel = 8;
  int32_t rowOrder = FLT_ROW_ORDER_TOP_DOWN;
  int32_t colorCount = 0;
  Palette palette{};
  std::vector<uint8_t> pixels;

  static Image create(int32_t width, int32_t height, int32_t bitsPerPixel);
  size_t rowBytes() const;
  uint8_t* row(int32_t index) { return pixels.data() + rowBytes() * static_cast<size_t>(index); }
  const uint8_t* row(int32_t index) const {
    return pixels.data() + rowBytes() * static_cast<size_t>(index);
  }
  void setColor(int32_t index, uint8_t red, uint8_t green, uint8_t blue);
  Rgb color(int32_t index) const;
};

// A host-owned bitmap record: the fields the filter knows, and host bytes beyond them that the
// filter must leave alone.
struct BitmapRecord {
  FltBitmap bitmap{};
  uint8_t hostTail[64]{};
};

// Bytes of one row of an image as the filter delivers and takes it: width pixels of
// bitsPerPixel / 8 bytes, no padding; 0 for a width or depth of 0 or less.
size_t rowBytesOf(int32_t width, int32_t bitsPerPixel);

// Sees the callbacks of a load or a save with the arguments the filter passed, before the host
// acts on them, and what the host's start callback then handed out: where a test checks the
// callback protocols (host/testing.h). Every hook does nothing unless overridden.
class CallObserver {
 public:
  virtual ~CallObserver() = default;
  virtual void loadStarted(const FltLoadRequest& /*request*/) {}
  virtual void loadRow(const FltBitmap* /*bitmap*/, const uint8_t* /*row*/, uint32_t /*flags*/,
                       int32_t /*rowIndex*/, int32_t /*rowCount*/, const void* /*userData*/) {}
  // After fltInfo and before fltLoad.
  virtual void betweenInfoAndLoad() {}
  virtual void saveStarted(const FltSaveRequest& /*request*/) {}
  virtual void saveStart(const FltBitmap* /*bitmap*/, void* const* /*saveContext*/,
                         int32_t /*bitsPerPixel*/, const uint32_t* /*saveParam*/,
                         uint8_t* const* /*rowBuffer*/, int32_t /*one*/, const void* /*userData2*/,
                         void* const* /*saveExtra*/) {}
  virtual void saveStartAnswered(const void* /*saveContext*/, const uint8_t* /*rowBuffer*/,
                                 uint32_t /*saveParam*/, const void* /*saveExtra*/,
                                 int32_t /*answer*/) {}
  virtual void saveRow(const FltBitmap* /*bitmap*/, const void* /*saveContext*/,
                       const uint8_t* /*rowBuffer*/, int32_t /*rowIndex*/, int32_t /*one*/,
                       uint32_t /*saveParam*/, const void* /*userData2*/,
                       const void* /*saveExtra*/) {}
  virtual void saveEnd(const FltBitmap* /*bitmap*/, void* const* /*saveContext*/,
                       const uint32_t* /*saveParam*/, uint8_t* const* /*rowBuffer*/,
                       void* const* /*saveExtra*/) {}
};

// One call of loadRowCallback as the host saw it.
struct RowCall {
  uint32_t flags;
  int32_t rowIndex;
  int32_t rowCount;
  std::vector<uint8_t> bytes;  // the delivered row's bytes, when LoadOptions::copyRows
};

struct LoadOptions {
  // Size of the target bitmap. Width and depth 0: taken from fltInfo, as a host does. The filter
  // never reads them; the picture holds at most the delivered row's bytes of each row.
  int32_t width = 0;
  int32_t height = 0;
  int32_t bitsPerPixel = 0;
  // Result of loadRowCallback for a row index; null: always 1. May throw.
  std::function<int32_t(int32_t rowIndex)> rowResult;
  // When set, each delivered row goes here instead of into LoadResult::image, which then keeps
  // no pixels (its palette still fills): a host that streams rows holds none of the picture. The
  // row holds the image's rowBytes(), of which no more than the filter delivered come from the
  // filter (the rest is 0); the bitmap is the one the filter fills, palette included. Its result
  // is loadRowCallback's; it may throw, and the filter then ends the load with -9.
  std::function<int32_t(const FltBitmap& bitmap, int32_t rowIndex, const uint8_t* row)> rowSink;
  // Keep a copy of every delivered row in LoadResult::calls; off, the calls hold no bytes.
  bool copyRows = true;
  // Record each call in LoadResult::calls; off, a load costs no memory per row.
  bool recordCalls = true;
  CallObserver* observer = nullptr;
};

// What a host's row callback answers when the host stops a load itself (a row it cannot keep, a
// failed write): no result code of the filter's, so the load's result, which the filter passes it
// on as, tells the host's stop from the filter's.
inline constexpr int32_t ROWS_REFUSED = -1000;

// The options of a host that streams the rows of a bitmap of this size to sink and keeps
// nothing per row (no copies, no call records).
LoadOptions streamingLoad(int32_t width, int32_t height, int32_t bitsPerPixel,
                          decltype(LoadOptions::rowSink) sink);

// What fltInfo reported for the file (meaningful when LoadResult::infoResult is 1).
struct FileFacts {
  int32_t width = 0;
  int32_t height = 0;
  int32_t bitsPerPixel = 0;
  uint64_t imageSize = 0;
};

struct LoadResult {
  int32_t result = 0;
  int32_t infoResult = 0;  // fltInfo's answer for the file
  FileFacts facts;
  size_t fileBytes = 0;  // size of the file's version that both calls saw
  // The picture: the bitmap's width and depth, and the rows delivered so far at their index, so
  // its height is one more than the highest row index delivered (rows outside the bitmap's
  // height dropped). Its memory grows with the rows, never from fltInfo's claims alone.
  Image image;
  bool paletteAttached = false;  // kernelSetPalette gave the bitmap a palette
  bool paletteCleared = false;   // the filter set the bitmap's palette field to 0
  std::vector<RowCall> calls;
};

// Saving through the callbacks: the host hands out rows of image by the row index asked for.
struct SaveOptions {
  uint32_t saveParam = 0;
  // Result of saveStartCallback; may also change what the filter then reads from the bitmap.
  std::function<int32_t(FltBitmap* bitmap, uint32_t* saveParam)> startResult;
  // Result of saveRowCallback for a row index; null: always 1. May throw.
  std::function<int32_t(int32_t rowIndex)> rowResult;
  // saveStartCallback leaves rowBuffer null.
  bool nullRowBuffer = false;
  // Runs inside saveEndCallback; may throw.
  std::function<void()> endAction;
  // When set, fills the row buffer (the image's rowBytes()) for a row index instead of the
  // image's pixels, which may then be empty; false makes saveRowCallback answer 0.
  std::function<bool(int32_t rowIndex, uint8_t* row)> rowSource;
  // Record each row asked for in SaveResult::rowIndices; off, a save costs no memory per row.
  bool recordRows = true;
  CallObserver* observer = nullptr;
};

struct SaveResult {
  int32_t result = 0;
  uint32_t saveParamAfter = 0;  // the request's saveParam after the call
  int32_t startCalls = 0;
  int32_t endCalls = 0;
  std::vector<int32_t> rowIndices;  // rows asked for, in order
};

class Filter {
 public:
  using InfoEntry = int32_t (*)(FltInfoRequest*);
  using LoadEntry = int32_t (*)(FltLoadRequest*);
  using SaveEntry = int32_t (*)(FltSaveRequest*);

  // A filter linked into this program, by its three entry points.
  Filter(InfoEntry infoEntry, LoadEntry loadEntry, SaveEntry saveEntry);
  // Loads the filter library by path; null with a reason in error when it cannot.
  static std::unique_ptr<Filter> open(const std::string& path, std::string* error);
  // The filter's path: XPMFILTER in the environment, else the filter in the plugin directory
  // below the kernel library this program uses (an installed tree, wherever moved), or beside it
  // (the build tree); the plugin directory's path when neither holds one. Empty when the system
  // cannot say where the kernel library lies.
  static std::string defaultPath();
  // The filter at defaultPath().
  static std::unique_ptr<Filter> openDefault(std::string* error);
  ~Filter();
  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;

  InfoEntry fltInfo = nullptr;
  LoadEntry fltLoad = nullptr;
  SaveEntry fltSave = nullptr;

  // Opens file with kernelOpen, runs fltInfo on the handle and closes it; positionAfter, when
  // given, receives where fltInfo left the handle.
  int32_t info(const std::u16string& file, FltImageInfo* info,
               int64_t* positionAfter = nullptr) const;
  // Loads file as a host must: fltLoad opens the file by name, so both calls run on one version
  // of the file's bytes taken before fltInfo (host/file_version.h), and a file that changes
  // meanwhile is loaded exactly as the version read. Rows are sized from fltInfo's answer for
  // those bytes. A file that cannot be read gives -14 for both calls.
  LoadResult load(const std::u16string& file, const LoadOptions& options = {}) const;
  // fltLoad alone on file, without fltInfo or a copy: for hosts and tests that know the image.
  // The bitmap is options' size; each delivered row is taken as deliveredRowBytes bytes, which
  // the caller vouches the filter delivers for these bytes.
  LoadResult loadRows(const std::u16string& file, const LoadOptions& options,
                      size_t deliveredRowBytes) const;
  SaveResult save(const Image& image, const std::u16string& file,
                  const SaveOptions& options = {}) const;

 private:
  Filter() = default;
  // fltLoad on file; fileBytes bounds what the picture reserves before rows arrive.
  LoadResult runLoad(const std::u16string& file, const LoadOptions& options,
                     size_t deliveredRowBytes, size_t fileBytes) const;
  void* library_ = nullptr;
};

}  // namespace host
