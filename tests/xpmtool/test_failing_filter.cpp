// A stand-in filter for xpmtool's tests that fails on command: fltInfo reports a 2 x 2 palette
// image, fltLoad answers XPMTOOL_TEST_LOAD_RESULT, and fltSave writes a few bytes into its file
// before it answers XPMTOOL_TEST_SAVE_RESULT, as a save that breaks off half-way does. With
// XPMTOOL_TEST_WAIT_FILE set, fltLoad and fltSave instead make that file and wait there for a
// signal, so that a test finds xpmtool in the middle of its work.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "xpmfilter/kernel.h"
#include "xpmfilter/records.h"

namespace {

int32_t resultFromEnvironment(const char* name) {
  const char* text = std::getenv(name);
  return text != nullptr ? static_cast<int32_t>(std::atoi(text)) : FLT_ERR_FORMAT;
}

// Makes XPMTOOL_TEST_WAIT_FILE, when it is set, and waits for the signal that ends the program.
void waitWhenAsked() {
  const char* file = std::getenv("XPMTOOL_TEST_WAIT_FILE");
  if (file == nullptr) return;
  int made = ::open(file, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (made >= 0) ::close(made);
  for (;;)
    ::pause();
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t fltInfo(FltInfoRequest* request) {
  request->imageInfo->formatId = XPM_FORMAT_ID;
  request->imageInfo->width = 2;
  request->imageInfo->height = 2;
  request->imageInfo->bitsPerPixel = 8;
  request->imageInfo->imageSize = 8;
  return FLT_OK;
}

__attribute__((visibility("default"))) int32_t fltLoad(FltLoadRequest*) {
  waitWhenAsked();
  return resultFromEnvironment("XPMTOOL_TEST_LOAD_RESULT");
}

__attribute__((visibility("default"))) int32_t fltSave(FltSaveRequest* request) {
  int64_t file = kernelOpen(request->fileName, KERNEL_MODE_WRITE_CREATE, KERNEL_PERMISSION);
  if (file == KERNEL_INVALID_HANDLE) return FLT_ERR_OPEN;
  static const char partial[] = "/* XPM */\nstatic char *";
  kernelWrite(file, partial, sizeof partial - 1);
  kernelClose(file);
  waitWhenAsked();
  return resultFromEnvironment("XPMTOOL_TEST_SAVE_RESULT");
}

}  // extern "C"
