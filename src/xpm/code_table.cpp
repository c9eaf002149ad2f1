#include "src/xpm/code_table.h"

#include <algorithm>
#include <cstring>

#include "src/xpm/kernel_guard.h"
#include "xpmfilter/kernel.h"

namespace {

// The bucket of a NUL-terminated code.
uint32_t bucketOf(const char* code) {
  uint32_t sum = 0;
  for (const char* p = code; *p != '\0'; ++p)
    sum += static_cast<uint8_t>(*p);
  return sum % XPM_CODE_TABLE_BUCKETS;
}

}  // namespace

XpmCodeTable::~XpmCodeTable() {
  if (buckets_ == nullptr) return;
  for (uint32_t bucket = 0; bucket < XPM_CODE_TABLE_BUCKETS; ++bucket) {
    XpmCodeEntry* entry = buckets_[bucket];
    while (entry != nullptr) {
      XpmCodeEntry* next = entry->next;
      xpm::release(entry);
      entry = next;
    }
  }
  xpm::release(buckets_);
}

bool XpmCodeTable::create() {
  void* block = xpm::allocate(XPM_CODE_TABLE_BUCKETS, sizeof(XpmCodeEntry*));
  if (block == nullptr) return false;
  buckets_ = static_cast<XpmCodeEntry**>(block);
  std::fill_n(buckets_, XPM_CODE_TABLE_BUCKETS, nullptr);
  return true;
}

bool XpmCodeTable::insert(const XpmColorRecord& record) {
  auto* entry = static_cast<XpmCodeEntry*>(xpm::allocate(1, sizeof(XpmCodeEntry)));
  if (entry == nullptr) return false;
  // The whole record, NUL and value included, goes through kernelCopy: the kernel sees the
  // entry's bytes written as it would any copy the module makes into its blocks.
  kernelCopy(entry, &record, sizeof(XpmCodeEntry));
  XpmCodeEntry*& head = buckets_[bucketOf(entry->code)];
  entry->next = head;
  head = entry;
  return true;
}

const XpmCodeEntry* XpmCodeTable::find(const char* code) const {
  for (const XpmCodeEntry* entry = buckets_[bucketOf(code)]; entry != nullptr;
       entry = entry->next) {
    if (std::strcmp(entry->code, code) == 0) return entry;
  }
  return nullptr;
}
