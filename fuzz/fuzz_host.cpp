#include "fuzz/fuzz_host.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "host/host.h"
#include "host/testing.h"
#include "src/xpm/xpm.h"
#include "xpmfilter/kernel.h"

extern "C" {
int32_t fltInfo(FltInfoRequest* request);
int32_t fltLoad(FltLoadRequest* request);
int32_t fltSave(FltSaveRequest* request);
}

namespace fuzzhost {

namespace {

constexpr uint8_t kUntouched = 0xA5;

// imageSize as the formula gives it, in 64-bit arithmetic: bits per pixel times width plus 31,
// wrapped to 32 bits, rounded down to whole 32-bit words of 4 bytes each, times the height taken
// as unsigned.
uint64_t expectedImageSize(int32_t width, int32_t height, int32_t bitsPerPixel) {
  constexpr int64_t kWrap = int64_t{1} << 32;
  // For 3 pixels of 24 bits this is 72 + 31 = 103, so the stride is 103 / 32 * 4 = 12 bytes. The
  // remainder keeps the sign of a negative width, hence the correction on the next line.
  int64_t rowBits = (int64_t{bitsPerPixel} * width + 31) % kWrap;
  if (rowBits < 0) rowBits += kWrap;
  const auto stride = static_cast<uint64_t>(rowBits / 32 * 4);
  const uint64_t rows =
      height < 0 ? static_cast<uint64_t>(int64_t{height} + kWrap) : static_cast<uint64_t>(height);
  return stride * rows;
}

// The row protocol, on the calls as the host saw them, and nothing after a stopping callback.
void checkRowCalls(const host::LoadResult& loaded, const host::testing::LoadProbe& probe,
                   const LoadControl& control, bool stopped) {
  require(probe.protocolErrors == 0, probe.firstError.c_str());
  const char* broken = host::testing::rowCallsError(loaded.calls, control.knownHeight);
  // The pointer is verdict and message in one: null means the calls kept the rules, otherwise it
  // is the text to print.
  require(broken == nullptr, broken);
  if (stopped) {
    // Rows count from 0, so a stop at row 2 must leave exactly 3 recorded calls.
    require(loaded.calls.size() == static_cast<size_t>(control.stopRow) + 1,
            "loadRowCallback called after a callback stopped the load");
  }
}

}  // namespace

const host::Filter& filter() {
  static const host::Filter linked(fltInfo, fltLoad, fltSave);
  return linked;
}

void fail(const char* what) {
  std::fprintf(stderr, "fuzz host: %s\n", what);
  std::abort();
}

void beginRun() {
  standinExpectOrigin(XPM_ORIGIN);
  standinRemoveMemoryFiles();
  standinResetFaults();
  standinSetMemoryLimit(KERNEL_MEMORY_LIMIT);
  standinResetCounters();
}

void endRun() {
  standinResetFaults();
  // One snapshot serves all three checks. Since fail does not return, live blocks are reported
  // ahead of open handles, and those ahead of misuse.
  StandinStats now = host::kernelStats();
  if (now.liveBlocks != 0) {
    char text[4096];
    standinDescribeLiveBlocks(text, sizeof text);
    std::fprintf(stderr, "live kernel blocks:\n%s", text);
    fail("kernel blocks left live");
  }
  require(now.openHandles == 0, "kernel file handle left open");
  if (now.errors != 0) {
    char text[512];
    standinLastError(text, sizeof text);
    std::fprintf(stderr, "kernel misuse: %s\n", text);
    fail("the kernel reported misuse");
  }
  standinRemoveMemoryFiles();
}

const char16_t* putFile(const char16_t* name, const uint8_t* data, size_t size) {
  standinPutMemoryFile(name, data, size);
  return name;
}

// Returns a copy, so the bytes outlast the stored file. A missing file and an empty one both give
// an empty vector.
std::vector<uint8_t> fileBytes(const char16_t* name) {
  const uint8_t* data = nullptr;
  size_t size = 0;
  if (standinGetMemoryFile(name, &data, &size) == 0) return {};
  return std::vector<uint8_t>(data, data + size);
}

InfoRun info(const char16_t* name) {
  InfoRun run;
  auto record = std::make_unique<FltImageInfo>();
  // Every byte holds the marker before the call, so a byte that differs afterwards was written by
  // the filter.
  std::memset(record.get(), kUntouched, sizeof(FltImageInfo));
  run.result = filter().info(name, record.get(), &run.position);

  const auto* bytes = reinterpret_cast<const uint8_t*>(record.get());
  auto untouched = [bytes](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      if (bytes[i] != kUntouched) return false;
    }
    return true;
  };
  if (run.result != FLT_OK) {
    require(run.result == FLT_ERR_FORMAT, "fltInfo: result is neither 1 nor -9");
    require(untouched(0, sizeof(FltImageInfo)), "fltInfo wrote the record and failed");
    return run;
  }
  const FltImageInfo& filled = *record;
  require(filled.formatId == XPM_FORMAT_ID, "fltInfo: format identifier");
  require(filled.bitsPerPixel == 8 || filled.bitsPerPixel == 16 || filled.bitsPerPixel == 24 ||
              filled.bitsPerPixel == 32,
          "fltInfo: bits per pixel");
  require(filled.fixedOne == 1 && filled.fixedZero == 0, "fltInfo: fields at 1100 and 1104");
  require(filled.imageSize == expectedImageSize(filled.width, filled.height, filled.bitsPerPixel),
          "fltInfo: image size");
  // The tested ranges are the gaps around the result fields. The added 4 and 8 step over the field
  // that starts there, so they must follow any change of its size.
  require(
      untouched(0, offsetof(FltImageInfo, formatId)) &&
          untouched(offsetof(FltImageInfo, formatId) + 4, offsetof(FltImageInfo, width)) &&
          untouched(offsetof(FltImageInfo, bitsPerPixel) + 4, offsetof(FltImageInfo, imageSize)) &&
          untouched(offsetof(FltImageInfo, imageSize) + 8, offsetof(FltImageInfo, fixedOne)),
      "fltInfo wrote host bytes");
  run.width = filled.width;
  run.height = filled.height;
  run.bitsPerPixel = filled.bitsPerPixel;
  return run;
}

