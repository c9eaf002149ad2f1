#include "fuzz/fuzz_host.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "kernel/kernel.h"

extern "C" {
int32_t fltInfo(FltInfoRequest* request);
int32_t fltLoad(FltLoadRequest* request);
}

namespace fuzzhost {

namespace {

constexpr uint8_t kUntouched = 0xA5;

// A host bitmap record with host bytes around the fields the filter knows.
struct BitmapRecord {
  FltBitmap bitmap{};
  uint8_t hostTail[64]{};
};

struct LoadSession {
  const LoadControl* control;
  LoadRun* run;
  FltBitmap* bitmap;
  void* userData;
  bool ended = false;
};

// Row size in bytes of an image as a host stores it (the same 32-bit arithmetic as the filter).
uint64_t imageSizeOf(int32_t width, int32_t height, int32_t bitsPerPixel) {
  uint32_t bits = static_cast<uint32_t>(bitsPerPixel) * static_cast<uint32_t>(width) + 31u;
  return uint64_t{bits / 32u} * 4u * static_cast<uint32_t>(height);
}

int32_t onLoadRow(void* userContext, FltBitmap* bitmap, uint8_t* row, uint32_t flags,
                  int32_t rowIndex, int32_t rowCount, void* userData) {
  auto* session = static_cast<LoadSession*>(userContext);
  const LoadControl& control = *session->control;
  LoadRun& run = *session->run;
  require(!session->ended, "loadRowCallback called after a callback stopped the load");
  require(bitmap == session->bitmap, "loadRowCallback: not the request's bitmap");
  require(userData == session->userData, "loadRowCallback: not the request's userData");
  require(row != nullptr, "loadRowCallback: null row");
  require(rowCount == FLT_ROW_COUNT, "loadRowCallback: row count is not 1");
  require(rowIndex == static_cast<int32_t>(run.rows.size()), "loadRowCallback: row out of order");
  require((flags & FLT_ROW_FLAGS_ALWAYS) == FLT_ROW_FLAGS_ALWAYS,
          "loadRowCallback: flags 1 and 2 missing");
  require(((flags & FLT_ROW_FLAG_FIRST) != 0) == (rowIndex == 0),
          "loadRowCallback: first-row flag");
  require((flags & ~(FLT_ROW_FLAGS_ALWAYS | FLT_ROW_FLAG_FIRST | FLT_ROW_FLAG_LAST)) == 0,
          "loadRowCallback: unknown flags");
  if (control.knownHeight >= 0) {
    require(rowIndex < control.knownHeight, "loadRowCallback: row beyond the height");
    require(((flags & FLT_ROW_FLAG_LAST) != 0) == (rowIndex == control.knownHeight - 1),
            "loadRowCallback: last-row flag");
  }
  // Copying the row proves the buffer holds a whole row (AddressSanitizer checks the block).
  run.rows.push_back(LoadedRow{flags, rowIndex, std::vector<uint8_t>(row, row + control.rowBytes)});
  if (rowIndex == control.stopRow) {
    session->ended = true;
    run.stopped = true;
    if (control.stopThrows) throw std::runtime_error("host stops the load");
    return control.stopResult;
  }
  return 1;
}

}  // namespace

void fail(const char* what) {
  std::fprintf(stderr, "fuzz host: %s\n", what);
  std::abort();
}

void beginRun() {
  standinExpectOrigin(u"Common/xpm");
  standinRemoveMemoryFiles();
  standinResetFaults();
  standinSetMemoryLimit(KERNEL_MEMORY_LIMIT);
  standinResetCounters();
}

void endRun() {
  standinResetFaults();
  StandinStats now = stats();
  if (now.liveBlocks != 0) {
    char text[4096];
    standinDescribeLiveBlocks(text, sizeof text);
    std::fprintf(stderr, "live kernel blocks:\n%s", text);
    fail("kernel blocks left live");
  }
  require(now.openHandles == 0, "kernel file handle left open");
  require(now.errors == 0, "the kernel reported misuse");
  standinRemoveMemoryFiles();
}

StandinStats stats() {
  StandinStats now{};
  standinGetStats(&now);
  return now;
}

const char16_t* putFile(const char16_t* name, const uint8_t* data, size_t size) {
  standinPutMemoryFile(name, data, size);
  return name;
}

std::vector<uint8_t> fileBytes(const char16_t* name) {
  const uint8_t* data = nullptr;
  size_t size = 0;
  if (standinGetMemoryFile(name, &data, &size) == 0) return {};
  return std::vector<uint8_t>(data, data + size);
}

InfoRun info(const char16_t* name) {
  InfoRun run;
  int64_t handle = kernelOpen(name, KERNEL_MODE_READ, KERNEL_PERMISSION);
  require(handle != KERNEL_INVALID_HANDLE, "the host cannot open its memory file");
  auto record = std::make_unique<FltImageInfo>();
  std::memset(record.get(), kUntouched, sizeof(FltImageInfo));
  FltInfoRequest request{};
  request.fileHandle = handle;
  request.imageInfo = record.get();
  run.result = fltInfo(&request);
  kernelClose(handle);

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
  require(
      filled.field1100 == FLT_IMAGE_INFO_FIELD1100 && filled.field1104 == FLT_IMAGE_INFO_FIELD1104,
      "fltInfo: fields at 1100 and 1104");
  require(filled.imageSize == imageSizeOf(filled.width, filled.height, filled.bitsPerPixel),
          "fltInfo: image size");
  require(
      untouched(0, offsetof(FltImageInfo, formatId)) &&
          untouched(offsetof(FltImageInfo, formatId) + 4, offsetof(FltImageInfo, width)) &&
          untouched(offsetof(FltImageInfo, bitsPerPixel) + 4, offsetof(FltImageInfo, imageSize)) &&
          untouched(offsetof(FltImageInfo, imageSize) + 8, offsetof(FltImageInfo, field1100)),
      "fltInfo wrote host bytes");
  run.width = filled.width;
  run.height = filled.height;
  run.bitsPerPixel = filled.bitsPerPixel;
  return run;
}

LoadRun load(const char16_t* name, const LoadControl& control) {
  LoadRun run;
  std::memset(run.palette.data(), kUntouched, run.palette.size());
  BitmapRecord record;
  FltBitmap& bitmap = record.bitmap;
  bitmap.palette = run.palette.data();
  bitmap.rowOrder = FLT_ROW_ORDER_TOP_DOWN;

  int32_t userDataTag = 0;
  LoadSession session{&control, &run, &bitmap, &userDataTag};
  FltLoadRequest request{};
  std::memset(&request, kUntouched, sizeof request);
  request.fileName = name;
  request.bitmap = &bitmap;
  request.loadRowCallback = onLoadRow;
  request.userData = session.userData;
  request.userContext = &session;
  StandinStats before = stats();
  run.result = fltLoad(&request);
  StandinStats after = stats();

  run.colorCount = bitmap.colorCount;
  run.paletteCleared = bitmap.palette == nullptr;
  require(after.opens - before.opens <= 1, "fltLoad opened the file more than once");
  require(after.lastOpenMode == KERNEL_MODE_READ && after.lastOpenPermission == KERNEL_PERMISSION,
          "fltLoad: open mode or permission");
  require(!(run.paletteCleared && after.setPalettes > before.setPalettes),
          "fltLoad both set the palette and cleared it");

  if (run.stopped) {
    int32_t expected = control.stopThrows ? FLT_ERR_FORMAT : control.stopResult;
    require(run.result == expected, "fltLoad: not the stopping callback's result");
    return run;
  }
  switch (run.result) {
    case FLT_OK:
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
    case FLT_ERR_READ:
      break;
    case FLT_ERR_PARAM:
    case FLT_ERR_DEPTH:
    case FLT_ERR_OPEN:
      require(run.rows.empty(), "fltLoad: a header failure after rows were delivered");
      require(after.setPalettes == before.setPalettes && !run.paletteCleared,
              "fltLoad: a header failure touched the palette");
      break;
    default:
      fail("fltLoad: undocumented result");
  }
  return run;
}

}  // namespace fuzzhost
