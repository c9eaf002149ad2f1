// The writer: an image as an XPM file, its rows taken from the caller through the save
// callbacks. All text collects in one output buffer that is handed to the kernel whenever it is
// full and at the end of the save, so that the file is at every moment a prefix of the complete
// file.
#include "src/xpm/writer.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "src/xpm/bytes.h"
#include "src/xpm/format.h"
#include "src/xpm/kernel_guard.h"
#include "xpmfilter/kernel.h"

namespace {

// A palette of at most this many colours is written with one character per pixel, else two.
constexpr int32_t XPM_ONE_CHAR_COLORS_MAX = XPM_CODE_ALPHABET_SIZE;

// Every piece of text is formatted into a line buffer of this many characters; without an output
// block the text also collects there on its way to the kernel.
constexpr size_t XPM_LINE_BUFFER_SIZE = 200;
// One character per pixel: an image of at least this many pixels is encoded two pixels at a time,
// through a table of the codes of all XPM_BYTE_PAIRS pairs of bytes.
constexpr size_t XPM_SINGLE_PAIRS_MIN_PIXELS = size_t{1} << 20;
constexpr size_t XPM_BYTE_PAIRS = size_t{1} << 16;

constexpr char XPM_DEFAULT_ARRAY_NAME[] = "image";
static_assert(sizeof(XPM_DEFAULT_ARRAY_NAME) <= XPM_ARRAY_NAME_MAX + 1);

constexpr char XPM_HEX_DIGITS[] = "0123456789abcdef";

constexpr std::string_view XPM_SIGNATURE_LINE = "/* XPM */\n";
constexpr std::string_view XPM_VALUES_COMMENT = "/* width height num_colors chars_per_pixel */\n";
constexpr std::string_view XPM_PIXELS_COMMENT = "/* pixels */\n";
constexpr std::string_view XPM_ROW_OPEN = "\"";
constexpr std::string_view XPM_ROW_SEPARATOR = "\",\n";
// Closes the last row and the array; without rows only the array.
constexpr std::string_view XPM_CLOSING_AFTER_ROWS = "\"\n};\n";
constexpr std::string_view XPM_CLOSING_WITHOUT_ROWS = "};\n";

struct SaveMode {
  bool palette;
  int32_t bytesPerPixel;     // 1 in palette mode
  uint32_t directNumColors;  // num_colors of direct mode: 2^bitsPerPixel - 1
};

std::optional<SaveMode> modeFor(int32_t bitsPerPixel) {
  switch (bitsPerPixel) {
    case 8:
      return SaveMode{true, 1, 0};
    case 16:
    case 24:
      return SaveMode{false, bitsPerPixel / 8, (uint32_t{1} << bitsPerPixel) - 1};
    case 32:
      return SaveMode{false, bitsPerPixel / 8, UINT32_MAX};
    default:
      return std::nullopt;
  }
}

// The code of every byte value, by direct index: one character (the alphabet by remainder) or
// two (the double table, also folded by remainder), each as its two characters in little-endian
// order. A large image with one character per pixel also has the codes of every pair of bytes.
struct PixelCodes {
  size_t charsPerByte = 1;
  char single[XPM_BYTE_VALUES] = {};
  uint16_t doubles[XPM_BYTE_VALUES] = {};
  const uint16_t* singlePairs = nullptr;  // XPM_BYTE_PAIRS entries, by xpmLoad16 of two bytes
};

// The codes of count bytes into out. Free functions with every value in a parameter, so that the
// stores through out make the compiler reload nothing but the table.
void encodeSingles(const uint8_t* bytes, size_t count, const char* table, char* out) {
  for (size_t i = 0; i < count; ++i)
    out[i] = table[bytes[i]];
}

uint8_t* asBytes(char* text) {
  return reinterpret_cast<uint8_t*>(text);
}

// Two pixels per lookup; an odd last pixel from the table of one.
void encodeSinglePairs(const uint8_t* bytes, size_t count, const uint16_t* pairs, const char* table,
                       char* out) {
  size_t i = 0;
  for (; i + 2 <= count; i += 2)
    xpmStore16(asBytes(out + i), pairs[xpmLoad16(bytes + i)]);
  if (i < count) out[i] = table[bytes[i]];
}

// Four codes per store, which the compiler does not find by itself.
void encodeDoubles(const uint8_t* bytes, size_t count, const uint16_t* table, char* out) {
  constexpr size_t XPM_CODE_BITS = 16;
  size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const uint64_t codes = uint64_t{table[bytes[i]]} |
                           uint64_t{table[bytes[i + 1]]} << XPM_CODE_BITS |
                           uint64_t{table[bytes[i + 2]]} << (2 * XPM_CODE_BITS) |
                           uint64_t{table[bytes[i + 3]]} << (3 * XPM_CODE_BITS);
    xpmStore64(asBytes(out + 2 * i), codes);
  }
  for (; i < count; ++i)
    xpmStore16(asBytes(out + 2 * i), table[bytes[i]]);
}

