// The loader: the values string, the colour section into the code table, the palette, and the
// pixel rows handed to the host one by one.
//
// Every character is the one xpmNextChar gives, and every code gets the answer xpmFindCode gives.
// For speed the loader reads its file in blocks, takes the pixel codes inside a row string
// straight from the read block, and looks them up in an index built from the code table once the
// colour section is read; each falls back to the plain path when the kernel has no memory for it.
//
// Work and memory follow the file's size: an entry's code goes into the table once however many
// pairs repeat it, and the row buffer never holds more bytes than the rest of the file can spell.
#include <algorithm>
#include <array>
#include <bit>
#include <bitset>
#include <cstring>

#include "src/xpm/color_entry.h"
#include "src/xpm/colors.h"
#include "src/xpm/kernel_guard.h"
#include "src/xpm/loader.h"
#include "src/xpm/xpm.h"
#include "xpmfilter/kernel.h"

namespace {

using xpm::KernelBlock;
using xpm::KernelFile;

constexpr int32_t XPM_COMMA = ',';

struct XpmRgb {
  uint8_t red;
  uint8_t green;
  uint8_t blue;
};
constexpr XpmRgb XPM_NONE_COLOR{178, 192, 220};
constexpr XpmRgb XPM_MALFORMED_COLOR{128, 128, 128};
constexpr int32_t XPM_COMPONENT_MASK = 0xFF;

constexpr size_t XPM_BYTE_VALUES = 256;
constexpr int XPM_BYTE_SHIFT = 8;

using PaletteColors = std::array<XpmRgb, XPM_PALETTE_COLORS_MAX>;

// What the values string makes of the load.
struct Layout {
  int32_t width;
  int32_t height;
  bool direct;
  int32_t bytesPerPixel;
  int32_t entryCount;
  int32_t codeLength;
};

void* allocate(size_t count, size_t size, int32_t line = XPM_CALLER_LINE) {
  return kernelAlloc(count, size, line, XPM_ORIGIN);
}

void release(void* block, int32_t line = XPM_CALLER_LINE) {
  kernelFree(block, line, XPM_ORIGIN);
}

// Owns the load's code table from its creation: whichever way the load ends, the table and all
// its entries are released.
class CodeTableOwner {
 public:
  CodeTableOwner() = default;
  CodeTableOwner(const CodeTableOwner&) = delete;
  CodeTableOwner& operator=(const CodeTableOwner&) = delete;
  ~CodeTableOwner() { xpmFreeCodeTable(table_); }

  // Takes the buckets and sets them empty; false when the kernel gives none.
  bool create() {
    void* block = allocate(XPM_CODE_TABLE_BUCKETS, sizeof(XpmCodeEntry*));
    if (block == nullptr) return false;
    table_.buckets = static_cast<XpmCodeEntry**>(block);
    std::fill_n(table_.buckets, XPM_CODE_TABLE_BUCKETS, nullptr);
    return true;
  }

  // A copy of the record at the head of its code's bucket; false when the kernel gives no memory
  // for it, and the load goes on without it.
  bool insert(const XpmColorRecord& record) {
    auto* entry = static_cast<XpmCodeEntry*>(allocate(1, sizeof(XpmCodeEntry)));
    if (entry == nullptr) return false;
    // Copied with kernelCopy, as the host contract asks: the whole record, NUL and value included.
    kernelCopy(entry, &record, sizeof(XpmCodeEntry));
    XpmCodeEntry*& head = table_.buckets[xpmCodeBucket(entry->code)];
    entry->next = head;
    head = entry;
    return true;
  }

  XpmCodeEntry* const* buckets() const { return table_.buckets; }

