// The loader's code table: pixel codes of the colour section mapped to the bytes they stand for.
#pragma once

#include <cstddef>
#include <cstdint>

// Buckets of the code table; a code's bucket is the byte sum of its characters modulo this.
inline constexpr uint32_t XPM_CODE_TABLE_BUCKETS = 257;
// A code holds at most this many characters, followed by a NUL.
inline constexpr int32_t XPM_CODE_MAX = 7;
inline constexpr size_t XPM_CODE_CAPACITY = XPM_CODE_MAX + 1;

// Text buffers of a colour pair: the key and the value keep at most this many characters.
inline constexpr int32_t XPM_COLOR_KEY_MAX = 2;
inline constexpr int32_t XPM_COLOR_VALUE_MAX = 39;

// One entry of the code table. A colour record has the same fields and is copied whole into each
// entry made from it; in the record array its chain link is unused.
struct XpmCodeEntry {
  char code[XPM_CODE_CAPACITY];  // the code's characters and a NUL
  uint8_t value;                 // the entry's position: palette index or direct byte value
  XpmCodeEntry* next;            // next entry of the same bucket, null at the end
};
using XpmColorRecord = XpmCodeEntry;

// The loader's code table: XPM_CODE_TABLE_BUCKETS chain heads in one kernel block, or none
// before the table is made and after it is released.
struct XpmCodeTable {
  XpmCodeEntry** buckets = nullptr;
};

// The bucket of a NUL-terminated code.
uint32_t xpmCodeBucket(const char* code);

// The first entry of the code's bucket whose code equals it up to and including the NUL: the
// latest insertion of that code. Null when the code was never inserted.
const XpmCodeEntry* xpmFindCode(XpmCodeEntry* const* table, const char* code);

// Releases every entry, head first, then the bucket block, and leaves the table without buckets.
// Does nothing when it holds none.
void xpmFreeCodeTable(XpmCodeTable& table);