// The text of a save on its way to the kernel. It collects in a 64 KiB output block from the
// kernel, which goes to the kernel in one kernelWrite whenever it is full and once at the end, so
// that every write but the last is a whole block, whatever the rows: a kernel that makes every
// write a system call sees ceil(bytes / 64 KiB) of them per save. The file is thus a prefix of
// the complete file at every moment, though not one that ends at a callback. Without the block
// (the kernel has no memory to give) the line buffer stands in, written whenever it fills. A
// failed or short write ends all writing: nothing after it reaches the file.
class Output {
 public:
  explicit Output(int64_t handle) : handle_(handle) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Collects in the output block from now on; keeps the line buffer when the kernel gives none.
  // Called before anything is collected.
  void takeBlock() {
    block_ = xpm::KernelBlock::allocate(1, XPM_OUTPUT_BLOCK_SIZE);
    if (!block_) return;
    text_ = block_.as<char>();
    capacity_ = XPM_OUTPUT_BLOCK_SIZE;
  }

  bool failed() const { return failed_; }

  // Any piece: split where the buffer fills, so that it goes out whole.
  void put(std::string_view piece) {
    while (!piece.empty() && !failed_) {
      const size_t take = std::min(piece.size(), capacity_ - used_);
      std::memcpy(text_ + used_, piece.data(), take);
      used_ += take;
      piece.remove_prefix(take);
      if (used_ == capacity_) flush();
    }
  }

  // A piece from snprintf, which answered length.
  void putFormatted(const char* piece, int length) {
    if (length > 0) put({piece, std::min(static_cast<size_t>(length), XPM_LINE_BUFFER_SIZE - 1)});
  }

  // The codes of count bytes: as many as fit at once, a code that the buffer's end cuts through
  // the way of put().
  void putCodes(const uint8_t* bytes, size_t count, const PixelCodes& codes) {
    while (count > 0 && !failed_) {
      const size_t fit = std::min((capacity_ - used_) / codes.charsPerByte, count);
      if (fit == 0) {
        char code[2];
        encode(bytes, 1, codes, code);
        put({code, codes.charsPerByte});
        ++bytes;
        --count;
        continue;
      }
      encode(bytes, fit, codes, text_ + used_);
      used_ += fit * codes.charsPerByte;
      bytes += fit;
      count -= fit;
      if (used_ == capacity_) flush();
    }
  }

  // Hands the collected text to the kernel; false once any write failed or came up short.
  bool flush() {
    if (!failed_ && used_ > 0) {
      const auto count = static_cast<int32_t>(used_);
      failed_ = kernelWrite(handle_, text_, count) != count;
    }
    used_ = 0;
    return !failed_;
  }

