// The filter's exported entry points. Each checks its request, translates it into the module's
// own terms, runs the module's operation and maps the module's failure to a result code. Only a
// load turns an exception into a result code; an exception from a host callback or a kernel
// service during fltInfo or fltSave reaches the host unchanged, after the guards of the call have
// released its kernel blocks and closed any file it opened.
#include <cstdint>

#include "src/xpm/xpm.h"
#include "xpmfilter/records.h"

#if defined(_WIN32)
#define FLT_EXPORT
#include <windows.h>
#else
#define FLT_EXPORT __attribute__((visibility("default")))
#endif

namespace {

// The result code of a failed load or save. A host callback that stopped the operation gives its
// own answer.
int32_t resultOf(const XpmFailure& failure, int32_t hostAnswer) {
  switch (failure.kind) {
    case XpmFailureKind::None:
      return FLT_OK;
    case XpmFailureKind::OutOfMemory:
      return FLT_ERR_NOMEM;
    case XpmFailureKind::EntryCut:
    case XpmFailureKind::RowCut:
    case XpmFailureKind::UnknownCode:
    case XpmFailureKind::ColorsBeyondPalette:
    case XpmFailureKind::RowsNotSeparated:
      return FLT_ERR_READ;
    case XpmFailureKind::ValuesUnreadable:
    case XpmFailureKind::NoRowBuffer:
      return FLT_ERR_PARAM;
    case XpmFailureKind::OpenFailed:
    case XpmFailureKind::WriteFailed:
    case XpmFailureKind::CloseFailed:
      return FLT_ERR_OPEN;
    case XpmFailureKind::NoColors:
    case XpmFailureKind::CodeTooLong:
    case XpmFailureKind::UnsupportedDepth:
    case XpmFailureKind::PaletteSize:
      return FLT_ERR_DEPTH;
    case XpmFailureKind::NoRows:
      return FLT_NO_ROWS;
    case XpmFailureKind::HostStoppedLoad:
    case XpmFailureKind::HostRefusedStart:
      return hostAnswer;
    case XpmFailureKind::HostRefusedRow:
    case XpmFailureKind::NoFile:
    case XpmFailureKind::NoSignature:
    case XpmFailureKind::NotXpm:
      break;
  }
  return FLT_ERR_FORMAT;
}

// imageSize: rows padded to 4 bytes, with the host's 32-bit wrapping arithmetic.
uint64_t imageSizeOf(int32_t width, int32_t height, int32_t bitsPerPixel) {
  constexpr uint32_t XPM_ROW_ALIGN_BITS = 32;
  constexpr uint32_t XPM_ROW_ALIGN_BYTES = 4;
  uint32_t bits =
      static_cast<uint32_t>(bitsPerPixel) * static_cast<uint32_t>(width) + (XPM_ROW_ALIGN_BITS - 1);
  uint64_t stride = uint64_t{bits / XPM_ROW_ALIGN_BITS} * XPM_ROW_ALIGN_BYTES;
  return stride * static_cast<uint32_t>(height);
}

// A load's request as the module's target: rows go to loadRowCallback with the flags the host
// expects, the host's answer kept for the result.
struct LoadCall {
  const FltLoadRequest* request;
  int32_t answer = FLT_CALLBACK_GO_ON;

  static bool takeRow(void* context, uint8_t* row, int32_t rowIndex, bool first, bool last) {
    auto* call = static_cast<LoadCall*>(context);
    const FltLoadRequest* request = call->request;
    uint32_t flags =
        FLT_ROW_FLAGS_ALWAYS | (first ? FLT_ROW_FLAG_FIRST : 0) | (last ? FLT_ROW_FLAG_LAST : 0);
    call->answer = request->loadRowCallback(request->userContext, request->bitmap, row, flags,
                                            rowIndex, FLT_ROW_COUNT, request->userData);
    return call->answer == FLT_CALLBACK_GO_ON;
  }

