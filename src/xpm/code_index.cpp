#include "src/xpm/code_index.h"

#include <algorithm>
#include <array>
#include <bit>

namespace {

// The multiplier of a build attempt: odd, its bits well mixed.
uint64_t hashMultiplier(int32_t attempt) {
  uint64_t z = XPM_HASH_MULTIPLIER * static_cast<uint64_t>(attempt + 1);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return (z ^ (z >> 31)) | 1u;
}

}  // namespace

XpmCodeIndex::XpmCodeIndex(const XpmCodeTable& table, const XpmLayout& layout, uint8_t* singleTable)
    : table_(table) {
  codeLength_ = layout.codeLength;
  if (layout.width <= 0) return;
  table_.forEachLatestFirst([this](const XpmCodeEntry& entry) {
    for (int32_t i = 0; i < codeLength_; ++i)
      plainCodes_ = plainCodes_ && entry.code[i] != '\0' && entry.code[i] != '"';
  });
  if (codeLength_ == 1) {
    buildSingle(singleTable);
    int64_t pixels = int64_t{layout.width} * layout.height;
    if (single_ != nullptr && pixels >= XPM_PAIR_INDEX_MIN_PIXELS) buildPairs();
  } else if (codeLength_ == 2) {
    if (int64_t{layout.width} * layout.height >= XPM_FLAT_DOUBLE_MIN_PIXELS) {
      buildDouble();
    } else {
      buildDoubleByFirst();
    }
  } else {
    buildHash();
  }
}

void XpmCodeIndex::buildSingle(uint8_t* table) {
  if (table == nullptr) {
    singleBlock_ = xpm::KernelBlock::allocate(XPM_BYTE_VALUES, sizeof(XpmIndexValue));
    if (!singleBlock_) return;
    table = singleBlock_.as<uint8_t>();
  }
  single_ = reinterpret_cast<XpmIndexValue*>(table);
  std::fill_n(single_, XPM_BYTE_VALUES, XPM_INDEX_ABSENT);
  table_.forEachLatestFirst([this](const XpmCodeEntry& entry) {
    auto key = static_cast<uint8_t>(entry.code[0]);
    if (single_[key] == XPM_INDEX_ABSENT) single_[key] = entry.value;
  });
}

void XpmCodeIndex::buildPairs() {
  pairsBlock_ = xpm::KernelBlock::allocate(XPM_PAIR_KEYS, sizeof(uint32_t));
  if (!pairsBlock_) return;
  pairs_ = pairsBlock_.as<uint32_t>();
  for (size_t key = 0; key < XPM_PAIR_KEYS; ++key) {
    XpmIndexValue first = single_[key & XPM_INDEX_VALUE_MAX];
    XpmIndexValue second = single_[key >> 8];
    pairs_[key] = first > XPM_INDEX_VALUE_MAX || second > XPM_INDEX_VALUE_MAX
                      ? XPM_PAIR_ABSENT
                      : uint32_t{first} | uint32_t{second} << 8;
  }
}

// Keyed by the two characters as a little-endian 16-bit value. A code whose first character
// is a NUL is the empty text whatever follows, so all such keys share one answer.
void XpmCodeIndex::buildDouble() {
  doubleBlock_ = xpm::KernelBlock::allocate(XPM_PAIR_KEYS, sizeof(XpmIndexValue));
  if (!doubleBlock_) return;
  double_ = doubleBlock_.as<XpmIndexValue>();
  std::fill_n(double_, XPM_PAIR_KEYS, XPM_INDEX_ABSENT);
  table_.forEachLatestFirst([this](const XpmCodeEntry& entry) {
    const auto* code = reinterpret_cast<const uint8_t*>(entry.code);
    size_t key = code[0] == 0 ? 0 : xpmLoad16(code);
    if (double_[key] == XPM_INDEX_ABSENT) double_[key] = entry.value;
  });
  for (size_t second = 1; second < XPM_BYTE_VALUES; ++second)
    double_[second << 8] = double_[0];
}

// One row of answers per first character that codes begin with, after a row of absent answers,
// and in each row one column per second character that codes have, after a column of absent
// answers. As in the flat table, the codes whose first character is a NUL share one answer: their
// row holds it in every column.
void XpmCodeIndex::buildDoubleByFirst() {
  std::array<bool, XPM_BYTE_VALUES> begins{};
  std::array<bool, XPM_BYTE_VALUES> ends{};
  size_t rows = 1;
  size_t columnCount = 1;
  table_.forEachLatestFirst([&](const XpmCodeEntry& entry) {
    const auto* code = reinterpret_cast<const uint8_t*>(entry.code);
    rows += begins[code[0]] ? 0u : 1u;
    begins[code[0]] = true;
    if (code[0] == 0) return;
    columnCount += ends[code[1]] ? 0u : 1u;
    ends[code[1]] = true;
  });
  const size_t answers = rows * columnCount;
  doubleBlock_ = xpm::KernelBlock::allocate(
      1, XPM_BYTE_VALUES * (sizeof(uint32_t) + sizeof(uint16_t)) + answers * sizeof(XpmIndexValue));
  if (!doubleBlock_) return;
  firsts_ = doubleBlock_.as<uint32_t>();
  columns_ = reinterpret_cast<uint16_t*>(firsts_ + XPM_BYTE_VALUES);
  seconds_ = reinterpret_cast<XpmIndexValue*>(columns_ + XPM_BYTE_VALUES);
  std::fill_n(seconds_, answers, XPM_INDEX_ABSENT);
  uint32_t nextRow = 0;
  for (size_t first = 0; first < XPM_BYTE_VALUES; ++first)
    firsts_[first] = begins[first] ? (nextRow += static_cast<uint32_t>(columnCount)) : 0;
  uint16_t nextColumn = 0;
  for (size_t second = 0; second < XPM_BYTE_VALUES; ++second)
    columns_[second] = ends[second] ? ++nextColumn : 0;
  table_.forEachLatestFirst([this, columnCount](const XpmCodeEntry& entry) {
    const auto* code = reinterpret_cast<const uint8_t*>(entry.code);
    XpmIndexValue* row = seconds_ + firsts_[code[0]];
    if (code[0] == 0) {
      if (row[0] == XPM_INDEX_ABSENT) std::fill_n(row, columnCount, entry.value);
    } else if (row[columns_[code[1]]] == XPM_INDEX_ABSENT) {
      row[columns_[code[1]]] = entry.value;
    }
  });
}