 private:
  XpmCodeTable table_;
};

// FLT_OK with the four numbers, or the result that refuses the values string.
int32_t readHeader(XpmReadContext& context, int64_t handle, XpmHeaderValues& values) {
  char text[XPM_VALUES_TEXT_MAX + 1];
  if (!xpmReadValuesText(context, handle, text)) return FLT_ERR_PARAM;
  values = xpmScanValues(text);
  if (values.num_colors == 0 || values.chars_per_pixel <= 0) return FLT_ERR_DEPTH;
  // A palette code longer than a record holds is refused rather than cut.
  if (values.num_colors <= uint32_t{XPM_PALETTE_COLORS_MAX} &&
      values.chars_per_pixel > XPM_CODE_MAX) {
    return FLT_ERR_DEPTH;
  }
  return FLT_OK;
}

Layout layoutOf(const XpmHeaderValues& values) {
  Layout layout{values.width, values.height, false, 1, 0, values.chars_per_pixel};
  if (values.num_colors <= uint32_t{XPM_PALETTE_COLORS_MAX}) {
    layout.entryCount = static_cast<int32_t>(values.num_colors);
  } else {
    // The file's chars_per_pixel only had to pass the test above.
    layout.direct = true;
    layout.bytesPerPixel = xpmBitsPerPixel(values.num_colors) / XPM_BITS_PER_BYTE;
    layout.entryCount = XPM_DIRECT_CODES;
    layout.codeLength = XPM_DIRECT_CODE_LENGTH;
  }
  return layout;
}

// width x bytes per pixel, formed without overflow, but no more than the bytes left in the file
// (when the kernel tells its size): a row of codes can never hold more. At least one byte, so
// that rows without pixels do not depend on what the kernel answers to an empty block.
size_t rowBufferBytes(const Layout& layout, int64_t bytesLeft) {
  int64_t bytes = int64_t{layout.width} * layout.bytesPerPixel;
  if (bytesLeft >= 0) bytes = std::min(bytes, bytesLeft);
  return bytes < 1 ? 1 : static_cast<size_t>(bytes);
}

// The file's size from a seek to its end, then back to the start; -1 when the kernel cannot say.
int64_t fileSize(int64_t handle) {
  int64_t size = kernelSeek(handle, 0, KERNEL_SEEK_END);
  kernelSeek(handle, 0, KERNEL_SEEK_SET);
  return size;
}

uint8_t low8(int32_t component) {
  return static_cast<uint8_t>(component & XPM_COMPONENT_MASK);
}

XpmRgb colorOfValue(const char* value) {
  int32_t red = 0;
  int32_t green = 0;
  int32_t blue = 0;
  int32_t resolved = 0;
  if (value[0] == XPM_HEX_MARK) {
    resolved = xpmParseHexColor(value, &red, &green, &blue);
  } else if (std::strcmp(value, XPM_NONE_NAME) == 0) {
    return XPM_NONE_COLOR;
  } else {
    resolved = xpmLookupColorName(value, &red, &green, &blue);
  }
  if (resolved == 0) return XPM_MALFORMED_COLOR;
  return {low8(red), low8(green), low8(blue)};
}

// Reads the colour entry at position m into its record. Every pair whose key does not begin
// with 's' sets the colour of m (palette mode) and inserts a copy of the record.
//
// Only this entry inserts while it is read, so once one copy of its record heads the code's
// bucket, a further copy would change no lookup: the entry inserts until one insertion succeeds,
// and a pair after a failed insertion tries again.
class ColorEntryLoader {
 public:
  ColorEntryLoader(const Layout& layout, int32_t m, XpmColorRecord& record, CodeTableOwner& table,
                   PaletteColors& colors)
      : layout_(layout), m_(m), record_(record), table_(table), colors_(colors) {}

  void opened() {}
  void code(const char* code, int32_t length) {
    std::memcpy(record_.code, code, static_cast<size_t>(length) + 1);
  }
  void pair(const char* key, const char* value) {
    if (!xpmPairSetsColor(key)) return;
    if (!layout_.direct) colors_[static_cast<size_t>(m_)] = colorOfValue(value);
    record_.value = static_cast<uint8_t>(m_);
    if (!inserted_) inserted_ = table_.insert(record_);
  }
  void passedOver(int32_t /*c*/) {}

