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

// A block the reader asks for once its first one is used up: the bytes of the block, or null to
// go on with the first.
using XpmMoreBlock = uint8_t* (*)(void* owner);

inline constexpr int32_t XPM_END_OF_DATA = -1;
inline constexpr int32_t XPM_NOTHING_PUSHED_BACK = -2;

// The reader's state, owned by the probe or load that reads; its fields change only through the
// functions below.
class XpmReadContext {
 public:
  int32_t pushedBack() const { return pushedBack_; }
  bool inString() const { return inString_; }

 private:
  friend void xpmInitReadContext(XpmReadContext& context);
  friend void xpmUseReadBlock(XpmReadContext& context, uint8_t* block, int32_t blockSize,
                              int32_t slack);
  friend int64_t xpmSizeFromReads(XpmReadContext& context, int64_t handle);
  friend bool xpmReadAhead(const XpmReadContext& context);
  friend int64_t xpmBuffered(const XpmReadContext& context);
  friend void xpmNoteDelivered(XpmReadContext& context, int32_t got);
  friend void xpmGrowReadBlock(XpmReadContext& context, XpmMoreBlock more, void* owner,
                               int32_t blockSize);
  friend int64_t xpmFilePosition(const XpmReadContext& context);
  friend void xpmRewind(XpmReadContext& context, int64_t handle);
  friend int32_t xpmRefill(XpmReadContext& context, int64_t handle);
  friend int32_t xpmReadByte(XpmReadContext& context, int64_t handle);
  friend int32_t xpmGetChar(XpmReadContext& context, int64_t handle);
  friend bool xpmSkipBufferedComment(XpmReadContext& context, int32_t& previous);
  friend int32_t xpmNextChar(XpmReadContext& context, int64_t handle);
  friend void xpmSkipToQuote(XpmReadContext& context);
  friend int64_t xpmConsumed(const XpmReadContext& context);
  friend size_t xpmStringTextBuffered(const XpmReadContext& context, const uint8_t** text);
  friend const uint8_t* xpmStringBytes(const XpmReadContext& context, size_t count);
  friend void xpmTake(XpmReadContext& context, size_t count);
  friend int32_t xpmNextStringChar(XpmReadContext& context, int64_t handle);
  friend bool xpmTakeQuoteAfterSpace(XpmReadContext& context);
  friend bool xpmFindQuoteSlowly(XpmReadContext& context, int64_t handle);
  friend bool xpmTakeQuoteAndComma(XpmReadContext& context);
  friend int32_t xpmTakeClosingQuote(XpmReadContext& context);

  int32_t pushedBack_ = XPM_NOTHING_PUSHED_BACK;
  bool inString_ = false;

  // Byte source.
  uint8_t* block_ = nullptr;
  int32_t blockSize_ = 1;
  int32_t slack_ = 0;  // bytes after the delivered ones that each read sets to 0
  const uint8_t* next_ = nullptr;
  const uint8_t* end_ = nullptr;
  int64_t delivered_ = 0;  // bytes that kernelRead has handed over so far
  bool ended_ = false;     // a read found the end of the file: no later read can find more
  uint8_t single_ = 0;
  XpmMoreBlock more_ = nullptr;  // asked once, before the first read after the first
  void* moreOwner_ = nullptr;
  int32_t moreSize_ = 0;
};

// A fresh context that reads one byte per kernelRead call.
void xpmInitReadContext(XpmReadContext& context);
// Serves the context from block (blockSize + slack bytes, owned by the caller) from now on. After
// every read the slack bytes that follow the delivered ones are 0, so that a caller may load a
// few bytes past the last one it takes, and only those bytes need defining.
void xpmUseReadBlock(XpmReadContext& context, uint8_t* block, int32_t blockSize, int32_t slack = 0);

// From the second read on, reads into a block of blockSize bytes (no slack) that more(owner)
// gives when it is first needed; while it gives none, into the present block. For a caller whose
// first block is small and mostly enough.
void xpmGrowReadBlock(XpmReadContext& context, XpmMoreBlock more, void* owner, int32_t blockSize);

