// The code index: the answers of the code table for the pixel codes of a load, in tables that a
// row's codes are looked up in without a branch per code. Built from the code table once the
// colour section is read; each part falls back to the plain path when the kernel has no memory
// for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "src/xpm/bytes.h"
#include "src/xpm/code_table.h"
#include "src/xpm/header.h"
#include "src/xpm/kernel_guard.h"

// An answer of the code index: the byte a code stands for, or a value above XPM_INDEX_VALUE_MAX
// when the index does not know the code. Answers of a run are ORed and tested once.
using XpmIndexValue = uint16_t;
inline constexpr XpmIndexValue XPM_INDEX_VALUE_MAX = 0xFF;
inline constexpr XpmIndexValue XPM_INDEX_ABSENT = 0xFFFF;
// The table of one-character codes: an answer for each byte.
inline constexpr size_t XPM_SINGLE_TABLE_BYTES = XPM_BYTE_VALUES * sizeof(XpmIndexValue);
// Pair answers for one-character codes: two bytes, or this bit when either code is absent.
inline constexpr uint32_t XPM_PAIR_ABSENT = 0x10000;
inline constexpr size_t XPM_PAIR_KEYS = XPM_BYTE_VALUES * XPM_BYTE_VALUES;
// The pair index pays for its build only on images of at least this many pixels.
inline constexpr int64_t XPM_PAIR_INDEX_MIN_PIXELS = int64_t{1} << 18;
// Two-character codes of an image of at least this many pixels are looked up in one table of all
// XPM_PAIR_KEYS keys; a smaller image in a table with a row for each first character and a column
// for each second character that the codes have, which is built in a fraction of the time.
inline constexpr int64_t XPM_FLAT_DOUBLE_MIN_PIXELS = int64_t{1} << 16;

// Codes of 3 to 7 characters: their bytes as one little-endian key, hashed by multiplication
// into a table of slots at most a sixty-fourth full: 64 slots for each code, rounded up to a
// power of two. The build tries a few multipliers for one that gives every code a slot of its
// own; a lookup is then one probe of one 64-bit slot that holds both what identifies the code and
// its answer, without a branch. Failing that (or without memory for the slots), an open-addressed
// table of XPM_HASH_SLOTS keys and answers, whose lookups probe on from the slot.
inline constexpr int XPM_HASH_SPARSENESS_BITS = 6;
inline constexpr int XPM_HASH_SLOT_BITS = 14;
inline constexpr size_t XPM_HASH_SLOTS = size_t{1} << XPM_HASH_SLOT_BITS;
inline constexpr int32_t XPM_HASH_ATTEMPTS = 64;
inline constexpr uint64_t XPM_HASH_MULTIPLIER = 0x9E3779B97F4A7C15u;
inline constexpr uint64_t XPM_HASH_EMPTY =
    ~uint64_t{0};  // no key of at most 7 bytes has a top byte
// The byte of a one-probe slot that holds the answer.
inline constexpr uint64_t XPM_SLOT_ANSWER_MASK = 0xFF;
inline constexpr size_t XPM_KEY_BYTES = sizeof(uint64_t);
inline constexpr int XPM_KEY_BITS = 64;
// The read block ends with this many spare bytes, so that a key of up to 8 bytes may be loaded
// at any code that lies whole in the block.
inline constexpr size_t XPM_READ_BLOCK_SLACK = XPM_KEY_BYTES;

// The key of a code of length bytes (3 to 7), its bytes in little-endian order.
inline uint64_t xpmKeyOf(const uint8_t* code, int32_t length) {
  uint64_t key = 0;
  for (int32_t i = length; i-- > 0;)
    key = key << 8 | code[i];
  return key;
}

// The slot of a product in a table of 2^(64 - shift) slots: its top bits.
inline size_t xpmSlotOfProduct(uint64_t product, int shift = XPM_KEY_BITS - XPM_HASH_SLOT_BITS) {
  return static_cast<size_t>(product >> shift);
}

inline size_t xpmSlotOf(uint64_t key, uint64_t multiplier) {
  return xpmSlotOfProduct(key * multiplier);
}

// Index of the pixel codes, built from the code table after the colour section. Its answers are
// those of the code table's find(): for one and two characters it covers every code; for 3 to 7 it
// holds every code without a NUL, and a code it does not know is asked of the table itself.
class XpmCodeIndex {
 public:
  // singleTable: XPM_SINGLE_TABLE_BYTES of the caller's, outliving the index, for the table of
  // one-character codes; null to take it from the kernel.
  XpmCodeIndex(const XpmCodeTable& table, const XpmLayout& layout, uint8_t* singleTable = nullptr);

  // True when runs of whole codes can be decoded without the table.
  bool ready() const {
    return single_ != nullptr || double_ != nullptr || seconds_ != nullptr || slots_ != nullptr ||
           hashKeys_ != nullptr;
  }