 private:
  const Layout& layout_;
  int32_t m_;
  XpmColorRecord& record_;
  CodeTableOwner& table_;
  PaletteColors& colors_;
  bool inserted_ = false;
};

// Palette mode: the colours become the bitmap's palette through entries that stay with the load.
// Direct mode: the bitmap gets no palette. False when the kernel gives no entries.
bool attachPalette(FltBitmap* bitmap, const Layout& layout, const PaletteColors& colors,
                   KernelBlock& entries) {
  if (layout.direct) {
    bitmap->palette = nullptr;
    return true;
  }
  entries = KernelBlock::allocate(static_cast<size_t>(layout.entryCount), XPM_PALETTE_ENTRY_BYTES);
  if (!entries) return false;
  uint8_t* entry = entries.as<uint8_t>();
  for (int32_t m = 0; m < layout.entryCount; ++m, entry += XPM_PALETTE_ENTRY_BYTES) {
    const XpmRgb& color = colors[static_cast<size_t>(m)];
    entry[0] = color.blue;
    entry[1] = color.green;
    entry[2] = color.red;
    entry[3] = 0;
  }
  kernelSetPalette(bitmap, entries.as<uint8_t>(), layout.entryCount);
  return true;
}

// An answer of the code index: the byte a code stands for, or a value above XPM_INDEX_VALUE_MAX
// when the index does not know the code. Answers of a run are ORed and tested once.
using XpmIndexValue = uint16_t;
constexpr XpmIndexValue XPM_INDEX_VALUE_MAX = 0xFF;
constexpr XpmIndexValue XPM_INDEX_ABSENT = 0xFFFF;
// Pair answers for one-character codes: two bytes, or this bit when either code is absent.
constexpr uint32_t XPM_PAIR_ABSENT = 0x10000;
constexpr size_t XPM_PAIR_KEYS = XPM_BYTE_VALUES * XPM_BYTE_VALUES;
// The pair index pays for its build only on images of at least this many pixels.
constexpr int64_t XPM_PAIR_INDEX_MIN_PIXELS = int64_t{1} << 18;

// Codes of 3 to 7 characters: their bytes as one little-endian key, hashed by multiplication
// into a table of this many slots, at most a sixty-fourth full with the 256 codes of a palette.
// The build tries a few multipliers for one that gives every code a slot of its own; a lookup is
// then one probe of one 64-bit slot that holds both what identifies the code and its answer,
// without a branch. Failing that (or without memory for the slots), an open-addressed table of
// keys and answers, whose lookups probe on from the slot.
constexpr int XPM_HASH_SLOT_BITS = 14;
constexpr size_t XPM_HASH_SLOTS = size_t{1} << XPM_HASH_SLOT_BITS;
constexpr int32_t XPM_HASH_ATTEMPTS = 64;
constexpr uint64_t XPM_HASH_MULTIPLIER = 0x9E3779B97F4A7C15u;
constexpr uint64_t XPM_HASH_EMPTY = ~uint64_t{0};  // no key of at most 7 bytes has a top byte
// The byte of a one-probe slot that holds the answer.
constexpr uint64_t XPM_SLOT_ANSWER_MASK = 0xFF;
constexpr size_t XPM_KEY_BYTES = sizeof(uint64_t);
constexpr int XPM_KEY_BITS = 64;
// The read block ends with this many spare bytes, so that a key of up to 8 bytes may be loaded
// at any code that lies whole in the block.
constexpr size_t XPM_READ_BLOCK_SLACK = XPM_KEY_BYTES;

// Two bytes as a little-endian 16-bit value.
uint32_t load16(const uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) {
    uint16_t value;
    std::memcpy(&value, p, sizeof value);
    return value;
  } else {
    return uint32_t{p[0]} | uint32_t{p[1]} << XPM_BYTE_SHIFT;
  }
}

// Stores the low two bytes of value at p, the lower one first.
void store16(uint8_t* p, uint32_t value) {
  if constexpr (std::endian::native == std::endian::little) {
    auto bytes = static_cast<uint16_t>(value);
    std::memcpy(p, &bytes, sizeof bytes);
  } else {
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> XPM_BYTE_SHIFT);
  }
}

// Eight bytes as a little-endian 64-bit value.
uint64_t load64(const uint8_t* p) {
  uint64_t value = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&value, p, sizeof value);
  } else {
    for (size_t i = XPM_KEY_BYTES; i-- > 0;)
      value = value << XPM_BYTE_SHIFT | p[i];
  }
  return value;
}

// The key of a code of length bytes (3 to 7), its bytes in little-endian order.
uint64_t keyOf(const uint8_t* code, int32_t length) {
  uint64_t key = 0;
  for (int32_t i = length; i-- > 0;)
    key = key << XPM_BYTE_SHIFT | code[i];
  return key;
}

size_t slotOfProduct(uint64_t product) {
  return static_cast<size_t>(product >> (XPM_KEY_BITS - XPM_HASH_SLOT_BITS));
}

size_t slotOf(uint64_t key, uint64_t multiplier) {
  return slotOfProduct(key * multiplier);
}

// The multiplier of a build attempt: odd, its bits well mixed.
uint64_t hashMultiplier(int32_t attempt) {
  uint64_t z = XPM_HASH_MULTIPLIER * static_cast<uint64_t>(attempt + 1);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return (z ^ (z >> 31)) | 1u;
}

