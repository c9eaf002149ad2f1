// The loader: the values string, the colour section into the code table, the palette, and the
// pixel rows handed to the host one by one.
//
// Every character is the one xpmNextChar gives. For speed the loader reads its file in blocks,
// takes the pixel codes inside a row string straight from the read block, and looks codes of one
// or two characters up in a direct index built from the code table; each of these gives exactly
// the characters and answers of the plain path, and each falls back to it when the kernel has no
// memory for it.
#include <algorithm>
#include <array>
#include <cstring>

#include "Common/colors.h"
#include "Common/kernel_guard.h"
#include "Common/loader.h"
#include "Common/xpm.h"
#include "kernel/kernel.h"

namespace {

using xpm::KernelBlock;
using xpm::KernelFile;

constexpr int32_t XPM_BLANK = ' ';
constexpr int32_t XPM_TAB = '\t';
constexpr int32_t XPM_COMMA = ',';
constexpr char XPM_HEX_MARK = '#';
constexpr char XPM_SKIPPED_KEY = 's';  // a pair whose key begins with it is passed over
constexpr char XPM_COLOR_KEY = 'c';    // a pair whose key begins with it ends the entry
constexpr char XPM_NONE_NAME[] = "None";
constexpr uint8_t XPM_END_OF_DATA_CODE_BYTE = 0xFF;  // a colour code keeps the mark as this byte

struct XpmRgb {
  uint8_t red;
  uint8_t green;
  uint8_t blue;
};
constexpr XpmRgb XPM_NONE_COLOR{178, 192, 220};
constexpr XpmRgb XPM_MALFORMED_COLOR{128, 128, 128};
constexpr int32_t XPM_COMPONENT_MASK = 0xFF;

// The direct index: one value per possible code of one or two characters, or absent.
using XpmIndexValue = int16_t;
constexpr XpmIndexValue XPM_INDEX_ABSENT = -1;
constexpr int32_t XPM_INDEX_MAX_CODE_LENGTH = 2;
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

bool isBlank(int32_t c) {
  return c == XPM_BLANK || c == XPM_TAB;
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

  // A copy of the record at the head of its code's bucket. Without memory for the copy the
  // insertion is skipped and the load goes on.
  void insert(const XpmColorRecord& record) {
    auto* entry = static_cast<XpmCodeEntry*>(allocate(1, sizeof(XpmCodeEntry)));
    if (entry == nullptr) return;
    // Copied with kernelCopy, as the host contract asks: the whole record, NUL and value included.
    kernelCopy(entry, &record, sizeof(XpmCodeEntry));
    XpmCodeEntry*& head = table_.buckets[xpmCodeBucket(entry->code)];
    entry->next = head;
    head = entry;
  }

  XpmCodeEntry* const* buckets() const { return table_.buckets; }

 private:
  XpmCodeTable table_;
};

// The load's character stream.
struct CharStream {
  XpmReadContext& context;
  int64_t handle;
  int32_t next() { return xpmNextChar(context, handle); }
  int32_t skipBlanks(int32_t c) {
    while (isBlank(c))
      c = next();
    return c;
  }
};

// FLT_OK with the four numbers, or the result that refuses the values string.
int32_t readHeader(CharStream& in, XpmHeaderValues& values) {
  char text[XPM_VALUES_TEXT_MAX + 1];
  if (!xpmReadValuesText(in.context, in.handle, text)) return FLT_ERR_PARAM;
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

// width x bytes per pixel, formed without overflow; at least one byte, so that rows without
// pixels do not depend on what the kernel answers to an empty block.
size_t rowBufferBytes(const Layout& layout) {
  int64_t bytes = int64_t{layout.width} * layout.bytesPerPixel;
  return bytes < 1 ? 1 : static_cast<size_t>(bytes);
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

// One colour entry at position m, read into its record. Every pair whose key does not begin
// with 's' sets the colour of m (palette mode) and inserts a copy of the record; a key beginning
// with 'c' ends the entry. False when the data ends where the entry must go on.
bool readColorEntry(CharStream& in, const Layout& layout, int32_t m, XpmColorRecord& record,
                    CodeTableOwner& table, PaletteColors& colors) {
  int32_t c = in.next();
  while (c != XPM_DOUBLE_QUOTE) {
    if (c == XPM_END_OF_DATA) return false;
    c = in.next();
  }
  // The code's characters as they come, quotes and blanks included. The end-of-data mark is
  // kept as a byte; the next read meets the end again.
  for (int32_t i = 0; i < layout.codeLength; ++i) {
    c = in.next();
    record.code[i] = static_cast<char>(c == XPM_END_OF_DATA ? XPM_END_OF_DATA_CODE_BYTE : c);
  }
  record.code[layout.codeLength] = '\0';

  c = in.skipBlanks(in.next());
  if (c == XPM_END_OF_DATA) return false;
  for (;;) {
    char key[XPM_COLOR_KEY_MAX + 1];
    int32_t keyLength = 0;
    while (!isBlank(c) && c != XPM_END_OF_DATA && keyLength < XPM_COLOR_KEY_MAX) {
      key[keyLength++] = static_cast<char>(c);
      c = in.next();
    }
    key[keyLength] = '\0';
    // The character that ended the key is dropped, whatever it is.
    c = in.skipBlanks(in.next());
    if (c == XPM_END_OF_DATA) return false;

    char value[XPM_COLOR_VALUE_MAX + 1];
    int32_t valueLength = 0;
    while (!isBlank(c) && c != XPM_DOUBLE_QUOTE && c != XPM_END_OF_DATA &&
           valueLength < XPM_COLOR_VALUE_MAX) {
      value[valueLength++] = static_cast<char>(c);
      c = in.next();
    }
    value[valueLength] = '\0';
    c = in.skipBlanks(c);

    if (key[0] != XPM_SKIPPED_KEY) {
      if (!layout.direct) colors[static_cast<size_t>(m)] = colorOfValue(value);
      record.value = static_cast<uint8_t>(m);
      table.insert(record);
    }
    if (key[0] == XPM_COLOR_KEY) {
      // The end of the data is met again by the next read that tests it.
      while (c != XPM_DOUBLE_QUOTE && c != XPM_END_OF_DATA)
        c = in.next();
      return true;
    }
    if (c == XPM_DOUBLE_QUOTE) return true;
  }
}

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

size_t indexSize(int32_t codeLength) {
  return codeLength == 1 ? XPM_BYTE_VALUES : XPM_BYTE_VALUES * XPM_BYTE_VALUES;
}

// The index slot of a code of the load's length, its characters taken as they came. A code
// whose first character is a NUL is the empty text whatever follows; buildIndex gives all those
// slots the same answer.
size_t indexKey(const char* code, int32_t codeLength) {
  auto first = static_cast<size_t>(static_cast<uint8_t>(code[0]));
  if (codeLength == 1) return first;
  return first << XPM_BYTE_SHIFT | static_cast<uint8_t>(code[1]);
}

// Fills the index with what xpmFindCode answers for every code of the load's length.
void buildIndex(XpmIndexValue* index, XpmCodeEntry* const* table, int32_t codeLength) {
  std::fill_n(index, indexSize(codeLength), XPM_INDEX_ABSENT);
  for (uint32_t bucket = 0; bucket < XPM_CODE_TABLE_BUCKETS; ++bucket) {
    // Equal codes share a bucket; walking from the head, the first one met is the one that
    // xpmFindCode answers, the latest insertion.
    for (const XpmCodeEntry* entry = table[bucket]; entry != nullptr; entry = entry->next) {
      size_t key = entry->code[0] == '\0' ? 0 : indexKey(entry->code, codeLength);
      if (index[key] == XPM_INDEX_ABSENT) index[key] = entry->value;
    }
  }
  if (codeLength == 2) std::fill_n(index + 1, XPM_BYTE_VALUES - 1, index[0]);
}

// Reads the pixel rows: each row string's codes into the row buffer, one byte per code (a direct
// pixel is one code per byte), then the rest of the row up to its comma.
class RowReader {
 public:
  RowReader(XpmReadContext& context, int64_t handle, const Layout& layout,
            XpmCodeEntry* const* table, uint8_t* row, const XpmIndexValue* index)
      : context_(context),
        handle_(handle),
        table_(table),
        codeLength_(layout.codeLength),
        codesPerRow_(layout.width > 0 ? static_cast<size_t>(layout.width) *
                                            static_cast<size_t>(layout.bytesPerPixel)
                                      : 0),
        row_(row),
        index_(index) {}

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
    int32_t c = xpmNextChar(context_, handle_);
    while (c != XPM_DOUBLE_QUOTE) {
      if (c == XPM_END_OF_DATA) return false;
      c = xpmNextChar(context_, handle_);
    }
    return true;
  }

  bool decodeCodes() {
    size_t done = 0;
    while (done < codesPerRow_) {
      if (index_ != nullptr && xpmBufferIsStringText(context_)) {
        if (!takeBufferedCodes(done)) return false;
        if (done == codesPerRow_) break;
      }
      // A code that crosses the end of the block, holds a quote or lies outside a string.
      char code[XPM_CODE_CAPACITY];
      for (int32_t i = 0; i < codeLength_; ++i) {
        int32_t c = nextChar();
        if (c == XPM_END_OF_DATA) return false;
        code[i] = static_cast<char>(c);
      }
      code[codeLength_] = '\0';
      XpmIndexValue value = lookup(code);
      if (value == XPM_INDEX_ABSENT) return false;
      row_[done++] = static_cast<uint8_t>(value);
    }
    return true;
  }

  // The run of codes that lie whole in the block before the next quote, looked up in the index.
  // False on a code that is not in the table.
  bool takeBufferedCodes(size_t& done) {
    const uint8_t* p = context_.next;
    size_t whole = static_cast<size_t>(context_.end - p) / static_cast<size_t>(codeLength_);
    size_t count = std::min(codesPerRow_ - done, whole);
    uint8_t* out = row_ + done;
    size_t taken = 0;
    if (codeLength_ == 1) {
      for (; taken < count && p[0] != XPM_DOUBLE_QUOTE; ++taken, ++p) {
        XpmIndexValue value = index_[p[0]];
        if (value == XPM_INDEX_ABSENT) return false;
        out[taken] = static_cast<uint8_t>(value);
      }
    } else {
      for (; taken < count && p[0] != XPM_DOUBLE_QUOTE && p[1] != XPM_DOUBLE_QUOTE;
           ++taken, p += 2) {
        XpmIndexValue value = index_[static_cast<size_t>(p[0]) << XPM_BYTE_SHIFT | p[1]];
        if (value == XPM_INDEX_ABSENT) return false;
        out[taken] = static_cast<uint8_t>(value);
      }
    }
    context_.next = p;
    done += taken;
    return true;
  }

  XpmIndexValue lookup(const char* code) const {
    if (index_ != nullptr) return index_[indexKey(code, codeLength_)];
    const XpmCodeEntry* entry = xpmFindCode(table_, code);
    return entry != nullptr ? entry->value : XPM_INDEX_ABSENT;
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
  XpmCodeEntry* const* table_;
  int32_t codeLength_;
  size_t codesPerRow_;
  uint8_t* row_;
  const XpmIndexValue* index_;
};

// Decodes height rows and hands each to the host; the callback's own result when it stops.
int32_t readRows(const FltLoadRequest* request, XpmReadContext& context, int64_t handle,
                 const Layout& layout, XpmCodeEntry* const* table, uint8_t* row) {
  KernelBlock index;
  if (layout.width > 0 && layout.codeLength <= XPM_INDEX_MAX_CODE_LENGTH) {
    index = KernelBlock::allocate(indexSize(layout.codeLength), sizeof(XpmIndexValue));
    if (index) buildIndex(index.as<XpmIndexValue>(), table, layout.codeLength);
  }
  RowReader rows(context, handle, layout, table, row, index.as<XpmIndexValue>());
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
  // Without a read block the reader keeps to one byte per read: same characters, slower.
  KernelBlock readBlock = KernelBlock::allocate(XPM_LOAD_READ_BLOCK_SIZE, 1);
  if (readBlock) xpmUseReadBlock(context, readBlock.as<uint8_t>(), XPM_LOAD_READ_BLOCK_SIZE);
  CharStream in{context, file.handle()};

  XpmHeaderValues values;
  int32_t header = readHeader(in, values);
  if (header != FLT_OK) return header;
  Layout layout = layoutOf(values);

  CodeTableOwner table;
  if (!table.create()) return FLT_ERR_NOMEM;
  // Both are asked for before either is tested.
  KernelBlock rowBuffer = KernelBlock::allocate(rowBufferBytes(layout), 1);
  KernelBlock records =
      KernelBlock::allocate(static_cast<size_t>(layout.entryCount), sizeof(XpmColorRecord));
  if (!rowBuffer || !records) return FLT_ERR_NOMEM;

  PaletteColors colors{};  // black where no entry sets a colour
  XpmColorRecord* record = records.as<XpmColorRecord>();
  for (int32_t m = 0; m < layout.entryCount; ++m) {
    if (!readColorEntry(in, layout, m, record[m], table, colors)) return FLT_ERR_READ;
  }

  KernelBlock paletteEntries;
  if (!attachPalette(request->bitmap, layout, colors, paletteEntries)) return FLT_ERR_NOMEM;
  if (layout.height <= 0) return FLT_NO_ROWS;
  return readRows(request, context, file.handle(), layout, table.buckets(),
                  rowBuffer.as<uint8_t>());
}
