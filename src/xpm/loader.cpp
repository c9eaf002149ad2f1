// The loader: the values string, the colour section into the code table, the palette, and the
// pixel rows handed to the caller one by one.
//
// Every character is the one xpmNextChar gives, and every code gets the answer the code table
// gives. For speed the loader reads its file in blocks, takes the pixel codes inside a row string
// straight from the read block, and looks them up in the code index; each falls back to the plain
// path when the kernel has no memory for it.
//
// Work and memory follow the file's size: an entry's code goes into the table once however many
// pairs repeat it, and the row buffer never holds more bytes than the rest of the file can spell.
#include "src/xpm/loader.h"

#include <algorithm>
#include <cstring>

#include "src/xpm/code_index.h"
#include "src/xpm/code_table.h"
#include "src/xpm/color_entry.h"
#include "src/xpm/colors.h"
#include "src/xpm/header.h"
#include "src/xpm/kernel_guard.h"

namespace {

using xpm::KernelBlock;
using xpm::KernelFile;

// A first row whose unknown code has a blank in it or in the next this many characters of its
// string reads as a colour entry.
constexpr int32_t XPM_ENTRY_LOOK_AHEAD = 64;

// The file's size from a seek to its end, then back to position; -1 when the kernel cannot say.
int64_t fileSize(int64_t handle, int64_t position) {
  int64_t size = kernelSeek(handle, 0, KERNEL_SEEK_END);
  kernelSeek(handle, position, KERNEL_SEEK_SET);
  return size;
}

// width x bytes per pixel, formed without overflow, but no more than the bytes left in the file
// (when the kernel tells its size): a row of codes can never hold more. The size is asked for
// only when the bytes read so far do not already hold that many; mostly they do, and the file is
// neither read nor sought further for it. At least one byte, so that rows without pixels do not
// depend on what the kernel answers to an empty block.
size_t rowBufferBytes(const XpmLayout& layout, XpmReadContext& context, int64_t handle) {
  int64_t bytes = int64_t{layout.width} * layout.bytesPerPixel;
  if (bytes > xpmBuffered(context)) {
    int64_t size = xpmSizeFromReads(context, handle);
    if (size < 0) size = fileSize(handle, xpmFilePosition(context));
    if (size >= 0) bytes = std::min(bytes, size - xpmConsumed(context));
  }
  return bytes < 1 ? 1 : static_cast<size_t>(bytes);
}

// The load's tables in one kernel block, so that a load takes the same few blocks whatever the
// number of its colour entries: the code table's buckets, the colour records (which are the code
// table's entries), with one character per pixel the code index's table, the palette entries
// (palette mode) and the row buffer, in that order. Each part's size is a multiple of the
// alignment of the parts after it.
class LoadTables {
 public:
  // False when the kernel gives no block.
  bool take(const XpmLayout& layout, size_t rowCapacity) {
    const auto entries = static_cast<size_t>(layout.entryCount);
    bucketCount = XpmCodeTable::bucketsFor(layout.entryCount);
    const size_t singleBytes =
        layout.codeLength == 1 && layout.width > 0 ? XPM_SINGLE_TABLE_BYTES : 0;
    const size_t paletteBytes = layout.direct ? 0 : entries * XPM_PALETTE_ENTRY_BYTES;
    const size_t recordsAt = bucketCount * sizeof(XpmCodeEntry*);
    const size_t singleAt = recordsAt + entries * sizeof(XpmColorRecord);
    const size_t paletteAt = singleAt + singleBytes;
    const size_t rowAt = paletteAt + paletteBytes;
    static_assert(sizeof(XpmCodeEntry*) % alignof(XpmColorRecord) == 0);
    static_assert(sizeof(XpmColorRecord) % alignof(XpmIndexValue) == 0);
    block_ = xpm::KernelBlock::allocate(rowAt + rowCapacity, 1);
    if (!block_) return false;
    auto* bytes = block_.as<uint8_t>();
    buckets = reinterpret_cast<XpmCodeEntry**>(bytes);
    records = reinterpret_cast<XpmColorRecord*>(bytes + recordsAt);
    singleTable = singleBytes > 0 ? bytes + singleAt : nullptr;
    paletteEntries = bytes + paletteAt;
    row = bytes + rowAt;
    return true;
  }

  XpmCodeEntry** buckets = nullptr;
  size_t bucketCount = 0;
  XpmColorRecord* records = nullptr;
  uint8_t* singleTable = nullptr;
  uint8_t* paletteEntries = nullptr;
  uint8_t* row = nullptr;