  static void dropPalette(void* context) {
    static_cast<LoadCall*>(context)->request->bitmap->palette = nullptr;
  }
};

// Runs the loader; an exception leaving it becomes FLT_ERR_FORMAT.
int32_t loadGuarded(const FltLoadRequest* request) noexcept {
  try {
    LoadCall call{request};
    XpmLoadTarget target;
    target.fileName = request->fileName;
    target.bitmap = request->bitmap;
    target.context = &call;
    target.takeRow = LoadCall::takeRow;
    target.dropPalette = LoadCall::dropPalette;
    XpmFailure failure;
    if (xpmLoad(target, failure)) return FLT_OK;
    return resultOf(failure, call.answer);
  } catch (...) {
    return FLT_ERR_FORMAT;
  }
}

// A save's request as the module's source: the three callbacks with the values they share for
// the whole save, as the start callback leaves them, and the host's answer to the start.
struct SaveCall {
  FltSaveRequest* request;
  int32_t bitsPerPixel;
  void* saveContext = nullptr;
  uint8_t* rowBuffer = nullptr;
  void* saveExtra = nullptr;
  uint32_t saveParam = 0;
  int32_t started = FLT_OK;

  static SaveCall& of(void* context) { return *static_cast<SaveCall*>(context); }

  static bool start(void* context, XpmSaveImage* image) {
    SaveCall& call = of(context);
    FltSaveRequest* request = call.request;
    FltBitmap* bitmap = request->bitmap;
    call.saveParam = request->saveParam;
    call.started = request->saveStartCallback(
        bitmap, &call.saveContext, call.bitsPerPixel, &call.saveParam, &call.rowBuffer, 1,
        request->userData, request->userData2, &call.saveExtra);
    request->saveParam = call.saveParam;
    if (call.started != FLT_OK) return false;
    image->width = bitmap->width;
    image->height = bitmap->height;
    image->colorCount = bitmap->colorCount;
    image->topRowFirst = bitmap->rowOrder == FLT_ROW_ORDER_TOP_DOWN;
    image->rowBuffer = call.rowBuffer;
    return true;
  }

  static bool row(void* context, int32_t rowIndex) {
    SaveCall& call = of(context);
    const FltSaveRequest* request = call.request;
    return request->saveRowCallback(request->bitmap, call.saveContext, call.rowBuffer, rowIndex, 1,
                                    call.saveParam, request->userData, request->userData2,
                                    call.saveExtra) == FLT_OK;
  }

  static void end(void* context) {
    SaveCall& call = of(context);
    (void)call.request->saveEndCallback(call.request->bitmap, &call.saveContext, &call.saveParam,
                                        &call.rowBuffer, &call.saveExtra);
  }
};

int32_t save(FltSaveRequest* request) {
  SaveCall call{request, request->bitmap->bitsPerPixel};
  XpmSaveSource source;
  source.fileName = request->fileName;
  source.bitmap = request->bitmap;
  source.bitsPerPixel = call.bitsPerPixel;
  source.context = &call;
  source.start = SaveCall::start;
  source.row = SaveCall::row;
  source.end = SaveCall::end;
  XpmFailure failure;
  if (xpmSave(source, failure)) return FLT_OK;
  return resultOf(failure, call.started);
}

}  // namespace

extern "C" {

FLT_EXPORT int32_t fltInfo(FltInfoRequest* request) {
  if (request == nullptr || request->imageInfo == nullptr) return FLT_ERR_PARAM;
  XpmProbeInfo probe;
  XpmFailure failure;
  if (!xpmProbe(request->fileHandle, probe, failure)) return FLT_ERR_FORMAT;
  FltImageInfo* info = request->imageInfo;
  info->formatId = XPM_FORMAT_ID;
  info->width = probe.width;
  info->height = probe.height;
  info->bitsPerPixel = probe.bitsPerPixel;
  info->imageSize = imageSizeOf(probe.width, probe.height, probe.bitsPerPixel);
  info->fixedOne = 1;
  info->fixedZero = 0;
  return FLT_OK;
}

FLT_EXPORT int32_t fltLoad(FltLoadRequest* request) {
  if (request == nullptr || request->fileName == nullptr || request->bitmap == nullptr ||
      request->loadRowCallback == nullptr) {
    return FLT_ERR_PARAM;
  }
  return loadGuarded(request);
}

FLT_EXPORT int32_t fltSave(FltSaveRequest* request) {
  if (request == nullptr || request->fileName == nullptr || request->bitmap == nullptr ||
      request->saveStartCallback == nullptr || request->saveRowCallback == nullptr ||
      request->saveEndCallback == nullptr) {
    return FLT_ERR_PARAM;
  }
  return save(request);
}

#if defined(_WIN32)
// Load and unload hook: nothing to set up or tear down.
BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) {
  return TRUE;
}
#endif

}  // extern "C"
