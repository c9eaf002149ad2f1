// The loader's code table: the pixel codes of the colour section mapped to the bytes they stand
// for, in kernel blocks. The code index answers from it; both are the loader's own.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>

#include "src/xpm/format.h"

// One entry of the code table: a colour record of the load's record array, linked into the chain
// of its code's bucket when its entry defines the code. An entry's first defining pair links it;
// its later pairs would link the same code and value again, which changes no answer.
struct XpmCodeEntry {
  char code[XPM_CODE_CAPACITY];  // the code's characters and a NUL
  uint8_t value;                 // the entry's position: palette index or direct byte value
  XpmCodeEntry* next;            // next entry of the same bucket, null at the end
};
using XpmColorRecord = XpmCodeEntry;

// Chain heads over the load's records, as many as the colour section has entries (rounded up to
// a power of two); a code's bucket is the byte sum of its characters modulo their number. The
// table owns no memory: the buckets and the records lie in a block of the loader's, which
// outlives the table's use.
class XpmCodeTable {
 public:
  XpmCodeTable() = default;
  XpmCodeTable(const XpmCodeTable&) = delete;
  XpmCodeTable& operator=(const XpmCodeTable&) = delete;

  // The buckets of a table for this many entries (1 to XPM_PALETTE_COLORS_MAX), for the caller's
  // block.
  static size_t bucketsFor(int32_t entries);

  // The table over bucketCount buckets (bucketsFor's answer), set empty, for entries from the
  // load's record array.
  void create(XpmCodeEntry** buckets, size_t bucketCount, XpmColorRecord* records);

  // Links the record at the head of its code's bucket. Each record of the array is inserted at
  // most once, in the order of the array.
  void insert(XpmColorRecord& record);

  // The first entry of the code's bucket whose code equals it up to and including the NUL: the
  // latest insertion of that code. Null when the code was never inserted.
  const XpmCodeEntry* find(const char* code) const;

  // Every entry, the latest insertion first: equal codes come latest first, as in their bucket,
  // so the first answer kept for a code is the one find() gives.
  template <typename Visit>
  void forEachLatestFirst(Visit visit) const {
    for (size_t m = end_; m-- > 0;) {
      if (inserted_[m]) visit(records_[m]);
    }
  }

 private:
  uint32_t bucketOf(const char* code) const;

  XpmCodeEntry** buckets_ = nullptr;
  uint32_t bucketMask_ = 0;
  const XpmColorRecord* records_ = nullptr;
  std::bitset<XPM_PALETTE_COLORS_MAX> inserted_;  // by position in the record array
  size_t end_ = 0;                                // one past the last record inserted
};
