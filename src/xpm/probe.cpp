// Header probe: the signature comment on raw bytes, then the values string.
//
// The probe reads the host's handle in blocks, yet takes exactly the bytes that reading one byte
// per call would take, and at the end seeks to just after the last of them: the host finds its
// handle where a one-byte probe leaves it.
#include "src/xpm/kernel_guard.h"
#include "src/xpm/xpm.h"
#include "xpmfilter/kernel.h"

namespace {

using xpm::KernelBlock;

bool isBlank(int32_t c) {
  return c == ' ' || c == '\t';
}

int32_t rawByteAfterBlanks(XpmReadContext& in, int64_t handle) {
  int32_t c = xpmReadByte(in, handle);
  while (isBlank(c))
    c = xpmReadByte(in, handle);
  return c;
}

bool isLetter(int32_t c, char lower) {
  return c == lower || c == lower - 'a' + 'A';
}

// "/*", blanks, "xpm" in any case, blanks, "*/", with blanks before the opening '/'; raw bytes,
// no comment removal.
bool hasSignature(XpmReadContext& in, int64_t handle) {
  return rawByteAfterBlanks(in, handle) == '/' && xpmReadByte(in, handle) == '*' &&
         isLetter(rawByteAfterBlanks(in, handle), 'x') && isLetter(xpmReadByte(in, handle), 'p') &&
         isLetter(xpmReadByte(in, handle), 'm') && rawByteAfterBlanks(in, handle) == '*' &&
         xpmReadByte(in, handle) == '/';
}

// Back to the start of the file with a fresh character stream. While every byte read so far is
// still in the block, they are served again instead of read again.
void restart(XpmReadContext& in, int64_t handle) {
  if (in.delivered == in.end - in.block) {
    in.next = in.block;
  } else {
    kernelSeek(handle, 0, KERNEL_SEEK_SET);
    in.next = in.end = in.block;
    in.delivered = 0;
  }
  in.pushedBack = XPM_NOTHING_PUSHED_BACK;
  in.inString = 0;
}

int32_t probe(XpmReadContext& in, int64_t handle, XpmProbeInfo* info) {
  if (!hasSignature(in, handle)) return 0;
  restart(in, handle);
  *info = XpmProbeInfo{0, 0, 0};
  char text[XPM_VALUES_TEXT_MAX + 1];
  if (!xpmReadValuesText(in, handle, text)) return 0;
  XpmHeaderValues values = xpmScanValues(text);
  if (values.num_colors == 0 || values.chars_per_pixel == 0) return 0;
  info->width = values.width;
  info->height = values.height;
  info->bitsPerPixel = xpmBitsPerPixel(values.num_colors);
  return 1;
}

}  // namespace

int32_t xpmProbe(int64_t handle, XpmProbeInfo* info) {
  if (handle == 0) return 0;
  kernelSeek(handle, 0, KERNEL_SEEK_SET);
  XpmReadContext in;
  xpmInitReadContext(in);
  // Without a block the probe reads one byte per call, which leaves the handle right by itself.
  KernelBlock block = KernelBlock::allocate(XPM_READ_BLOCK_SIZE, 1);
  if (block) xpmUseReadBlock(in, block.as<uint8_t>(), XPM_READ_BLOCK_SIZE);
  int32_t answer = probe(in, handle, info);
  if (block) kernelSeek(handle, xpmConsumed(in), KERNEL_SEEK_SET);
  return answer;
}