// Index of the pixel codes, built from the code table after the colour section. Its answers are
// those of xpmFindCode: for one and two characters it covers every code; for 3 to 7 it holds
// every code without a NUL, and a code it does not know is asked of the table itself.
class CodeIndex {
 public:
  CodeIndex(XpmCodeEntry* const* table, const Layout& layout) : table_(table) {
    codeLength_ = layout.codeLength;
    if (layout.width <= 0) return;
    if (codeLength_ == 1) {
      buildSingle();
      int64_t pixels = int64_t{layout.width} * layout.height;
      if (single_ != nullptr && pixels >= XPM_PAIR_INDEX_MIN_PIXELS) buildPairs();
    } else if (codeLength_ == 2) {
      buildDouble();
    } else {
      buildHash();
    }
  }

  // True when runs of whole codes can be decoded without the table.
  bool ready() const {
    return single_ != nullptr || double_ != nullptr || slots_ != nullptr || hashKeys_ != nullptr;
  }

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
          uint32_t pair = pairs[load16(p + i)];
          pairAnswers |= pair;
          store16(out + i, pair);
        }
        if ((pairAnswers & XPM_PAIR_ABSENT) != 0) return false;
      }
      const XpmIndexValue* single = single_;
      for (; i < count; ++i) {
        XpmIndexValue value = single[p[i]];
        answers |= value;
        out[i] = static_cast<uint8_t>(value);
      }
      return answers <= XPM_INDEX_VALUE_MAX;
    }
    if (codeLength_ == 2) {
      const XpmIndexValue* index = double_;
      for (size_t i = 0; i < count; ++i) {
        XpmIndexValue value = index[load16(p + 2 * i)];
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
        XpmIndexValue value = probe(load64(p + i * length) & mask);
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
    if (double_ != nullptr) return double_[load16(code)];
    XpmIndexValue value = XPM_INDEX_ABSENT;
    if (slots_ != nullptr) {
      uint64_t product = keyOf(code, codeLength_) * slotMultiplier_;
      uint64_t slot = slots_[slotOfProduct(product)];
      if ((slot & ~XPM_SLOT_ANSWER_MASK) == product) {
        value = static_cast<XpmIndexValue>(slot & XPM_SLOT_ANSWER_MASK);
      }
    } else if (hashKeys_ != nullptr) {
      value = probe(keyOf(code, codeLength_));
    }
    if (value <= XPM_INDEX_VALUE_MAX) return value;
    char text[XPM_CODE_CAPACITY];
    std::memcpy(text, code, static_cast<size_t>(codeLength_));
    text[codeLength_] = '\0';
    const XpmCodeEntry* entry = xpmFindCode(table_, text);
    return entry != nullptr ? entry->value : XPM_INDEX_ABSENT;
  }

 private:
  static uint64_t keyMask(int32_t length) { return (uint64_t{1} << (XPM_BYTE_SHIFT * length)) - 1; }

  // Four codes at a time, their loads, products and probes independent of each other. The
  // product of the 8 bytes loaded at a code does not depend on the bytes after the code: the
  // multiplier's low bits are zero. Kept out of line, where the loop has the registers to itself.
  template <int32_t LENGTH>
  [[gnu::noinline]] bool decodeSlots(const uint8_t* p, size_t count, uint8_t* out) const {
    constexpr size_t STEP = 4;
    const uint64_t multiplier = slotMultiplier_;
    const uint64_t* slots = slots_;
    uint64_t differences = 0;
    uint64_t moreDifferences = 0;
    size_t i = 0;
    for (; i + STEP <= count; i += STEP) {
      const uint8_t* code = p + i * LENGTH;
      uint64_t product0 = load64(code) * multiplier;
      uint64_t product1 = load64(code + LENGTH) * multiplier;
      uint64_t product2 = load64(code + 2 * LENGTH) * multiplier;
      uint64_t product3 = load64(code + 3 * LENGTH) * multiplier;
      // Each store follows its own probe, so that the compiler keeps four plain byte stores
      // rather than assembling one word from them.
      uint64_t slot0 = slots[slotOfProduct(product0)];
      out[i] = static_cast<uint8_t>(slot0);
      uint64_t slot1 = slots[slotOfProduct(product1)];
      out[i + 1] = static_cast<uint8_t>(slot1);
      uint64_t slot2 = slots[slotOfProduct(product2)];
      out[i + 2] = static_cast<uint8_t>(slot2);
      uint64_t slot3 = slots[slotOfProduct(product3)];
      out[i + 3] = static_cast<uint8_t>(slot3);
      differences |= (slot0 ^ product0) | (slot1 ^ product1);
      moreDifferences |= (slot2 ^ product2) | (slot3 ^ product3);
    }
    for (; i < count; ++i) {
      uint64_t product = load64(p + i * LENGTH) * multiplier;
      uint64_t slot = slots[slotOfProduct(product)];
      out[i] = static_cast<uint8_t>(slot);
      differences |= slot ^ product;
    }
    // The answers sit in the low byte, where every product has zeros.
    return ((differences | moreDifferences) & ~XPM_SLOT_ANSWER_MASK) == 0;
  }

  XpmIndexValue probe(uint64_t key) const {
    for (size_t slot = slotOf(key, XPM_HASH_MULTIPLIER);;
         slot = (slot + 1) & (XPM_HASH_SLOTS - 1)) {
      if (hashKeys_[slot] == key) return hashValues_[slot];
      if (hashKeys_[slot] == XPM_HASH_EMPTY) return XPM_INDEX_ABSENT;
    }
  }

  // Walking each bucket from its head meets equal codes latest first, so the first answer kept
  // for a key is the one xpmFindCode gives.
  template <typename Visit>
  void forEachEntryLatestFirst(Visit visit) const {
    for (uint32_t bucket = 0; bucket < XPM_CODE_TABLE_BUCKETS; ++bucket) {
      for (const XpmCodeEntry* entry = table_[bucket]; entry != nullptr; entry = entry->next)
        visit(*entry);
    }
  }

  void buildSingle() {
    singleBlock_ = KernelBlock::allocate(XPM_BYTE_VALUES, sizeof(XpmIndexValue));
    if (!singleBlock_) return;
    single_ = singleBlock_.as<XpmIndexValue>();
    std::fill_n(single_, XPM_BYTE_VALUES, XPM_INDEX_ABSENT);
    forEachEntryLatestFirst([this](const XpmCodeEntry& entry) {
      auto key = static_cast<uint8_t>(entry.code[0]);
      if (single_[key] == XPM_INDEX_ABSENT) single_[key] = entry.value;
    });
  }

  void buildPairs() {
    pairsBlock_ = KernelBlock::allocate(XPM_PAIR_KEYS, sizeof(uint32_t));
    if (!pairsBlock_) return;
    pairs_ = pairsBlock_.as<uint32_t>();
    for (size_t key = 0; key < XPM_PAIR_KEYS; ++key) {
      XpmIndexValue first = single_[key & XPM_INDEX_VALUE_MAX];
      XpmIndexValue second = single_[key >> XPM_BYTE_SHIFT];
      pairs_[key] = first > XPM_INDEX_VALUE_MAX || second > XPM_INDEX_VALUE_MAX
                        ? XPM_PAIR_ABSENT
                        : uint32_t{first} | uint32_t{second} << XPM_BYTE_SHIFT;
    }
  }

  // Keyed by the two characters as a little-endian 16-bit value. A code whose first character
  // is a NUL is the empty text whatever follows, so all such keys share one answer.
  void buildDouble() {
    doubleBlock_ = KernelBlock::allocate(XPM_PAIR_KEYS, sizeof(XpmIndexValue));
    if (!doubleBlock_) return;
    double_ = doubleBlock_.as<XpmIndexValue>();
    std::fill_n(double_, XPM_PAIR_KEYS, XPM_INDEX_ABSENT);
    forEachEntryLatestFirst([this](const XpmCodeEntry& entry) {
      const auto* code = reinterpret_cast<const uint8_t*>(entry.code);
      size_t key = code[0] == 0 ? 0 : load16(code);
      if (double_[key] == XPM_INDEX_ABSENT) double_[key] = entry.value;
    });
    for (size_t second = 1; second < XPM_BYTE_VALUES; ++second)
      double_[second << XPM_BYTE_SHIFT] = double_[0];
  }

  void buildHash() {
    // The table's codes without a NUL, each with the answer xpmFindCode gives for it; a palette
    // has at most 256 entries, so at most 256 codes.
    std::array<uint64_t, XPM_BYTE_VALUES> keys{};
    std::array<XpmIndexValue, XPM_BYTE_VALUES> values{};
    size_t count = 0;
    const auto length = static_cast<size_t>(codeLength_);
    forEachEntryLatestFirst([&](const XpmCodeEntry& entry) {
      if (std::strlen(entry.code) != length || count == keys.size()) return;
      uint64_t key = keyOf(reinterpret_cast<const uint8_t*>(entry.code), codeLength_);
      auto known = keys.begin() + static_cast<std::ptrdiff_t>(count);
      if (std::find(keys.begin(), known, key) != known) return;  // an earlier insertion
      keys[count] = key;
      values[count++] = entry.value;
    });

    if (buildSlots(keys.data(), values.data(), count)) return;

    hashKeysBlock_ = KernelBlock::allocate(XPM_HASH_SLOTS, sizeof(uint64_t));
    hashValuesBlock_ = KernelBlock::allocate(XPM_HASH_SLOTS, sizeof(XpmIndexValue));
    if (!hashKeysBlock_ || !hashValuesBlock_) return;
    hashKeys_ = hashKeysBlock_.as<uint64_t>();
    hashValues_ = hashValuesBlock_.as<XpmIndexValue>();
    std::fill_n(hashKeys_, XPM_HASH_SLOTS, XPM_HASH_EMPTY);
    for (size_t k = 0; k < count; ++k) {
      size_t slot = slotOf(keys[k], XPM_HASH_MULTIPLIER);
      while (hashKeys_[slot] != XPM_HASH_EMPTY)
        slot = (slot + 1) & (XPM_HASH_SLOTS - 1);
      hashKeys_[slot] = keys[k];
      hashValues_[slot] = values[k];
    }
  }

  // The one-probe table, when a multiplier gives each of the count keys a slot of its own. Each
  // slot holds the product of its code and the multiplier, shifted up so far that its low byte
  // is free for the answer: odd multipliers make the product tell every code of the load's
  // length apart. A slot that no code takes holds a product that belongs in another slot, so no
  // lookup matches it.
  bool buildSlots(const uint64_t* keys, const XpmIndexValue* values, size_t count) {
    slotsBlock_ = KernelBlock::allocate(XPM_HASH_SLOTS, sizeof(uint64_t));
    if (!slotsBlock_) return false;
    uint64_t* slots = slotsBlock_.as<uint64_t>();
    const int shift = XPM_KEY_BITS - XPM_BYTE_SHIFT * codeLength_;
    for (int32_t attempt = 0; attempt < XPM_HASH_ATTEMPTS; ++attempt) {
      const uint64_t multiplier = hashMultiplier(attempt) << shift;
      // Code 0 belongs in slot 0; that slot, while no code takes it, holds the first product of
      // a one-byte code that does not.
      uint64_t vacant = 0;
      for (uint64_t byte = 1; byte <= XPM_INDEX_VALUE_MAX && slotOfProduct(vacant) == 0; ++byte)
        vacant = byte * multiplier;
      if (slotOfProduct(vacant) == 0) continue;
      std::fill_n(slots, XPM_HASH_SLOTS, uint64_t{0});
      slots[0] = vacant;
      std::bitset<XPM_HASH_SLOTS> taken;
      bool distinct = true;
      for (size_t k = 0; k < count && distinct; ++k) {
        uint64_t product = keys[k] * multiplier;
        size_t slot = slotOfProduct(product);
        distinct = !taken[slot];
        taken[slot] = true;
        slots[slot] = product | values[k];
      }
      if (!distinct) continue;
      slotMultiplier_ = multiplier;
      slots_ = slots;
      return true;
    }
    slotsBlock_ = KernelBlock();
    return false;
  }

  XpmCodeEntry* const* table_;
  int32_t codeLength_ = 0;
  KernelBlock singleBlock_;
  KernelBlock pairsBlock_;
  KernelBlock doubleBlock_;
  KernelBlock slotsBlock_;
  KernelBlock hashKeysBlock_;
  KernelBlock hashValuesBlock_;
  XpmIndexValue* single_ = nullptr;
  uint32_t* pairs_ = nullptr;
  XpmIndexValue* double_ = nullptr;
  uint64_t* slots_ = nullptr;
  uint64_t* hashKeys_ = nullptr;
  XpmIndexValue* hashValues_ = nullptr;
  uint64_t slotMultiplier_ = 0;
};

