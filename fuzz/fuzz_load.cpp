// fltLoad on arbitrary bytes, as a host runs it: fltInfo first (its width and depth give the
// bytes of each delivered row, which the host copies), then the load with the row protocol
// checked. The same file is then loaded again with the kernel handing out only a few bytes per
// read, into a host bitmap whose size and depth the input's last byte chooses, and now and then
// with a failing allocation. After each load nothing is live or open.
//
// The loader neither reads nor sets the bitmap's width, height or depth: it delivers the rows as
// the file holds them. So whatever bitmap the host made, the load must give the result, the row
// calls (index, flags against the file's height, the file's row bytes) and the palette of the
// load into the bitmap fltInfo describes. A loader that sized or filled its row from the bitmap
// instead writes or reads past its row buffer, which AddressSanitizer reports, or delivers other
// rows, which the comparison reports.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_host.h"

namespace {

constexpr char16_t kFile[] = u"mem:fuzz-load.xpm";
constexpr int64_t kReadSlack = 64;
constexpr int32_t kShortReadKinds = 8;  // the second load reads 1 to 8 bytes per call
constexpr size_t kStopEvery = 5;        // one input size in this many stops or throws at a row
constexpr size_t kFaultEvery = 3;       // one input size in this many loads once more with a fault
constexpr size_t kFaultKinds = 12;      // which of the first allocations fails
// What a load may hold beside its row buffer, whatever the file: read block, code table and its
// entries (one per colour entry), code index, records, palette entries. The row buffer never
// holds more than the file has bytes, whatever width the header claims.
constexpr int64_t kFixedMemory = int64_t{1} << 20;

// The last byte of the input picks the host bitmap of the second load: its low two bits the kind,
// the rest a step of 0 to 63.
enum BitmapKind : uint8_t { kAsInfoSays, kSmaller, kLarger, kOtherDepth };
constexpr uint8_t kBitmapKindMask = 3;
constexpr int kBitmapStepShift = 2;
constexpr int32_t kBitmapSteps = 64;
constexpr int32_t kDepths[] = {8, 16, 24, 32};
constexpr int32_t kDepthCount = 4;

// The bitmap a host makes from fltInfo's answer, or 0 x 0 at 8 bits when fltInfo refused the file.
fuzzhost::LoadControl bitmapAsInfoSays(fuzzhost::LoadControl control,
                                       const fuzzhost::InfoRun& info) {
  control.bitmapWidth = info.result == FLT_OK ? info.width : 0;
  control.bitmapHeight = info.result == FLT_OK ? info.height : 0;
  control.bitmapBitsPerPixel = info.result == FLT_OK ? info.bitsPerPixel : kDepths[0];
  return control;
}

// A bitmap as fltInfo says, or narrower and lower, or up to 64 pixels wider and rows taller (a
// little only: the host's picture grows with every delivered row), or of another depth.
fuzzhost::LoadControl bitmapOfInput(fuzzhost::LoadControl control, const uint8_t* data,
                                    size_t size) {
  const uint8_t last = size > 0 ? data[size - 1] : 0;
  const int32_t step = last >> kBitmapStepShift;
  auto clamp = [](int64_t value) {
    return static_cast<int32_t>(std::clamp<int64_t>(value, 0, INT32_MAX));
  };
  const int64_t width = std::max(control.bitmapWidth, 0);
  const int64_t height = std::max(control.bitmapHeight, 0);
  switch (static_cast<BitmapKind>(last & kBitmapKindMask)) {
    case kAsInfoSays:
      break;
    case kSmaller:
      control.bitmapWidth = clamp(width * step / kBitmapSteps);
      control.bitmapHeight = clamp(height * step / kBitmapSteps);
      break;
    case kLarger:
      control.bitmapWidth = clamp(width + 1 + step);
      control.bitmapHeight = clamp(height + 1 + step);
      break;
    case kOtherDepth: {
      const int32_t* known = std::find(kDepths, kDepths + kDepthCount, control.bitmapBitsPerPixel);
      const auto index = static_cast<int32_t>(known - kDepths);
      control.bitmapBitsPerPixel = kDepths[(index + 1 + step % (kDepthCount - 1)) % kDepthCount];
      break;
    }
  }
  return control;
}

fuzzhost::LoadRun loadOnce(const fuzzhost::LoadControl& control, int32_t readLimit, size_t size,
                           int64_t memoryBound) {
  standinResetCounters();
  standinLimitReads(readLimit);
  fuzzhost::LoadRun run = fuzzhost::load(kFile, control);
  standinLimitReads(0);
  StandinStats work = host::kernelStats();
  fuzzhost::require(work.bytesRead <= static_cast<int64_t>(size),
                    "fltLoad read the file more than once");
  fuzzhost::require(work.reads <= static_cast<int64_t>(size) + kReadSlack,
                    "fltLoad read more often than the file has bytes");
  fuzzhost::require(work.openHandles == 0, "fltLoad left the file open");
  fuzzhost::require(work.liveBlocks == 0, "fltLoad left kernel blocks live");
  fuzzhost::require(work.peakBytes <= memoryBound,
                    "fltLoad held more memory than the file's size and a fixed overhead");
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzhost::beginRun();
  fuzzhost::putFile(kFile, data, size);

  fuzzhost::LoadControl control;
  fuzzhost::InfoRun info = fuzzhost::info(kFile);
  // The probe and the loader read the same values string.
  if (info.result == FLT_OK) {
    control.knownHeight = info.height;
    control.rowBytes = host::rowBytesOf(info.width, info.bitsPerPixel);
  }
  if (size % kStopEvery == 0) {
    control.stopRow = static_cast<int32_t>(size / kStopEvery % 3);
    control.stopThrows = size % 2 == 0;
    control.stopResult = static_cast<int32_t>(size % 7) - 3;
    if (control.stopResult == 1) control.stopResult = 2;
  }

  const fuzzhost::LoadControl asInfoSays = bitmapAsInfoSays(control, info);
  const fuzzhost::LoadControl ofInput = bitmapOfInput(asInfoSays, data, size);

  // Follows the file's size, not the header's claims.
  const int64_t memoryBound = kFixedMemory + static_cast<int64_t>(size);
  fuzzhost::LoadRun whole = loadOnce(asInfoSays, 0, size, memoryBound);
  int32_t readLimit = static_cast<int32_t>(size % kShortReadKinds) + 1;
  fuzzhost::LoadRun pieces = loadOnce(ofInput, readLimit, size, memoryBound);
  fuzzhost::require(whole.result == pieces.result,
                    "short reads or the host's bitmap changed the load's result");
  fuzzhost::require(whole.rows.size() == pieces.rows.size(),
                    "short reads or the host's bitmap changed the rows");
  for (size_t i = 0; i < whole.rows.size(); ++i) {
    fuzzhost::require(
        whole.rows[i].flags == pieces.rows[i].flags && whole.rows[i].bytes == pieces.rows[i].bytes,
        "short reads or the host's bitmap changed a row");
  }
  fuzzhost::require(whole.palette == pieces.palette && whole.colorCount == pieces.colorCount &&
                        whole.paletteCleared == pieces.paletteCleared,
                    "short reads or the host's bitmap changed the palette");

  // Now and then once more with an allocation that fails (the first few are the load's fixed
  // blocks, later ones code-table entries): a documented result, nothing left held.
  if (size % kFaultEvery == 0) {
    standinFailAllocation(static_cast<int64_t>(size / kFaultEvery % kFaultKinds) + 1,
                          static_cast<int32_t>(size / kFaultEvery / kFaultKinds % 2));
    loadOnce(ofInput, 0, size, memoryBound);
    standinResetFaults();
    standinSetMemoryLimit(fuzzhost::KERNEL_MEMORY_LIMIT);
  }
  fuzzhost::endRun();
  return 0;
}
