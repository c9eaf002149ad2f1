// The character reader: the byte stream of an XPM file with the C comments outside strings
// removed, one character at a time, with one character of push-back.
//
// Bytes come through kernelRead in blocks of the context's block size. A block size of 1 reads
// exactly one byte per call and never reads ahead (the probe works on the host's handle, whose
// position the host may rely on); a larger block serves the same characters from a buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "xpmfilter/kernel.h"

// The probe and the loader read their files in blocks of this size.
inline constexpr int32_t XPM_READ_BLOCK_SIZE = 64 * 1024;

inline constexpr int32_t XPM_END_OF_DATA = -1;
inline constexpr int32_t XPM_NOTHING_PUSHED_BACK = -2;
inline constexpr int32_t XPM_DOUBLE_QUOTE = '"';

struct XpmReadContext {
  int32_t pushedBack = XPM_NOTHING_PUSHED_BACK;
  int32_t inString = 0;

  // Byte source.
  uint8_t* block = &single;
  int32_t blockSize = 1;
  const uint8_t* next = nullptr;
  const uint8_t* end = nullptr;
  int64_t delivered = 0;  // bytes that kernelRead has handed over so far
  uint8_t single = 0;
};

// Bytes of the file taken so far: exactly those that one-byte reads would have read by now.
inline int64_t xpmConsumed(const XpmReadContext& context) {
  return context.delivered - (context.end - context.next);
}

// A fresh context that reads one byte per kernelRead call.
void xpmInitReadContext(XpmReadContext& context);
// Serves the context from block (blockSize bytes, owned by the caller) from now on.
void xpmUseReadBlock(XpmReadContext& context, uint8_t* block, int32_t blockSize);

// Refills the block; the next byte, or XPM_END_OF_DATA when the read delivers nothing.
int32_t xpmRefill(XpmReadContext& context, int64_t handle);

// The next raw byte, or XPM_END_OF_DATA.
inline int32_t xpmReadByte(XpmReadContext& context, int64_t handle) {
  if (context.next != context.end) return *context.next++;
  return xpmRefill(context, handle);
}

// The next character after comment removal, or XPM_END_OF_DATA. Fills pushedBack, never reads it.
int32_t xpmGetChar(XpmReadContext& context, int64_t handle);

// Inside a string with nothing pushed back, xpmGetChar returns every byte other than a double quote
// unchanged: the buffered bytes [next, end) up to the next quote are then exactly the next
// characters, and a caller may take them by advancing next. The quote itself must go through
// xpmGetChar, which flips inString.
inline bool xpmBufferIsStringText(const XpmReadContext& context) {
  return context.inString == 1 && context.pushedBack == XPM_NOTHING_PUSHED_BACK;
}

// Outside a string with nothing pushed back, xpmGetChar returns every byte other than a double
// quote or a '/' unchanged. A caller that passes over everything up to the next double quote may
// call this first: it takes those bytes from the block at once.
void xpmSkipToQuote(XpmReadContext& context);

// Every caller's step to the next character: the pushed-back one if any, else xpmGetChar.
inline int32_t xpmNextChar(XpmReadContext& context, int64_t handle) {
  if (context.pushedBack != XPM_NOTHING_PUSHED_BACK) {
    int32_t c = context.pushedBack;
    context.pushedBack = XPM_NOTHING_PUSHED_BACK;
    return c;
  }
  return xpmGetChar(context, handle);
}
