/*
 * Chains colour records by the byte sum of their codes; create() must come before insert() and
 * find(), and pushing at a chain's head makes a later record hide an earlier one with an equal
 * code.
 */
#include "src/xpm/code_table.h"

#include <algorithm>
#include <cstring>

namespace {

// The bucket of a NUL-terminated code.
uint32_t bucketOf(const char* code) {
  uint32_t sum = 0;
  // Order does not count: "ab" and "ba" both sum to 195, so find() must compare whole codes.
  for (const char* p = code; *p != '\0'; ++p)
    sum += static_cast<uint8_t>(*p);
  return sum % XPM_CODE_TABLE_BUCKETS;
}

}  // namespace

void XpmCodeTable::create(XpmCodeEntry** buckets, XpmColorRecord* records) {
  buckets_ = buckets;
  records_ = records;
  std::fill_n(buckets_, XPM_CODE_TABLE_BUCKETS, nullptr);
}

void XpmCodeTable::insert(XpmColorRecord& record) {
  XpmCodeEntry*& head = buckets_[bucketOf(record.code)];
  record.next = head;
  head = &record;
  const auto position = static_cast<size_t>(&record - records_);
  inserted_[position] = true;
  end_ = position + 1;
}

const XpmCodeEntry* XpmCodeTable::find(const char* code) const {
  for (const XpmCodeEntry* entry = buckets_[bucketOf(code)]; entry != nullptr;
       entry = entry->next) {
    if (std::strcmp(entry->code, code) == 0) return entry;
  }
  return nullptr;
}