 private:
  static void encode(const uint8_t* bytes, size_t count, const PixelCodes& codes, char* out) {
    if (codes.singlePairs != nullptr) {
      encodeSinglePairs(bytes, count, codes.singlePairs, codes.single, out);
    } else if (codes.charsPerByte == 1) {
      encodeSingles(bytes, count, codes.single, out);
    } else {
      encodeDoubles(bytes, count, codes.doubles, out);
    }
  }

  int64_t handle_;
  bool failed_ = false;
  xpm::KernelBlock block_;
  char line_[XPM_LINE_BUFFER_SIZE];
  char* text_ = line_;
  size_t capacity_ = XPM_LINE_BUFFER_SIZE;
  size_t used_ = 0;
};

// One save from the moment the start callback let it begin. The end callback is called only by
// finish(): an exception from a callback or a kernel service leaves the save without it, while
// the guards release the double-code block and the caller's file closes.
class Writer {
 public:
  Writer(const XpmSaveSource& source, const SaveMode& mode, const XpmSaveImage& image,
         xpm::KernelFile& file, XpmFailure& failure)
      : source_(source),
        mode_(mode),
        image_(image),
        file_(file),
        failure_(failure),
        out_(file.handle()) {}

  bool run(const char* arrayName) {
    readImage();
    if (mode_.palette && (codeCount_ < 1 || codeCount_ > XPM_PALETTE_COLORS_MAX)) {
      return finish(failure_.note(XpmFailureKind::PaletteSize));
    }
    if (rowBytes_ > 0 && image_.height > 0 && image_.rowBuffer == nullptr) {
      return finish(failure_.note(XpmFailureKind::NoRowBuffer));
    }
    // The block the save needs before the ones it can do without, so that a kernel short of
    // memory refuses an optional one and not the double-code block.
    const bool doublesReady = codes_.charsPerByte != 2 || buildDoubles();
    if (doublesReady) out_.takeBlock();
    writeHeader(arrayName);
    if (!doublesReady) return finish(failure_.note(XpmFailureKind::OutOfMemory));
    if (codes_.charsPerByte == 1) buildSingles();
    writeColors();
    out_.put(XPM_PIXELS_COMMENT);
    if (out_.failed()) return finish(failure_.note(XpmFailureKind::WriteFailed));
    return finish(writeRows());
  }

 private:
  // What the start callback left is what is written.
  void readImage() {
    if (mode_.palette) {
      (void)kernelGetPalette(source_.bitmap, 0, XPM_PALETTE_COLORS_MAX, palette_);
      codeCount_ = image_.colorCount;
      codes_.charsPerByte = codeCount_ <= XPM_ONE_CHAR_COLORS_MAX ? 1 : 2;
      numColors_ = static_cast<uint32_t>(codeCount_);
    } else {
      codeCount_ = XPM_DIRECT_CODES;
      codes_.charsPerByte = 2;
      numColors_ = mode_.directNumColors;
    }
    // A negative width writes empty rows, as a width of 0 does.
    rowBytes_ = image_.width > 0
                    ? static_cast<size_t>(image_.width) * static_cast<size_t>(mode_.bytesPerPixel)
                    : 0;
  }

  void writeHeader(const char* arrayName) {
    char piece[XPM_LINE_BUFFER_SIZE];
    out_.put(XPM_SIGNATURE_LINE);
    out_.put(XPM_ARRAY_LINE_OPEN);
    out_.put(arrayName);
    out_.put(XPM_ARRAY_LINE_CLOSE);
    out_.put(XPM_VALUES_COMMENT);
    out_.putFormatted(
        piece, std::snprintf(piece, sizeof piece,
                             "\"   %3d   %3d   %" PRIu32 "            %1d\",\n", image_.width,
                             image_.height, numColors_, static_cast<int32_t>(codes_.charsPerByte)));
    out_.put(XPM_COLORS_COMMENT);
  }

