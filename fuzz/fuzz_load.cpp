// fltLoad on arbitrary bytes, as a host runs it: fltInfo first (its width and depth size the rows
// the host copies), then the load with the row protocol checked. The same file is then loaded
// again with the kernel handing out only a few bytes per read: the characters, and so the result
// and every row, must be the same; and now and then with a failing allocation. After each load
// nothing is live or open.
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

  // Follows the file's size, not the header's claims.
  const int64_t memoryBound = kFixedMemory + static_cast<int64_t>(size);
  fuzzhost::LoadRun whole = loadOnce(control, 0, size, memoryBound);
  int32_t readLimit = static_cast<int32_t>(size % kShortReadKinds) + 1;
  fuzzhost::LoadRun pieces = loadOnce(control, readLimit, size, memoryBound);
  fuzzhost::require(whole.result == pieces.result, "short reads changed the load's result");
  fuzzhost::require(whole.rows.size() == pieces.rows.size(), "short reads changed the rows");
  for (size_t i = 0; i < whole.rows.size(); ++i) {
    fuzzhost::require(
        whole.rows[i].flags == pieces.rows[i].flags && whole.rows[i].bytes == pieces.rows[i].bytes,
        "short reads changed a row");
  }
  fuzzhost::require(whole.palette == pieces.palette && whole.colorCount == pieces.colorCount &&
                        whole.paletteCleared == pieces.paletteCleared,
                    "short reads changed the palette");

  // Now and then once more with an allocation that fails (the first few are the load's fixed
  // blocks, later ones code-table entries): a documented result, nothing left held.
  if (size % kFaultEvery == 0) {
    standinFailAllocation(static_cast<int64_t>(size / kFaultEvery % kFaultKinds) + 1,
                          static_cast<int32_t>(size / kFaultEvery / kFaultKinds % 2));
    loadOnce(control, 0, size, memoryBound);
    standinResetFaults();
    standinSetMemoryLimit(fuzzhost::KERNEL_MEMORY_LIMIT);
  }
  fuzzhost::endRun();
  return 0;
}