// Reads the pixel rows: each row string's codes into the row buffer, one byte per code (a direct
// pixel is one code per byte), then the rest of the row up to its comma.
class RowReader {
 public:
  // rowCapacity: the bytes the row buffer holds, fewer than a row needs only when the rest of
  // the file cannot spell a whole row.
  RowReader(XpmReadContext& context, int64_t handle, const Layout& layout, const CodeIndex& index,
            bool blockHasSlack, uint8_t* row, size_t rowCapacity)
      : context_(context),
        handle_(handle),
        index_(index),
        codeLength_(layout.codeLength),
        codesPerRow_(codesPerRow(layout)),
        codesToStore_(std::min(codesPerRow_, rowCapacity)),
        runs_(blockHasSlack && index.ready()),
        row_(row) {}

  static size_t codesPerRow(const Layout& layout) {
    return layout.width > 0
               ? static_cast<size_t>(layout.width) * static_cast<size_t>(layout.bytesPerPixel)
               : 0;
  }

  // False when the data ends before the row is decoded or a code is not in the table.
  bool readRow() {
    if (!findRowStart() || !decodeCodes()) return false;
    skipRowTail();
    return true;
  }

 private:
  // xpmNextChar, taking a byte of string text straight from the block.
  int32_t nextChar() {
    if (xpmBufferIsStringText(context_) && context_.next != context_.end &&
        *context_.next != XPM_DOUBLE_QUOTE) {
      return *context_.next++;
    }
    return xpmNextChar(context_, handle_);
  }

