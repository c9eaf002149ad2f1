#include "src/xpm/reader.h"

#include <cstring>

void xpmInitReadContext(XpmReadContext& context) {
  context = XpmReadContext{};
  context.block_ = &context.single_;
  context.blockSize_ = 1;
  context.next_ = context.end_ = context.block_;
}

void xpmUseReadBlock(XpmReadContext& context, uint8_t* block, int32_t blockSize) {
  context.block_ = block;
  context.blockSize_ = blockSize;
  context.next_ = context.end_ = block;
}

void xpmRewind(XpmReadContext& context, int64_t handle) {
  if (context.delivered_ == context.end_ - context.block_) {
    context.next_ = context.block_;
  } else {
    kernelSeek(handle, 0, KERNEL_SEEK_SET);
    context.next_ = context.end_ = context.block_;
    context.delivered_ = 0;
  }
  context.pushedBack_ = XPM_NOTHING_PUSHED_BACK;
  context.inString_ = false;
}

int32_t xpmRefill(XpmReadContext& context, int64_t handle) {
  int32_t got = kernelRead(handle, context.block_, context.blockSize_);
  if (got <= 0) return XPM_END_OF_DATA;
  if (got > context.blockSize_) got = context.blockSize_;  // a kernel may not hand back more
  context.delivered_ += got;
  context.next_ = context.block_;
  context.end_ = context.block_ + got;
  return *context.next_++;
}

int32_t xpmGetChar(XpmReadContext& context, int64_t handle) {
  int32_t c = xpmReadByte(context, handle);
  if (c == XPM_END_OF_DATA) return XPM_END_OF_DATA;
  if (c == '"') {
    context.inString_ = !context.inString_;
    return c;
  }
  if (context.inString_ || c != '/') return c;

  int32_t after = xpmReadByte(context, handle);
  if (after == XPM_END_OF_DATA) return XPM_END_OF_DATA;
  if (after != '*') {
    context.pushedBack_ = after;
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
  if (context.inString_ || context.pushedBack_ != XPM_NOTHING_PUSHED_BACK) return;
  const uint8_t* p = context.next_;
  auto length = static_cast<size_t>(context.end_ - p);
  const void* quote = std::memchr(p, '"', length);
  if (quote != nullptr) length = static_cast<size_t>(static_cast<const uint8_t*>(quote) - p);
  const void* slash = std::memchr(p, '/', length);
  context.next_ = slash != nullptr ? static_cast<const uint8_t*>(slash) : p + length;
}

bool xpmFindQuote(XpmReadContext& context, int64_t handle) {
  for (;;) {
    xpmSkipToQuote(context);
    int32_t c = xpmNextChar(context, handle);
    if (c == '"') return true;
    if (c == XPM_END_OF_DATA) return false;
  }
}

size_t xpmStringTextBuffered(const XpmReadContext& context, const uint8_t** text) {
  *text = context.next_;
  if (!context.inString_ || context.pushedBack_ != XPM_NOTHING_PUSHED_BACK) return 0;
  auto length = static_cast<size_t>(context.end_ - context.next_);
  const void* quote = std::memchr(context.next_, '"', length);
  if (quote != nullptr) {
    length = static_cast<size_t>(static_cast<const uint8_t*>(quote) - context.next_);
  }
  return length;
}