 private:
  xpm::KernelBlock block_;
};

// Reads the colour entry at position m into its record. Every pair whose key does not begin
// with 's' sets the colour of m (palette mode: its palette entry, black until a pair sets it);
// the first of them links the record into the code table. Only this entry inserts while it is
// read, so once its record heads the code's bucket, a further insertion of the same code and
// value would change no lookup.
class ColorEntryLoader {
 public:
  // paletteEntry: entry m of the palette entries, null in direct mode.
  ColorEntryLoader(int32_t m, XpmColorRecord& record, XpmCodeTable& table, uint8_t* paletteEntry)
      : m_(m), record_(record), table_(table), paletteEntry_(paletteEntry) {
    if (paletteEntry_ != nullptr) setColor({0, 0, 0});
  }

  void opened() {}
  // The whole code array: its bytes after the NUL are NULs too.
  void code(const char* code, int32_t /*length*/) {
    static_assert(sizeof record_.code == XPM_CODE_CAPACITY);
    std::memcpy(record_.code, code, XPM_CODE_CAPACITY);
  }
  void pair(const char* key, const char* value) {
    if (!xpmPairSetsColor(key)) return;
    if (paletteEntry_ != nullptr) setColor(xpmColorOfValue(value));
    record_.value = static_cast<uint8_t>(m_);
    if (!inserted_) table_.insert(record_);
    inserted_ = true;
  }
  void passedOver(int32_t /*c*/) {}

 private:
  // Blue, green, red and a 0, as kernelSetPalette takes them.
  void setColor(const XpmRgb& color) {
    paletteEntry_[0] = color.blue;
    paletteEntry_[1] = color.green;
    paletteEntry_[2] = color.red;
    paletteEntry_[3] = 0;
  }

  int32_t m_;
  XpmColorRecord& record_;
  XpmCodeTable& table_;
  uint8_t* paletteEntry_;
  bool inserted_ = false;
};

// Palette mode: the colours become the bitmap's palette through entries that stay with the load.
// Direct mode: the bitmap gets no palette.
void attachPalette(const XpmLoadTarget& target, const XpmLayout& layout, const uint8_t* entries) {
  if (layout.direct) {
    target.dropPalette(target.context);
    return;
  }
  kernelSetPalette(target.bitmap, entries, layout.entryCount);
}

// Reads the pixel rows: each row string's codes into the row buffer, one byte per code (a direct
// pixel is one code per byte), then the rest of the row up to its comma. A row that fails notes
// why; a row string that opened before the comma of the row before it is the cause of any later
// failure, since from there on each row takes the next one's string for its tail.
class RowReader {
 public:
  // rowCapacity: the bytes the row buffer holds, fewer than a row needs only when the rest of
  // the file cannot spell a whole row.
  RowReader(XpmReadContext& context, int64_t handle, const XpmLayout& layout,
            const XpmCodeIndex& index, bool blockHasSlack, uint8_t* out, size_t rowCapacity,
            XpmFailure& failure)
      : context_(context),
        handle_(handle),
        index_(index),
        failure_(failure),
        codeLength_(layout.codeLength),
        height_(layout.height),
        direct_(layout.direct),
        codesPerRow_(codesPerRow(layout)),
        codesToStore_(std::min(codesPerRow_, rowCapacity)),
        runs_(blockHasSlack && index.ready()),
        wholeRows_(runs_ && index.plainCodes() && codesToStore_ == codesPerRow_),
        out_(out) {}

  static size_t codesPerRow(const XpmLayout& layout) {
    return layout.width > 0
               ? static_cast<size_t>(layout.width) * static_cast<size_t>(layout.bytesPerPixel)
               : 0;
  }

  // False, with the cause noted, when the data ends before the row is decoded or a code is not
  // in the table. The last row's tail is not read: no byte after its codes can change the load.
  bool readRow(int32_t rowIndex) {
    rowIndex_ = rowIndex;
    if (!xpmFindQuote(context_, handle_)) {
      return fail(XpmFailureKind::RowCut);
    }
    if (!decodeCodes()) return false;
    if (rowIndex + 1 < height_) skipRowTail();
    return true;
  }