  // The code of index k in XPM_CODE_ALPHABET is the digit pair of k in base 64.
  bool buildDoubles() {
    const auto count = static_cast<size_t>(codeCount_);
    doubleBlock_ = xpm::KernelBlock::allocate(1, 2 * count + 1);
    if (!doubleBlock_) return false;
    char* doubles = doubleBlock_.as<char>();
    for (size_t k = 0; k < count; ++k) {
      doubles[2 * k] = XPM_CODE_ALPHABET[k / XPM_CODE_ALPHABET_SIZE];
      doubles[2 * k + 1] = XPM_CODE_ALPHABET[k % XPM_CODE_ALPHABET_SIZE];
    }
    doubles[2 * count] = 0;
    // Bytes at or above the number of codes fold back into the defined codes.
    for (size_t v = 0; v < XPM_BYTE_VALUES; ++v)
      codes_.doubles[v] = static_cast<uint16_t>(xpmLoad16(asBytes(doubles + 2 * (v % count))));
    return true;
  }

  void buildSingles() {
    const auto count = static_cast<size_t>(codeCount_);
    for (size_t v = 0; v < XPM_BYTE_VALUES; ++v)
      codes_.single[v] = XPM_CODE_ALPHABET[v % count];
    // Worth its building only for a large image; without memory the table of one does the work.
    const auto rows = static_cast<size_t>(std::max(image_.height, 0));
    if (rows == 0 || rowBytes_ < XPM_SINGLE_PAIRS_MIN_PIXELS / rows) return;
    singlePairBlock_ = xpm::KernelBlock::allocate(XPM_BYTE_PAIRS, sizeof(uint16_t));
    if (!singlePairBlock_) return;
    auto* table = singlePairBlock_.as<uint16_t>();
    for (size_t first = 0; first < XPM_BYTE_VALUES; ++first) {
      for (size_t second = 0; second < XPM_BYTE_VALUES; ++second) {
        const uint8_t pixels[2] = {static_cast<uint8_t>(first), static_cast<uint8_t>(second)};
        const uint8_t code[2] = {static_cast<uint8_t>(codes_.single[first]),
                                 static_cast<uint8_t>(codes_.single[second])};
        table[xpmLoad16(pixels)] = static_cast<uint16_t>(xpmLoad16(code));
      }
    }
    codes_.singlePairs = table;
  }

  // One line per code: the palette colour in palette mode, the grey of the byte value in direct
  // mode; each component as the 16-bit value with a low byte of 0. Put together by hand: a
  // formatted print per line would cost more than the rest of a small save.
  void writeColors() {
    const char* doubles = doubleBlock_.as<char>();
    for (int32_t k = 0; k < codeCount_ && !out_.failed(); ++k) {
      uint8_t red = static_cast<uint8_t>(k), green = red, blue = red;
      if (mode_.palette) {
        // Palette entries are blue, green, red, 0.
        const uint8_t* entry = palette_ + static_cast<size_t>(k) * XPM_PALETTE_ENTRY_BYTES;
        red = entry[2];
        green = entry[1];
        blue = entry[0];
      }
      char line[XPM_LINE_BUFFER_SIZE];
      size_t at = 0;
      auto append = [&](std::string_view text) {
        std::memcpy(line + at, text.data(), text.size());
        at += text.size();
      };
      line[at++] = '"';
      if (codes_.charsPerByte == 1) {
        line[at++] = XPM_CODE_ALPHABET[k];
      } else {
        append({doubles + 2 * static_cast<size_t>(k), 2});
      }
      append(" c #");
      for (uint8_t component : {red, green, blue}) {
        const char digits[] = {XPM_HEX_DIGITS[component >> 4], XPM_HEX_DIGITS[component & 0xF], '0',
                               '0'};
        append({digits, sizeof digits});
      }
      append("\",\n");
      out_.put({line, at});
    }
  }

