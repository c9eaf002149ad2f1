// The loader's code table: the pixel codes of the colour section mapped to the bytes they stand
// for, in kernel blocks. The code index answers from it; both are the loader's own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "src/xpm/format.h"

// Buckets of the code table; a code's bucket is the byte sum of its characters modulo this.
inline constexpr uint32_t XPM_CODE_TABLE_BUCKETS = 257;

// One entry of the code table. A colour record has the same fields and is copied whole into each
// entry made from it; in the record array its chain link is unused.
struct XpmCodeEntry {
  char code[XPM_CODE_CAPACITY];  // the code's characters and a NUL
  uint8_t value;                 // the entry's position: palette index or direct byte value
  XpmCodeEntry* next;            // next entry of the same bucket, null at the end
};
using XpmColorRecord = XpmCodeEntry;

// XPM_CODE_TABLE_BUCKETS chain heads in one kernel block, or none before create(). Whichever way
// the load ends, the table and all its entries are released with it.
class XpmCodeTable {
 public:
  XpmCodeTable() = default;
  XpmCodeTable(const XpmCodeTable&) = delete;
  XpmCodeTable& operator=(const XpmCodeTable&) = delete;
  // Every entry, head first, then the bucket block.
  ~XpmCodeTable();

  // Takes the buckets and sets them empty; false when the kernel gives none.
  bool create();

  // A copy of the record at the head of its code's bucket; false when the kernel gives no memory
  // for it, and the load goes on without it.
  bool insert(const XpmColorRecord& record);

  // The first entry of the code's bucket whose code equals it up to and including the NUL: the
  // latest insertion of that code. Null when the code was never inserted.
  const XpmCodeEntry* find(const char* code) const;

  // Every entry, each bucket from its head: equal codes come latest first, so the first answer
  // kept for a code is the one find() gives.
  template <typename Visit>
  void forEachLatestFirst(Visit visit) const {
    for (uint32_t bucket = 0; bucket < XPM_CODE_TABLE_BUCKETS; ++bucket) {
      for (const XpmCodeEntry* entry = buckets_[bucket]; entry != nullptr; entry = entry->next)
        visit(*entry);
    }
  }

 private:
  XpmCodeEntry** buckets_ = nullptr;
};