  // True when every code of the table has the load's length and holds neither a NUL nor a double
  // quote: then no run of codes that decodes holds a quote, so it lies inside one string.
  bool plainCodes() const { return plainCodes_; }

  // Decodes count codes of the load's length at p into out; false when one of them is absent.
  // Members are copied to locals first: a store to out may alias them.
  bool decodeRun(const uint8_t* p, size_t count, uint8_t* out) const {
    uint32_t answers = 0;
    if (codeLength_ == 1) {
      size_t i = 0;
      if (pairs_ != nullptr) {
        const uint32_t* pairs = pairs_;
        uint32_t pairAnswers = 0;
        for (; i + 2 <= count; i += 2) {
          uint32_t pair = pairs[xpmLoad16(p + i)];
          pairAnswers |= pair;
          xpmStore16(out + i, pair);
        }
        if ((pairAnswers & XPM_PAIR_ABSENT) != 0) return false;
      }
      // Four codes from one load, their answers stored as one word (a word with an absent answer
      // is garbage, and the run fails).
      const XpmIndexValue* single = single_;
      for (; i + 4 <= count; i += 4) {
        const uint32_t codes = xpmLoad32(p + i);
        const uint32_t value0 = single[codes & 0xFF];
        const uint32_t value1 = single[codes >> 8 & 0xFF];
        const uint32_t value2 = single[codes >> 16 & 0xFF];
        const uint32_t value3 = single[codes >> 24];
        answers |= value0 | value1 | value2 | value3;
        xpmStore32(out + i, value0 | value1 << 8 | value2 << 16 | value3 << 24);
      }
      for (; i < count; ++i) {
        XpmIndexValue value = single[p[i]];
        answers |= value;
        out[i] = static_cast<uint8_t>(value);
      }
      return answers <= XPM_INDEX_VALUE_MAX;
    }
    if (codeLength_ == 2 && double_ != nullptr) {
      const XpmIndexValue* index = double_;
      for (size_t i = 0; i < count; ++i) {
        XpmIndexValue value = index[xpmLoad16(p + 2 * i)];
        answers |= value;
        out[i] = static_cast<uint8_t>(value);
      }
      return answers <= XPM_INDEX_VALUE_MAX;
    }
    if (codeLength_ == 2) {
      const uint32_t* firsts = firsts_;
      const uint16_t* columns = columns_;
      const XpmIndexValue* seconds = seconds_;
      for (size_t i = 0; i < count; ++i) {
        XpmIndexValue value = seconds[firsts[p[2 * i]] + columns[p[2 * i + 1]]];
        answers |= value;
        out[i] = static_cast<uint8_t>(value);
      }
      return answers <= XPM_INDEX_VALUE_MAX;
    }
    const auto length = static_cast<size_t>(codeLength_);
    bool known = true;
    if (slots_ != nullptr) {
      switch (codeLength_) {
        case 3:
          known = decodeSlots<3>(p, count, out);
          break;
        case 4:
          known = decodeSlots<4>(p, count, out);
          break;
        case 5:
          known = decodeSlots<5>(p, count, out);
          break;
        case 6:
          known = decodeSlots<6>(p, count, out);
          break;
        default:
          known = decodeSlots<7>(p, count, out);
          break;
      }
    } else {
      const uint64_t mask = keyMask(codeLength_);
      for (size_t i = 0; i < count; ++i) {
        XpmIndexValue value = probe(xpmLoad64(p + i * length) & mask);
        answers |= value;
        out[i] = static_cast<uint8_t>(value);
      }
      known = answers <= XPM_INDEX_VALUE_MAX;
    }
    if (known) return true;
    // A code the index does not know may still be in the table (it holds a NUL).
    for (size_t i = 0; i < count; ++i) {
      XpmIndexValue value = find(p + i * length);
      if (value > XPM_INDEX_VALUE_MAX) return false;
      out[i] = static_cast<uint8_t>(value);
    }
    return true;
  }

  // The answer for one code of the load's length, characters as they came.
  XpmIndexValue find(const uint8_t* code) const {
    if (single_ != nullptr) return single_[code[0]];
    if (double_ != nullptr) return double_[xpmLoad16(code)];
    if (seconds_ != nullptr) return seconds_[firsts_[code[0]] + columns_[code[1]]];
    XpmIndexValue value = XPM_INDEX_ABSENT;
    if (slots_ != nullptr) {
      uint64_t product = xpmKeyOf(code, codeLength_) * slotMultiplier_;
      uint64_t slot = slots_[xpmSlotOfProduct(product, slotShift_)];
      if ((slot & ~XPM_SLOT_ANSWER_MASK) == product) {
        value = static_cast<XpmIndexValue>(slot & XPM_SLOT_ANSWER_MASK);
      }
    } else if (hashKeys_ != nullptr) {
      value = probe(xpmKeyOf(code, codeLength_));
    }
    if (value <= XPM_INDEX_VALUE_MAX) return value;
    char text[XPM_CODE_CAPACITY];
    std::memcpy(text, code, static_cast<size_t>(codeLength_));
    text[codeLength_] = '\0';
    const XpmCodeEntry* entry = table_.find(text);
    return entry != nullptr ? entry->value : XPM_INDEX_ABSENT;
  }