 private:
  bool decodeCodes() {
    if (wholeRows_ && decodeWholeRow()) return true;
    size_t done = 0;
    while (done < codesToStore_) {
      if (runs_ && takeRun(done)) continue;
      if (failure_.failed()) return false;
      // A code that crosses the end of the block or a quote, or lies outside a string.
      const int64_t start = xpmConsumed(context_);
      uint8_t code[XPM_CODE_CAPACITY];
      for (int32_t i = 0; i < codeLength_; ++i) {
        int32_t c = xpmNextStringChar(context_, handle_);
        if (c == XPM_END_OF_DATA) return fail(XpmFailureKind::RowCut);
        code[i] = static_cast<uint8_t>(c);
      }
      XpmIndexValue value = index_.find(code);
      if (value > XPM_INDEX_VALUE_MAX) return failCode(code, start);
      out_[done++] = static_cast<uint8_t>(value);
    }
    // A row longer than the buffer cannot be spelled by the rest of the file: the data ends
    // inside it.
    return codesToStore_ == codesPerRow_ || fail(XpmFailureKind::RowCut);
  }

  // The row's codes at once, when the block holds them and they all decode: with plain codes they
  // then hold no quote. False otherwise, with nothing taken.
  bool decodeWholeRow() {
    const size_t bytes = codesPerRow_ * static_cast<size_t>(codeLength_);
    const uint8_t* text = xpmStringBytes(context_, bytes);
    if (text == nullptr || !index_.decodeRun(text, codesPerRow_, out_)) return false;
    xpmTake(context_, bytes);
    return true;
  }

  // The codes that lie whole in the block before the next quote, decoded at once, added to done.
  // False when there are none, or on a code that is not in the table (noted).
  bool takeRun(size_t& done) {
    const uint8_t* text = nullptr;
    const size_t available = xpmStringTextBuffered(context_, &text);
    const auto length = static_cast<size_t>(codeLength_);
    const size_t taken = std::min(codesToStore_ - done, available / length);
    if (taken == 0) return false;
    if (!index_.decodeRun(text, taken, out_ + done)) return failRun(text, taken);
    xpmTake(context_, taken * length);
    done += taken;
    return true;
  }

  // The first code of a run that is not in the table.
  bool failRun(const uint8_t* text, size_t count) {
    const auto length = static_cast<size_t>(codeLength_);
    const int64_t start = xpmConsumed(context_);
    for (size_t i = 0; i < count; ++i) {
      if (index_.find(text + i * length) <= XPM_INDEX_VALUE_MAX) continue;
      xpmTake(context_, (i + 1) * length);
      return failCode(text + i * length, start + static_cast<int64_t>(i * length));
    }
    return fail(XpmFailureKind::UnknownCode);  // not reached: the run held an absent code
  }

  // Up to and including the next comma, or the end of the data, which the last row may meet.
  void skipRowTail() {
    if (xpmTakeQuoteAndComma(context_)) return;
    for (;;) {
      const uint8_t* text = nullptr;
      const size_t length = xpmStringTextBuffered(context_, &text);
      if (length > 0) {
        const void* comma = std::memchr(text, ',', length);
        if (comma != nullptr) {
          xpmTake(context_, static_cast<size_t>(static_cast<const uint8_t*>(comma) - text) + 1);
          return;
        }
        xpmTake(context_, length);
      }
      int32_t c = xpmNextChar(context_, handle_);
      if (c == ',' || c == XPM_END_OF_DATA) return;
      if (c == '"' && context_.inString()) noteUnseparated();
    }
  }

  void noteUnseparated() {
    if (unseparatedRow_ >= 0 || rowIndex_ + 1 >= height_) return;
    unseparatedRow_ = rowIndex_;
    unseparatedAt_ = xpmConsumed(context_) - 1;
  }

  bool fail(XpmFailureKind kind) {
    if (unseparatedRow_ >= 0) {
      return failure_.noteRow(XpmFailureKind::RowsNotSeparated, unseparatedRow_, unseparatedAt_);
    }
    return failure_.noteRow(kind, rowIndex_, xpmConsumed(context_));
  }

  // The code at start is not in the table; the context stands just after it.
  bool failCode(const uint8_t* code, int64_t start) {
    if (unseparatedRow_ >= 0) return fail(XpmFailureKind::UnknownCode);
    XpmFailureKind kind = XpmFailureKind::UnknownCode;
    if (direct_ && rowIndex_ == 0 && readsAsColorEntry(code)) {
      kind = XpmFailureKind::ColorsBeyondPalette;
    }
    return failure_.noteCode(kind, rowIndex_, code, codeLength_, start);
  }