// Takes note of got bytes that a read put after the block's data (the reader's own step).
void xpmNoteDelivered(XpmReadContext& context, int32_t got);

// The file's size as the reads can tell it, for a file read from its start. While every byte
// read so far still lies in the block and there is room after them, one read into that room,
// which finds the end of the file (then no read follows) or more bytes. The size when a read
// found the end, else -1.
int64_t xpmSizeFromReads(XpmReadContext& context, int64_t handle);

// True when bytes read from the file are still waiting in the block: the file's position is past
// the bytes taken.
inline bool xpmReadAhead(const XpmReadContext& context) {
  return context.next_ != context.end_;
}

// The bytes read but not yet taken: the file holds at least this many after the bytes taken.
inline int64_t xpmBuffered(const XpmReadContext& context) {
  return context.end_ - context.next_;
}

// Where the reads have left the file: the bytes delivered so far.
inline int64_t xpmFilePosition(const XpmReadContext& context) {
  return context.delivered_;
}

// Back to the start of the file with a fresh character stream. While every byte read so far is
// still in the block, they are served again instead of read again.
void xpmRewind(XpmReadContext& context, int64_t handle);

// Bytes of the file taken so far: exactly those that one-byte reads would have read by now.
inline int64_t xpmConsumed(const XpmReadContext& context) {
  return context.delivered_ - (context.end_ - context.next_);
}

// Refills the block; the next byte, or XPM_END_OF_DATA when the read delivers nothing.
int32_t xpmRefill(XpmReadContext& context, int64_t handle);

// The next raw byte, or XPM_END_OF_DATA.
inline int32_t xpmReadByte(XpmReadContext& context, int64_t handle) {
  if (context.next_ != context.end_) return *context.next_++;
  return xpmRefill(context, handle);
}

// The next character after comment removal, or XPM_END_OF_DATA. Fills pushedBack, never reads it.
int32_t xpmGetChar(XpmReadContext& context, int64_t handle);

// Every caller's step to the next character: the pushed-back one if any, else xpmGetChar.
inline int32_t xpmNextChar(XpmReadContext& context, int64_t handle) {
  if (context.pushedBack_ != XPM_NOTHING_PUSHED_BACK) {
    int32_t c = context.pushedBack_;
    context.pushedBack_ = XPM_NOTHING_PUSHED_BACK;
    return c;
  }
  return xpmGetChar(context, handle);
}

// Outside a string with nothing pushed back, xpmGetChar returns every byte other than a double
// quote or a '/' unchanged. A caller that passes over everything up to the next double quote may
// call this first: it takes those bytes from the block at once.
void xpmSkipToQuote(XpmReadContext& context);

// Inside a string with nothing pushed back, xpmGetChar returns every byte other than a double quote
// unchanged: the buffered bytes up to the next quote are then exactly the next characters. Points
// text at them and gives their number (0 outside a string, with a character pushed back, or when
// the block holds none of them). xpmTake takes them; the quote itself must go through
// xpmNextChar, which ends the string.
size_t xpmStringTextBuffered(const XpmReadContext& context, const uint8_t** text);

// Inside a string with nothing pushed back, the next count bytes when the block holds them, else
// null. They are the string's next characters as far as they hold no double quote.
inline const uint8_t* xpmStringBytes(const XpmReadContext& context, size_t count) {
  if (!context.inString_ || context.pushedBack_ != XPM_NOTHING_PUSHED_BACK ||
      static_cast<size_t>(context.end_ - context.next_) < count) {
    return nullptr;
  }
  return context.next_;
}

// Takes count of the bytes xpmStringTextBuffered or xpmStringBytes gave.
inline void xpmTake(XpmReadContext& context, size_t count) {
  context.next_ += count;
}

// xpmNextChar, taking a byte of string text straight from the block when it can.
inline int32_t xpmNextStringChar(XpmReadContext& context, int64_t handle) {
  if (context.inString_ && context.pushedBack_ == XPM_NOTHING_PUSHED_BACK &&
      context.next_ != context.end_ && *context.next_ != '"') {
    return *context.next_++;
  }
  return xpmNextChar(context, handle);
}