  // The top row of the image first: row 0, or row height - 1 when row 0 is the bottom row.
  bool writeRows() {
    const int32_t height = image_.height;
    for (int32_t n = 0; n < height; ++n) {
      const int32_t rowIndex = image_.topRowFirst ? n : height - 1 - n;
      out_.put(XPM_ROW_OPEN);
      if (out_.failed()) return failure_.noteRow(XpmFailureKind::WriteFailed, rowIndex, -1);
      if (!source_.row(source_.context, rowIndex)) {
        return failure_.noteRow(XpmFailureKind::HostRefusedRow, rowIndex, -1);
      }
      out_.putCodes(image_.rowBuffer, rowBytes_, codes_);
      if (n < height - 1) out_.put(XPM_ROW_SEPARATOR);
      if (out_.failed()) return failure_.noteRow(XpmFailureKind::WriteFailed, rowIndex, -1);
    }
    return true;
  }

  // Every end of the save: the end callback, the double-code block released, the closing line
  // after a complete save, the text collected since the last whole block written, the file
  // closed. The first failure is the cause; a failed close fails a save that was complete.
  bool finish(bool complete) {
    source_.end(source_.context);
    doubleBlock_.reset();
    singlePairBlock_.reset();
    if (complete) out_.put(image_.height > 0 ? XPM_CLOSING_AFTER_ROWS : XPM_CLOSING_WITHOUT_ROWS);
    if (!out_.flush() && complete) complete = failure_.note(XpmFailureKind::WriteFailed);
    // A kernel that buffers writes may only find at the close that they cannot be written.
    if (!file_.close() && complete) complete = failure_.note(XpmFailureKind::CloseFailed);
    return complete;
  }

  const XpmSaveSource& source_;
  SaveMode mode_;
  const XpmSaveImage& image_;
  xpm::KernelFile& file_;
  XpmFailure& failure_;
  xpm::KernelBlock doubleBlock_;
  xpm::KernelBlock singlePairBlock_;
  Output out_;
  PixelCodes codes_;
  uint8_t palette_[XPM_PALETTE_COLORS_MAX * XPM_PALETTE_ENTRY_BYTES] = {};
  int32_t codeCount_ = 0;
  uint32_t numColors_ = 0;
  size_t rowBytes_ = 0;
};

}  // namespace

void xpmArrayName(const char16_t* fileName, char (&name)[XPM_ARRAY_NAME_MAX + 1]) {
  const char16_t* component = fileName;
  for (const char16_t* c = fileName; *c != 0; ++c) {
    if (*c == u'/' || *c == u'\\' || *c == u':') component = c + 1;
  }
  auto isDigit = [](char16_t c) { return c >= u'0' && c <= u'9'; };
  auto isIdentifierChar = [&](char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || isDigit(c) || c == u'_';
  };
  size_t length = 0;
  for (const char16_t* c = component; *c != 0 && *c != u'.' && length < XPM_ARRAY_NAME_MAX; ++c) {
    if (length == 0 && isDigit(*c)) name[length++] = '_';
    if (length < XPM_ARRAY_NAME_MAX)
      name[length++] = isIdentifierChar(*c) ? static_cast<char>(*c) : '_';
  }
  if (length == 0) {
    length = sizeof(XPM_DEFAULT_ARRAY_NAME) - 1;
    std::memcpy(name, XPM_DEFAULT_ARRAY_NAME, length);
  }
  name[length] = 0;
}

bool xpmSave(const XpmSaveSource& source, XpmFailure& failure) {
  const std::optional<SaveMode> mode = modeFor(source.bitsPerPixel);
  if (!mode) return failure.note(XpmFailureKind::UnsupportedDepth);

  char name[XPM_ARRAY_NAME_MAX + 1];
  xpmArrayName(source.fileName, name);

  xpm::KernelFile file = xpm::KernelFile::open(source.fileName, KERNEL_MODE_WRITE_CREATE);
  if (!file.isOpen()) return failure.note(XpmFailureKind::OpenFailed);

  XpmSaveImage image;
  // Refused, the file closes as it was opened, empty.
  if (!source.start(source.context, &image)) return failure.note(XpmFailureKind::HostRefusedStart);

  Writer writer(source, *mode, image, file, failure);
  return writer.run(name);
}