LoadRun load(const char16_t* name, const LoadControl& control) {
  LoadRun run;
  host::testing::LoadProbe probe;
  host::LoadOptions options;
  options.observer = &probe;
  options.width = control.bitmapWidth;
  options.height = control.bitmapHeight;
  options.bitsPerPixel = control.bitmapBitsPerPixel;
  options.rowResult = [&control, &run](int32_t rowIndex) -> int32_t {
    if (rowIndex != control.stopRow) return FLT_CALLBACK_GO_ON;
    // Set before the throw, so the stop is recorded whichever way the callback ends.
    run.stopped = true;
    if (control.stopThrows) throw std::runtime_error("host stops the load");
    return control.stopResult;
  };
  // The counters may already hold the work of earlier calls, so opens and palette settings are
  // judged by their difference from this snapshot.
  const StandinStats before = host::kernelStats();
  // Copying each row proves the buffer holds a whole row (AddressSanitizer checks the block).
  host::LoadResult loaded = filter().loadRows(name, options, control.rowBytes);
  const StandinStats after = host::kernelStats();
  run.result = loaded.result;
  checkRowCalls(loaded, probe, control, run.stopped);
  // The calls can be moved out only now, because checkRowCalls reads them.
  run.rows = std::move(loaded.calls);
  std::copy(loaded.image.palette.begin(), loaded.image.palette.end(), run.palette.begin());
  run.colorCount = loaded.image.colorCount;
  run.paletteCleared = loaded.paletteCleared;
  require(after.opens - before.opens <= 1, "fltLoad opened the file more than once");
  require(after.lastOpenMode == KERNEL_MODE_READ && after.lastOpenPermission == KERNEL_PERMISSION,
          "fltLoad: open mode or permission");
  require(!(run.paletteCleared && after.setPalettes > before.setPalettes),
          "fltLoad both set the palette and cleared it");

  if (run.stopped) {
    // A thrown exception must come back as FLT_ERR_FORMAT, any other stop as the callback's own
    // number. The early return matters: that number is the caller's choice, and the switch below
    // could reject it as undocumented.
    int32_t expected = control.stopThrows ? FLT_ERR_FORMAT : control.stopResult;
    require(run.result == expected, "fltLoad: not the stopping callback's result");
    return run;
  }
  switch (run.result) {
    case FLT_OK:
      // A knownHeight of 3 demands exactly 3 rows; with -1 any count from 1 up passes.
      if (control.knownHeight >= 0) {
        require(static_cast<int32_t>(run.rows.size()) == control.knownHeight,
                "fltLoad: success with rows missing");
      }
      require(!run.rows.empty(), "fltLoad: success without rows");
      break;
    case 0:
      require(run.rows.empty(), "fltLoad: result 0 after rows were delivered");
      break;
    case FLT_ERR_NOMEM:
      require(run.rows.empty(), "fltLoad: no memory after rows were delivered");
      break;
    // A read can fail midway through the pixels, so rows delivered before it are accepted.
    case FLT_ERR_READ:
      break;
    case FLT_ERR_PARAM:
    case FLT_ERR_DEPTH:
    case FLT_ERR_OPEN:
      require(run.rows.empty(), "fltLoad: a header failure after rows were delivered");
      require(after.setPalettes == before.setPalettes && !run.paletteCleared,
              "fltLoad: a header failure touched the palette");
      break;
    // FLT_ERR_FORMAT also ends here when no callback stopped the load.
    default:
      fail("fltLoad: undocumented result");
  }
  return run;
}

}  // namespace fuzzhost