// The common way from one string to the next, taken from the block at once; each gives the
// characters xpmNextChar would, and takes nothing when the block holds anything else.
// Outside a string: the blanks, tabs, line ends and commas before a double quote, and the quote,
// which opens a string.
inline bool xpmTakeQuoteAfterSpace(XpmReadContext& context) {
  constexpr uint64_t separators = uint64_t{1} << ' ' | uint64_t{1} << '\n' | uint64_t{1} << ',' |
                                  uint64_t{1} << '\t' | uint64_t{1} << '\r';
  if (context.inString_ || context.pushedBack_ != XPM_NOTHING_PUSHED_BACK) return false;
  const uint8_t* p = context.next_;
  while (p != context.end_ && *p < 64 && (separators >> *p & 1) != 0)
    ++p;
  if (p == context.end_ || *p != '"') return false;
  context.next_ = p + 1;
  context.inString_ = true;
  return true;
}

// Inside a string with nothing pushed back, its closing quote next in the block: takes it, as
// xpmNextChar would, and gives it.
inline int32_t xpmTakeClosingQuote(XpmReadContext& context) {
  ++context.next_;
  context.inString_ = false;
  return '"';
}

// Inside a string: its closing quote and a comma right after it.
inline bool xpmTakeQuoteAndComma(XpmReadContext& context) {
  if (!context.inString_ || context.pushedBack_ != XPM_NOTHING_PUSHED_BACK ||
      context.end_ - context.next_ < 2 || context.next_[0] != '"' || context.next_[1] != ',') {
    return false;
  }
  context.next_ += 2;
  context.inString_ = false;
  return true;
}

// xpmSkipToQuote and xpmNextChar up to the next double quote.
bool xpmFindQuoteSlowly(XpmReadContext& context, int64_t handle);

// Skips to the next double quote that opens or closes a string and takes it; false when the data
// ends first. Mostly only separators lie before it, which the block holds.
inline bool xpmFindQuote(XpmReadContext& context, int64_t handle) {
  return xpmTakeQuoteAfterSpace(context) || xpmFindQuoteSlowly(context, handle);
}

// The characters of a string just opened, the ones xpmNextStringChar gives. While the block
// holds the string's closing quote, the bytes before it come straight from the block (inside a
// string, with nothing pushed back, they are the characters as they are) and are taken from the
// context at once when the caller leaves them; the quote and anything read after it come from the
// reader. The context stands where the reader would have left it only after settle().
class XpmStringChars {
 public:
  XpmStringChars(XpmReadContext& context, int64_t handle) : context_(context), handle_(handle) {
    if (!context.inString() || context.pushedBack() != XPM_NOTHING_PUSHED_BACK) return;
    const uint8_t* text = nullptr;
    const size_t length = xpmStringTextBuffered(context, &text);
    // A byte after the text is the closing quote.
    if (xpmBuffered(context) > static_cast<int64_t>(length)) {
      start_ = next_ = text;
      quote_ = text + length;
    }
  }
  XpmStringChars(const XpmStringChars&) = delete;
  XpmStringChars& operator=(const XpmStringChars&) = delete;

  int32_t next() {
    if (next_ != quote_) return *next_++;
    const bool atQuote = quote_ != nullptr;
    settle();
    return atQuote ? xpmTakeClosingQuote(context_) : xpmNextStringChar(context_, handle_);
  }

  // Takes the bytes served from the block: the context stands where the reader would have left
  // it.
  void settle() {
    if (quote_ == nullptr) return;
    xpmTake(context_, static_cast<size_t>(next_ - start_));
    start_ = next_ = quote_ = nullptr;
  }

 private:
  XpmReadContext& context_;
  int64_t handle_;
  const uint8_t* start_ = nullptr;
  const uint8_t* next_ = nullptr;
  const uint8_t* quote_ = nullptr;
};