  bool findRowStart() {
    for (;;) {
      xpmSkipToQuote(context_);
      int32_t c = xpmNextChar(context_, handle_);
      if (c == XPM_DOUBLE_QUOTE) return true;
      if (c == XPM_END_OF_DATA) return false;
    }
  }

  bool decodeCodes() {
    size_t done = 0;
    while (done < codesToStore_) {
      if (runs_ && xpmBufferIsStringText(context_)) {
        size_t taken = 0;
        if (!takeRun(done, taken)) return false;
        done += taken;
        if (taken > 0) continue;
      }
      // A code that crosses the end of the block or a quote, or lies outside a string.
      uint8_t code[XPM_CODE_CAPACITY];
      for (int32_t i = 0; i < codeLength_; ++i) {
        int32_t c = nextChar();
        if (c == XPM_END_OF_DATA) return false;
        code[i] = static_cast<uint8_t>(c);
      }
      XpmIndexValue value = index_.find(code);
      if (value > XPM_INDEX_VALUE_MAX) return false;
      row_[done++] = static_cast<uint8_t>(value);
    }
    // A row longer than the buffer cannot be spelled by the rest of the file: the data ends
    // inside it.
    return codesToStore_ == codesPerRow_;
  }

  // The codes that lie whole in the block before the next quote, decoded at once. False on a
  // code that is not in the table.
  bool takeRun(size_t done, size_t& taken) {
    const uint8_t* p = context_.next;
    auto available = static_cast<size_t>(context_.end - p);
    const void* quote = std::memchr(p, XPM_DOUBLE_QUOTE, available);
    if (quote != nullptr) available = static_cast<size_t>(static_cast<const uint8_t*>(quote) - p);
    taken = std::min(codesToStore_ - done, available / static_cast<size_t>(codeLength_));
    if (taken == 0) return true;
    if (!index_.decodeRun(p, taken, row_ + done)) return false;
    context_.next = p + taken * static_cast<size_t>(codeLength_);
    return true;
  }