void XpmCodeIndex::buildHash() {
  // The table's codes without a NUL, each with the answer xpmFindCode gives for it; a palette
  // has at most 256 entries, so at most 256 codes.
  std::array<uint64_t, XPM_BYTE_VALUES> keys;
  std::array<XpmIndexValue, XPM_BYTE_VALUES> values;
  size_t count = 0;
  const auto length = static_cast<size_t>(codeLength_);
  table_.forEachLatestFirst([&](const XpmCodeEntry& entry) {
    if (std::strlen(entry.code) != length || count == keys.size()) return;
    uint64_t key = xpmKeyOf(reinterpret_cast<const uint8_t*>(entry.code), codeLength_);
    auto known = keys.begin() + static_cast<std::ptrdiff_t>(count);
    if (std::find(keys.begin(), known, key) != known) return;  // an earlier insertion
    keys[count] = key;
    values[count++] = entry.value;
  });

  if (buildSlots(keys.data(), values.data(), count)) return;

  hashKeysBlock_ = xpm::KernelBlock::allocate(XPM_HASH_SLOTS, sizeof(uint64_t));
  hashValuesBlock_ = xpm::KernelBlock::allocate(XPM_HASH_SLOTS, sizeof(XpmIndexValue));
  if (!hashKeysBlock_ || !hashValuesBlock_) return;
  hashKeys_ = hashKeysBlock_.as<uint64_t>();
  hashValues_ = hashValuesBlock_.as<XpmIndexValue>();
  std::fill_n(hashKeys_, XPM_HASH_SLOTS, XPM_HASH_EMPTY);
  for (size_t k = 0; k < count; ++k) {
    size_t slot = xpmSlotOf(keys[k], XPM_HASH_MULTIPLIER);
    while (hashKeys_[slot] != XPM_HASH_EMPTY)
      slot = (slot + 1) & (XPM_HASH_SLOTS - 1);
    hashKeys_[slot] = keys[k];
    hashValues_[slot] = values[k];
  }
}

// The one-probe table, when a multiplier gives each of the count keys a slot of its own. Each
// slot holds the product of its code and the multiplier, shifted up so far that its low byte
// is free for the answer: odd multipliers make the product tell every code of the load's
// length apart, and no code's product is 0. A slot that no code takes holds a product that
// belongs in another slot, so no lookup matches it.
bool XpmCodeIndex::buildSlots(const uint64_t* keys, const XpmIndexValue* values, size_t count) {
  const int codeBits = static_cast<int>(std::bit_width(std::max<size_t>(count, 1) - 1));
  const int bits = std::min(XPM_HASH_SLOT_BITS, codeBits + XPM_HASH_SPARSENESS_BITS);
  const size_t slotCount = size_t{1} << bits;
  slotsBlock_ = xpm::KernelBlock::allocate(slotCount, sizeof(uint64_t));
  if (!slotsBlock_) return false;
  uint64_t* slots = slotsBlock_.as<uint64_t>();
  const int keyShift = XPM_KEY_BITS - 8 * codeLength_;
  const int slotShift = XPM_KEY_BITS - bits;
  for (int32_t attempt = 0; attempt < XPM_HASH_ATTEMPTS; ++attempt) {
    const uint64_t multiplier = hashMultiplier(attempt) << keyShift;
    // Code 0 belongs in slot 0; that slot, while no code takes it, holds the first product of
    // a one-byte code that does not.
    uint64_t vacant = 0;
    for (uint64_t byte = 1; byte <= XPM_INDEX_VALUE_MAX && vacant >> slotShift == 0; ++byte)
      vacant = byte * multiplier;
    if (vacant >> slotShift == 0) continue;
    std::fill_n(slots, slotCount, uint64_t{0});
    bool distinct = true;
    for (size_t k = 0; k < count && distinct; ++k) {
      const uint64_t product = keys[k] * multiplier;
      uint64_t& slot = slots[xpmSlotOfProduct(product, slotShift)];
      distinct = slot == 0;
      slot = product | values[k];
    }
    if (!distinct) continue;
    if (slots[0] == 0) slots[0] = vacant;
    slotMultiplier_ = multiplier;
    slotShift_ = slotShift;
    slots_ = slots;
    return true;
  }
  slotsBlock_ = xpm::KernelBlock();
  return false;
}
