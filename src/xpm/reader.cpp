/*
 * Turns the bytes that kernelRead delivers into XPM characters, dropping the C comments outside
 * strings. Control runs from xpmGetChar through xpmReadByte to xpmRefill, which reads again once
 * next_ has met end_; the shortcuts over buffered bytes move next_ themselves. Comparing
 * delivered_ with the span from block_ to end_ tells whether the start of the file is still
 * buffered. Initialise a context first, and give it a larger block before the first read, since a
 * new block drops what is buffered.
 */
#include "src/xpm/reader.h"

#include <algorithm>
#include <cstring>
#include <utility>

void xpmInitReadContext(XpmReadContext& context) {
  context = XpmReadContext{};
  // Points into the context itself, so a copied context would still read into the original's
  // single_.
  context.block_ = &context.single_;
  context.blockSize_ = 1;
  context.next_ = context.end_ = context.block_;
}

void xpmUseReadBlock(XpmReadContext& context, uint8_t* block, int32_t blockSize, int32_t slack) {
  context.block_ = block;
  context.blockSize_ = blockSize;
  context.slack_ = slack;
  context.next_ = context.end_ = block;
}

// Counts bytes a read delivered at the block's end of data, and defines the slack after them.
void xpmNoteDelivered(XpmReadContext& context, int32_t got) {
  // Rebuilt from block_ because end_ points to const bytes and the slack must be written.
  uint8_t* end = context.block_ + (context.end_ - context.block_) + got;
  context.delivered_ += got;
  context.end_ = end;
  std::memset(end, 0, static_cast<size_t>(context.slack_));
}

int64_t xpmSizeFromReads(XpmReadContext& context, int64_t handle) {
  if (context.ended_) return context.delivered_;
  const int64_t held = context.end_ - context.block_;
  // The count equals the size only while nothing has left the block, and a full block leaves no
  // room to look further. With 100 bytes held in a block of 4096, the read asks for 3996; 0 back
  // means the size is 100.
  if (context.delivered_ != held || held >= context.blockSize_) return -1;
  const auto room = static_cast<int32_t>(context.blockSize_ - held);
  int32_t more = kernelRead(handle, context.block_ + held, room);
  more = std::min(more, room);  // a kernel may not hand back more
  if (more == 0) {
    context.ended_ = true;
    return context.delivered_;
  }
  // A negative result leaves ended_ unset, so a later refill still tries the kernel.
  if (more > 0) xpmNoteDelivered(context, more);
  return -1;
}

void xpmRewind(XpmReadContext& context, int64_t handle) {
  // Here the file position stays after the buffered bytes, so the next refill carries on from
  // there and ended_ remains true if it was.
  if (context.delivered_ == context.end_ - context.block_) {
    context.next_ = context.block_;
  } else {
    kernelSeek(handle, 0, KERNEL_SEEK_SET);
    context.next_ = context.end_ = context.block_;
    context.delivered_ = 0;
    context.ended_ = false;
  }
  context.pushedBack_ = XPM_NOTHING_PUSHED_BACK;
  context.inString_ = false;
}

void xpmGrowReadBlock(XpmReadContext& context, XpmMoreBlock more, void* owner, int32_t blockSize) {
  context.more_ = more;
  context.moreOwner_ = owner;
  context.moreSize_ = blockSize;
}

int32_t xpmRefill(XpmReadContext& context, int64_t handle) {
  if (context.ended_) return XPM_END_OF_DATA;
  if (context.more_ != nullptr && context.delivered_ > 0) {
    // Cleared before the call, so the owner is asked once even when it gives null.
    uint8_t* block = std::exchange(context.more_, nullptr)(context.moreOwner_);
    if (block != nullptr) {
      context.block_ = block;
      context.blockSize_ = context.moreSize_;
      // The new block has no bytes beyond its size, so clearing any slack would write past it.
      context.slack_ = 0;
    }
  }
  int32_t got = kernelRead(handle, context.block_, context.blockSize_);
  if (got <= 0) return XPM_END_OF_DATA;
  if (got > context.blockSize_) got = context.blockSize_;  // a kernel may not hand back more
  context.next_ = context.end_ = context.block_;
  xpmNoteDelivered(context, got);
  return *context.next_++;
}

// Inside a comment, previous the byte before the block's next one: the buffered bytes up to the
// first '/' that follows a '*', which ends the comment (true, the '/' taken), or all of them
// (false, previous then the last of them).
bool xpmSkipBufferedComment(XpmReadContext& context, int32_t& previous) {
  while (context.next_ != context.end_) {
    const uint8_t* p = context.next_;
    const auto* slash =
        static_cast<const uint8_t*>(std::memchr(p, '/', static_cast<size_t>(context.end_ - p)));
    if (slash == nullptr) {
      previous = context.end_[-1];
      context.next_ = context.end_;
      return false;
    }
    // A slash at the very start of the buffer may follow a '*' that ended the previous block;
    // previous carries that byte over.
    const int32_t before = slash == p ? previous : slash[-1];
    context.next_ = slash + 1;
    previous = '/';
    if (before == '*') return true;
  }
  return false;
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
    if (xpmSkipBufferedComment(context, previous)) break;
    // The buffer is used up here, so this read refills it, and the pair is checked across the
    // block boundary.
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

bool xpmFindQuoteSlowly(XpmReadContext& context, int64_t handle) {
  for (;;) {
    xpmSkipToQuote(context);
    // The quote has to go through the reader, which flips inString_.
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
  // Without a quote the whole buffered rest counts: abc and abc" both give 3, and only a larger
  // xpmBuffered shows that the quote is there.
  if (quote != nullptr) {
    length = static_cast<size_t>(static_cast<const uint8_t*>(quote) - context.next_);
  }
  return length;
}