  // Direct-colour rows hold no blanks; a colour entry does. Looks at the code and the next
  // characters of its string.
  bool readsAsColorEntry(const uint8_t* code) {
    bool blank = std::any_of(code, code + codeLength_, [](uint8_t c) { return xpmIsBlank(c); });
    for (int32_t k = 0; k < XPM_ENTRY_LOOK_AHEAD && !blank; ++k) {
      int32_t c = xpmNextChar(context_, handle_);
      if (c == '"' || c == XPM_END_OF_DATA) break;
      blank = xpmIsBlank(c);
    }
    return blank;
  }

  XpmReadContext& context_;
  int64_t handle_;
  const XpmCodeIndex& index_;
  XpmFailure& failure_;
  int32_t codeLength_;
  int32_t height_;
  bool direct_;
  size_t codesPerRow_;
  size_t codesToStore_;
  bool runs_;
  bool wholeRows_;  // a row may be decoded at once from the block
  uint8_t* out_;
  int32_t rowIndex_ = 0;
  int32_t unseparatedRow_ = -1;  // the row whose tail took the next row's string
  int64_t unseparatedAt_ = -1;
};

// Decodes height rows and hands each to the caller.
bool readRows(const XpmLoadTarget& target, XpmReadContext& context, int64_t handle,
              const XpmLayout& layout, const XpmCodeTable& table, const LoadTables& tables,
              bool blockHasSlack, size_t rowCapacity, XpmFailure& failure) {
  XpmCodeIndex index(table, layout, tables.singleTable);
  uint8_t* row = tables.row;
  RowReader rows(context, handle, layout, index, blockHasSlack, row, rowCapacity, failure);
  for (int32_t r = 0; r < layout.height; ++r) {
    if (!rows.readRow(r)) return false;
    if (!target.takeRow(target.context, row, r, r == 0, r == layout.height - 1)) {
      return failure.noteRow(XpmFailureKind::HostStoppedLoad, r, xpmConsumed(context));
    }
  }
  return true;
}

}  // namespace

// Every block and the file live in guards declared in the order they are taken, so any way out,
// an exception from the caller's callback included, releases them in the reverse order: the
// code index, the tables, the read block, then the file is closed.
bool xpmLoad(const XpmLoadTarget& target, XpmFailure& failure) {
  XpmReadContext context;
  xpmInitReadContext(context);

  KernelFile file = KernelFile::open(target.fileName, KERNEL_MODE_READ);
  if (!file.isOpen()) return failure.note(XpmFailureKind::OpenFailed);
  // Without a read block the reader keeps to one byte per read: same characters, slower.
  KernelBlock readBlock =
      KernelBlock::allocate(static_cast<size_t>(XPM_READ_BLOCK_SIZE) + XPM_READ_BLOCK_SLACK, 1);
  if (readBlock) {
    xpmUseReadBlock(context, readBlock.as<uint8_t>(), XPM_READ_BLOCK_SIZE,
                    static_cast<int32_t>(XPM_READ_BLOCK_SLACK));
  }
  XpmLayout layout;
  if (!xpmReadHeader(context, file.handle(), layout, failure)) return false;

  const size_t rowCapacity = rowBufferBytes(layout, context, file.handle());
  LoadTables tables;
  if (!tables.take(layout, rowCapacity)) {
    return failure.note(XpmFailureKind::OutOfMemory, xpmConsumed(context));
  }
  XpmCodeTable table;
  table.create(tables.buckets, tables.bucketCount, tables.records);

  for (int32_t m = 0; m < layout.entryCount; ++m) {
    uint8_t* paletteEntry =
        layout.direct ? nullptr
                      : tables.paletteEntries + XPM_PALETTE_ENTRY_BYTES * static_cast<size_t>(m);
    ColorEntryLoader entry(m, tables.records[m], table, paletteEntry);
    if (!xpmReadColorEntry(context, file.handle(), layout.codeLength, entry)) {
      return failure.noteEntry(XpmFailureKind::EntryCut, m, xpmConsumed(context));
    }
  }

  attachPalette(target, layout, tables.paletteEntries);
  if (layout.height <= 0) return failure.note(XpmFailureKind::NoRows, xpmConsumed(context));
  return readRows(target, context, file.handle(), layout, table, tables, bool{readBlock},
                  rowCapacity, failure);
}
