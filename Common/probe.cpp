// Header probe: the signature comment on raw bytes, then the values string.
#include "Common/xpm.h"
#include "kernel/kernel.h"

namespace {

bool isBlank(int32_t c) {
  return c == ' ' || c == '\t';
}

// One raw byte per kernelRead call, or XPM_END_OF_DATA.
int32_t rawByte(int64_t handle) {
  uint8_t byte = 0;
  return kernelRead(handle, &byte, 1) == 1 ? byte : XPM_END_OF_DATA;
}

int32_t rawByteAfterBlanks(int64_t handle) {
  int32_t c = rawByte(handle);
  while (isBlank(c))
    c = rawByte(handle);
  return c;
}

bool isLetter(int32_t c, char lower) {
  return c == lower || c == lower - 'a' + 'A';
}

// "/*", blanks, "xpm" in any case, blanks, "*/", with blanks before the opening '/'.
bool hasSignature(int64_t handle) {
  return rawByteAfterBlanks(handle) == '/' && rawByte(handle) == '*' &&
         isLetter(rawByteAfterBlanks(handle), 'x') && isLetter(rawByte(handle), 'p') &&
         isLetter(rawByte(handle), 'm') && rawByteAfterBlanks(handle) == '*' &&
         rawByte(handle) == '/';
}

}  // namespace

int32_t xpmProbe(int64_t handle, XpmProbeInfo* info) {
  if (handle == 0) return 0;
  kernelSeek(handle, 0, KERNEL_SEEK_SET);
  if (!hasSignature(handle)) return 0;
  kernelSeek(handle, 0, KERNEL_SEEK_SET);
  *info = XpmProbeInfo{0, 0, 0};

  XpmReadContext context;
  xpmInitReadContext(context);
  char text[XPM_VALUES_TEXT_MAX + 1];
  if (!xpmReadValuesText(context, handle, text)) return 0;
  XpmHeaderValues values = xpmScanValues(text);
  if (values.num_colors == 0 || values.chars_per_pixel == 0) return 0;
  info->width = values.width;
  info->height = values.height;
  info->bitsPerPixel = xpmBitsPerPixel(values.num_colors);
  return 1;
}