  // Up to and including the next comma, or the end of the data, which the last row may meet.
  void skipRowTail() {
    for (;;) {
      if (xpmBufferIsStringText(context_)) {
        const uint8_t* p = context_.next;
        while (p != context_.end && *p != XPM_COMMA && *p != XPM_DOUBLE_QUOTE)
          ++p;
        if (p != context_.end && *p == XPM_COMMA) {
          context_.next = p + 1;
          return;
        }
        context_.next = p;
      }
      int32_t c = xpmNextChar(context_, handle_);
      if (c == XPM_COMMA || c == XPM_END_OF_DATA) return;
    }
  }

  XpmReadContext& context_;
  int64_t handle_;
  const CodeIndex& index_;
  int32_t codeLength_;
  size_t codesPerRow_;
  size_t codesToStore_;
  bool runs_;
  uint8_t* row_;
};

// Decodes height rows and hands each to the host; the callback's own result when it stops.
int32_t readRows(const FltLoadRequest* request, XpmReadContext& context, int64_t handle,
                 const Layout& layout, XpmCodeEntry* const* table, bool blockHasSlack, uint8_t* row,
                 size_t rowCapacity) {
  CodeIndex index(table, layout);
  RowReader rows(context, handle, layout, index, blockHasSlack, row, rowCapacity);
  for (int32_t r = 0; r < layout.height; ++r) {
    if (!rows.readRow()) return FLT_ERR_READ;
    uint32_t flags = FLT_ROW_FLAGS_ALWAYS | (r == 0 ? FLT_ROW_FLAG_FIRST : 0) |
                     (r == layout.height - 1 ? FLT_ROW_FLAG_LAST : 0);
    int32_t answer = request->loadRowCallback(request->userContext, request->bitmap, row, flags, r,
                                              FLT_ROW_COUNT, request->userData);
    if (answer != FLT_CALLBACK_GO_ON) return answer;
  }
  return FLT_OK;
}

}  // namespace