 private:
  static uint64_t keyMask(int32_t length) { return (uint64_t{1} << (8 * length)) - 1; }

  // Four codes at a time, their loads, products and probes independent of each other. The
  // product of the 8 bytes loaded at a code does not depend on the bytes after the code: the
  // multiplier's low bits are zero. Kept out of line, where the loop has the registers to itself.
  template <int32_t LENGTH>
  [[gnu::noinline]] bool decodeSlots(const uint8_t* p, size_t count, uint8_t* out) const {
    constexpr size_t STEP = 4;
    const uint64_t multiplier = slotMultiplier_;
    const int shift = slotShift_;
    const uint64_t* slots = slots_;
    uint64_t differences = 0;
    uint64_t moreDifferences = 0;
    size_t i = 0;
    for (; i + STEP <= count; i += STEP) {
      const uint8_t* code = p + i * LENGTH;
      uint64_t product0 = xpmLoad64(code) * multiplier;
      uint64_t product1 = xpmLoad64(code + LENGTH) * multiplier;
      uint64_t product2 = xpmLoad64(code + 2 * LENGTH) * multiplier;
      uint64_t product3 = xpmLoad64(code + 3 * LENGTH) * multiplier;
      // Each store follows its own probe, so that the compiler keeps four plain byte stores
      // rather than assembling one word from them.
      uint64_t slot0 = slots[xpmSlotOfProduct(product0, shift)];
      out[i] = static_cast<uint8_t>(slot0);
      uint64_t slot1 = slots[xpmSlotOfProduct(product1, shift)];
      out[i + 1] = static_cast<uint8_t>(slot1);
      uint64_t slot2 = slots[xpmSlotOfProduct(product2, shift)];
      out[i + 2] = static_cast<uint8_t>(slot2);
      uint64_t slot3 = slots[xpmSlotOfProduct(product3, shift)];
      out[i + 3] = static_cast<uint8_t>(slot3);
      differences |= (slot0 ^ product0) | (slot1 ^ product1);
      moreDifferences |= (slot2 ^ product2) | (slot3 ^ product3);
    }
    for (; i < count; ++i) {
      uint64_t product = xpmLoad64(p + i * LENGTH) * multiplier;
      uint64_t slot = slots[xpmSlotOfProduct(product, shift)];
      out[i] = static_cast<uint8_t>(slot);
      differences |= slot ^ product;
    }
    // The answers sit in the low byte, where every product has zeros.
    return ((differences | moreDifferences) & ~XPM_SLOT_ANSWER_MASK) == 0;
  }

  XpmIndexValue probe(uint64_t key) const {
    for (size_t slot = xpmSlotOf(key, XPM_HASH_MULTIPLIER);;
         slot = (slot + 1) & (XPM_HASH_SLOTS - 1)) {
      if (hashKeys_[slot] == key) return hashValues_[slot];
      if (hashKeys_[slot] == XPM_HASH_EMPTY) return XPM_INDEX_ABSENT;
    }
  }

  void buildSingle(uint8_t* table);
  void buildPairs();
  void buildDouble();
  void buildDoubleByFirst();
  void buildHash();
  bool buildSlots(const uint64_t* keys, const XpmIndexValue* values, size_t count);

  const XpmCodeTable& table_;
  int32_t codeLength_ = 0;
  xpm::KernelBlock singleBlock_;
  xpm::KernelBlock pairsBlock_;
  xpm::KernelBlock doubleBlock_;
  xpm::KernelBlock slotsBlock_;
  xpm::KernelBlock hashKeysBlock_;
  xpm::KernelBlock hashValuesBlock_;
  XpmIndexValue* single_ = nullptr;
  uint32_t* pairs_ = nullptr;
  XpmIndexValue* double_ = nullptr;
  // By first character: the start of its codes' row of answers in seconds_, a row of absent
  // answers for a character no code begins with; by second character: its column in the rows,
  // a column of absent answers for a character no code has second.
  uint32_t* firsts_ = nullptr;
  uint16_t* columns_ = nullptr;
  XpmIndexValue* seconds_ = nullptr;
  uint64_t* slots_ = nullptr;
  uint64_t* hashKeys_ = nullptr;
  XpmIndexValue* hashValues_ = nullptr;
  uint64_t slotMultiplier_ = 0;
  int slotShift_ = 0;  // a product's slot is its top bits
  bool plainCodes_ = true;
};
