/*
 * Maps pixel codes to entries with a chained hash table built inside the caller's memory: create
 * empties the buckets, insert pushes records onto chains, and find walks one chain.
 */
#include "src/xpm/code_table.h"

#include <algorithm>
#include <bit>
#include <cstring>

size_t XpmCodeTable::bucketsFor(int32_t entries) {
  return std::bit_ceil(static_cast<size_t>(std::clamp(entries, 1, XPM_PALETTE_COLORS_MAX)));
}

// The bucket of a NUL-terminated code.
uint32_t XpmCodeTable::bucketOf(const char* code) const {
  uint32_t sum = 0;
  for (const char* p = code; *p != '\0'; ++p)
    sum += static_cast<uint8_t>(*p);
  return sum & bucketMask_;
}

void XpmCodeTable::create(XpmCodeEntry** buckets, size_t bucketCount, XpmColorRecord* records) {
  buckets_ = buckets;
  // A power-of-two count makes masking equal to modulo: 8 buckets give mask 7.
  bucketMask_ = static_cast<uint32_t>(bucketCount - 1);
  records_ = records;
  std::fill_n(buckets_, bucketCount, nullptr);
}

void XpmCodeTable::insert(XpmColorRecord& record) {
  XpmCodeEntry*& head = buckets_[bucketOf(record.code)];
  record.next = head;
  head = &record;
  const auto position = static_cast<size_t>(&record - records_);
  inserted_[position] = true;
  // Assigned without a comparison: insertion in array order keeps this the highest position plus
  // one.
  end_ = position + 1;
}

const XpmCodeEntry* XpmCodeTable::find(const char* code) const {
  for (const XpmCodeEntry* entry = buckets_[bucketOf(code)]; entry != nullptr;
       entry = entry->next) {
    if (std::strcmp(entry->code, code) == 0) return entry;
  }
  return nullptr;
}
