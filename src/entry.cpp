// The filter's exported entry points. Each checks its request and runs the module's operation.
// Only a load turns an exception into a result code; an exception from a host callback or a kernel
// service during fltInfo or fltSave reaches the host unchanged, after the guards of the call have
// released its kernel blocks and closed any file it opened.
#include <cstdint>

#include "src/xpm/xpm.h"
#include "xpmfilter/kernel.h"
#include "xpmfilter/records.h"

#if defined(_WIN32)
#define FLT_EXPORT
#include <windows.h>
#else
#define FLT_EXPORT __attribute__((visibility("default")))
#endif

namespace {

// imageSize: rows padded to 4 bytes, with the host's 32-bit wrapping arithmetic.
uint64_t imageSizeOf(int32_t width, int32_t height, int32_t bitsPerPixel) {
  constexpr uint32_t XPM_ROW_ALIGN_BITS = 32;
  constexpr uint32_t XPM_ROW_ALIGN_BYTES = 4;
  uint32_t bits =
      static_cast<uint32_t>(bitsPerPixel) * static_cast<uint32_t>(width) + (XPM_ROW_ALIGN_BITS - 1);
  uint64_t stride = uint64_t{bits / XPM_ROW_ALIGN_BITS} * XPM_ROW_ALIGN_BYTES;
  return stride * static_cast<uint32_t>(height);
}

// Runs the loader; an exception leaving it becomes FLT_ERR_FORMAT.
int32_t loadGuarded(FltLoadRequest* request) noexcept {
  try {
    return xpmLoad(request);
  } catch (...) {
    return FLT_ERR_FORMAT;
  }
}

}  // namespace

extern "C" {

FLT_EXPORT int32_t fltInfo(FltInfoRequest* request) {
  if (request == nullptr || request->imageInfo == nullptr) return FLT_ERR_PARAM;
  // A failed kernelOpen's handle names no file: nothing to recognise, and nothing to ask the
  // kernel.
  if (request->fileHandle == KERNEL_INVALID_HANDLE) return FLT_ERR_FORMAT;
  XpmProbeInfo probe{};
  if (xpmProbe(request->fileHandle, &probe) != 1) return FLT_ERR_FORMAT;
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
  return xpmSave(request);
}

#if defined(_WIN32)
// Load and unload hook: nothing to set up or tear down.
BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) {
  return TRUE;
}
#endif

}  // extern "C"
