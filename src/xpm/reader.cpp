#include "src/xpm/reader.h"

#include <cstring>

void xpmInitReadContext(XpmReadContext& context) {
  context = XpmReadContext{};
  context.block = &context.single;
  context.blockSize = 1;
  context.next = context.end = context.block;
}

void xpmUseReadBlock(XpmReadContext& context, uint8_t* block, int32_t blockSize) {
  context.block = block;
  context.blockSize = blockSize;
  context.next = context.end = block;
}

int32_t xpmRefill(XpmReadContext& context, int64_t handle) {
  int32_t got = kernelRead(handle, context.block, context.blockSize);
  if (got <= 0) return XPM_END_OF_DATA;
  if (got > context.blockSize) got = context.blockSize;  // a kernel may not hand back more
  context.delivered += got;
  context.next = context.block;
  context.end = context.block + got;
  return *context.next++;
}

int32_t xpmGetChar(XpmReadContext& context, int64_t handle) {
  int32_t c = xpmReadByte(context, handle);
  if (c == XPM_END_OF_DATA) return XPM_END_OF_DATA;
  if (c == XPM_DOUBLE_QUOTE) {
    context.inString = context.inString == 0 ? 1 : 0;
    return c;
  }
  if (context.inString == 1 || c != '/') return c;

  int32_t after = xpmReadByte(context, handle);
  if (after == XPM_END_OF_DATA) return XPM_END_OF_DATA;
  if (after != '*') {
    context.pushedBack = after;
    return '/';
  }
  // Inside "/*": the first byte cannot close the comment, so "/*/" does not end it.
  int32_t previous = xpmReadByte(context, handle);
  if (previous == XPM_END_OF_DATA) return XPM_END_OF_DATA;
  for (;;) {
    int32_t current = xpmReadByte(context, handle);
    if (current == XPM_END_OF_DATA) return XPM_END_OF_DATA;
    if (previous == '*' && current == '/') break;
    previous = current;
  }
  // The byte after a comment passes unprocessed: no quote flip, no comment start.
  return xpmReadByte(context, handle);
}

void xpmSkipToQuote(XpmReadContext& context) {
  if (context.inString != 0 || context.pushedBack != XPM_NOTHING_PUSHED_BACK) return;
  const uint8_t* p = context.next;
  auto length = static_cast<size_t>(context.end - p);
  const void* quote = std::memchr(p, XPM_DOUBLE_QUOTE, length);
  if (quote != nullptr) length = static_cast<size_t>(static_cast<const uint8_t*>(quote) - p);
  const void* slash = std::memchr(p, '/', length);
  context.next = slash != nullptr ? static_cast<const uint8_t*>(slash) : p + length;
}
