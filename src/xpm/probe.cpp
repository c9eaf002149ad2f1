// Header probe: the signature comment on raw bytes, then the values string.
//
// The probe reads the host's handle in blocks, yet takes exactly the bytes that reading one byte
// per call would take, and at the end seeks to just after the last of them: the host finds its
// handle where a one-byte probe leaves it. Its first read takes no more than nearly every file
// needs to show its values string, into a block of its own; only a file that needs more gets a
// kernel block for the reads after it.
#include "src/xpm/header.h"
#include "src/xpm/kernel_guard.h"
#include "xpmfilter/kernel.h"

namespace {

using xpm::KernelBlock;

// The probe's first read, into a block on the stack.
constexpr int32_t XPM_PROBE_FIRST_READ = 4096;

uint8_t* takeReadBlock(void* owner) {
  auto& block = *static_cast<KernelBlock*>(owner);
  block = KernelBlock::allocate(XPM_READ_BLOCK_SIZE, 1);
  return block.as<uint8_t>();
}

int32_t rawByteAfterBlanks(XpmReadContext& in, int64_t handle) {
  int32_t c = xpmReadByte(in, handle);
  while (xpmIsBlank(c))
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

bool probe(XpmReadContext& in, int64_t handle, XpmProbeInfo& info, XpmFailure& failure) {
  if (!hasSignature(in, handle)) return failure.note(XpmFailureKind::NoSignature, xpmConsumed(in));
  xpmRewind(in, handle);
  return xpmProbeValues(in, handle, info, failure);
}

}  // namespace

bool xpmProbeValues(XpmReadContext& context, int64_t handle, XpmProbeInfo& info,
                    XpmFailure& failure) {
  info = XpmProbeInfo{};
  char text[XPM_VALUES_TEXT_MAX + 1];
  if (!xpmReadValuesText(context, handle, text)) {
    return failure.note(XpmFailureKind::ValuesUnreadable, xpmConsumed(context));
  }
  XpmHeaderValues values = xpmScanValues(text);
  failure.header = values;
  if (values.num_colors == 0 || values.chars_per_pixel == 0) {
    return failure.note(XpmFailureKind::NoColors, xpmConsumed(context));
  }
  info.width = values.width;
  info.height = values.height;
  info.bitsPerPixel = xpmBitsPerPixel(values.num_colors);
  return true;
}

bool xpmProbe(int64_t handle, XpmProbeInfo& info, XpmFailure& failure) {
  // 0, or the -1 of a failed kernelOpen, names no file: nothing to recognise, nothing to ask the
  // kernel.
  if (handle == 0 || handle == KERNEL_INVALID_HANDLE) return failure.note(XpmFailureKind::NoFile);
  kernelSeek(handle, 0, KERNEL_SEEK_SET);
  XpmReadContext in;
  xpmInitReadContext(in);
  // Without a kernel block the reads after the first go on in the first one's block.
  KernelBlock block;
  uint8_t first[XPM_PROBE_FIRST_READ];
  xpmUseReadBlock(in, first, XPM_PROBE_FIRST_READ);
  xpmGrowReadBlock(in, takeReadBlock, &block, XPM_READ_BLOCK_SIZE);
  bool recognised = probe(in, handle, info, failure);
  // Back to just after the bytes taken, where the reads went past them.
  if (xpmReadAhead(in)) kernelSeek(handle, xpmConsumed(in), KERNEL_SEEK_SET);
  return recognised;
}