uint32_t xpmCodeBucket(const char* code) {
  uint32_t sum = 0;
  for (const char* p = code; *p != '\0'; ++p)
    sum += static_cast<uint8_t>(*p);
  return sum % XPM_CODE_TABLE_BUCKETS;
}

const XpmCodeEntry* xpmFindCode(XpmCodeEntry* const* table, const char* code) {
  for (const XpmCodeEntry* entry = table[xpmCodeBucket(code)]; entry != nullptr;
       entry = entry->next) {
    if (std::strcmp(entry->code, code) == 0) return entry;
  }
  return nullptr;
}

void xpmFreeCodeTable(XpmCodeTable& table) {
  if (table.buckets == nullptr) return;
  for (uint32_t bucket = 0; bucket < XPM_CODE_TABLE_BUCKETS; ++bucket) {
    XpmCodeEntry* entry = table.buckets[bucket];
    while (entry != nullptr) {
      XpmCodeEntry* next = entry->next;
      release(entry);
      entry = next;
    }
    table.buckets[bucket] = nullptr;
  }
  release(table.buckets);
  table.buckets = nullptr;
}

// Every block and the file live in guards declared in the order they are taken, so any way out,
// an exception from the host's callback included, releases them in the reverse order: palette
// entries, record array, row buffer, code table, read block, then the file is closed.
int32_t xpmLoad(const FltLoadRequest* request) {
  // Cleared with kernelFill, as the host contract asks of a load, then set to its start state.
  XpmReadContext context;
  kernelFill(&context, 0, sizeof context);
  xpmInitReadContext(context);

  KernelFile file = KernelFile::open(request->fileName, KERNEL_MODE_READ);
  if (!file.isOpen()) return FLT_ERR_OPEN;
  int64_t size = fileSize(file.handle());
  // Without a read block the reader keeps to one byte per read: same characters, slower.
  constexpr auto XPM_READ_BLOCK_BYTES = static_cast<size_t>(XPM_READ_BLOCK_SIZE);
  KernelBlock readBlock = KernelBlock::allocate(XPM_READ_BLOCK_BYTES + XPM_READ_BLOCK_SLACK, 1);
  if (readBlock) {
    // Cleared whole, slack included, so that the bytes a key load takes beyond a code are always
    // defined ones, even where no read has reached yet.
    kernelFill(readBlock.as<uint8_t>(), 0, XPM_READ_BLOCK_BYTES + XPM_READ_BLOCK_SLACK);
    xpmUseReadBlock(context, readBlock.as<uint8_t>(), XPM_READ_BLOCK_SIZE);
  }
  XpmHeaderValues values;
  int32_t header = readHeader(context, file.handle(), values);
  if (header != FLT_OK) return header;
  Layout layout = layoutOf(values);

  CodeTableOwner table;
  if (!table.create()) return FLT_ERR_NOMEM;
  // Both are asked for before either is tested.
  const size_t rowCapacity = rowBufferBytes(layout, size < 0 ? -1 : size - xpmConsumed(context));
  KernelBlock rowBuffer = KernelBlock::allocate(rowCapacity, 1);
  KernelBlock records =
      KernelBlock::allocate(static_cast<size_t>(layout.entryCount), sizeof(XpmColorRecord));
  if (!rowBuffer || !records) return FLT_ERR_NOMEM;

  PaletteColors colors{};  // black where no entry sets a colour
  XpmColorRecord* record = records.as<XpmColorRecord>();
  for (int32_t m = 0; m < layout.entryCount; ++m) {
    ColorEntryLoader entry(layout, m, record[m], table, colors);
    if (!xpmReadColorEntry(context, file.handle(), layout.codeLength, entry)) return FLT_ERR_READ;
  }

  KernelBlock paletteEntries;
  if (!attachPalette(request->bitmap, layout, colors, paletteEntries)) return FLT_ERR_NOMEM;
  if (layout.height <= 0) return FLT_NO_ROWS;
  return readRows(request, context, file.handle(), layout, table.buckets(), bool{readBlock},
                  rowBuffer.as<uint8_t>(), rowCapacity);
}
