// libpng reports errors by a long jump. Each function that calls into libpng and sets the jump
// target holds nothing but plain data, so the jump skips no destructor; the C++ objects are made
// before or after those calls.
#include "front/png_io.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csetjmp>
#include <cstring>

#include "front/json.h"

namespace front {

namespace {

// A longer libpng message is cut to 255 characters and its closing zero.
constexpr size_t PNG_MESSAGE_BYTES = 256;
constexpr int PNG_COMPONENT_BITS = 8;
constexpr int RGB_BYTES = 3;
constexpr png_byte SBIT_RED_565 = 5;
constexpr png_byte SBIT_GREEN_565 = 6;
constexpr png_byte SBIT_BLUE_565 = 5;
constexpr png_byte FILLER_OPAQUE = 0xFF;

// A chunk begins with a four-byte length and a four-byte type. The length counts the data alone,
// so the header and the CRC are added wherever a chunk is stepped over.
constexpr size_t CHUNK_HEADER_BYTES = 8;
constexpr size_t CHUNK_CRC_BYTES = 4;
constexpr uint64_t CHUNK_LENGTH_MAX = PNG_UINT_31_MAX;
// No ancillary chunk the reader keeps (tRNS, sBIT) is larger; nor does it keep many.
constexpr png_alloc_size_t CHUNK_MALLOC_MAX = png_alloc_size_t{1} << 20;
constexpr png_uint_32 CHUNK_CACHE_MAX = 128;
// Deflate gives at most 1032 bytes for one compressed byte (a 258-byte match in two bits), so
// compressed data of n bytes holds no more than this many times n bytes of rows, plus a margin.
constexpr uint64_t DEFLATE_EXPANSION_MAX = 1032;
constexpr uint64_t DEFLATE_MARGIN_BYTES = uint64_t{64} << 10;
// The signature takes bytes 0 to 7 and the IHDR chunk's header 8 to 15, so the width is at 16, the
// height at 20, the bit depth at 24 and the colour type at 25.
constexpr size_t IHDR_WIDTH_AT = PNG_SIGNATURE_BYTES + CHUNK_HEADER_BYTES;
constexpr size_t IHDR_HEIGHT_AT = IHDR_WIDTH_AT + 4;
constexpr size_t IHDR_BIT_DEPTH_AT = IHDR_HEIGHT_AT + 4;
constexpr size_t IHDR_COLOR_TYPE_AT = IHDR_BIT_DEPTH_AT + 1;

// The colour type of a PNG header in words.
std::string pngColorType(uint8_t type) {
  switch (type) {
    case PNG_COLOR_TYPE_GRAY:
      return "grey";
    case PNG_COLOR_TYPE_RGB:
      return "RGB";
    case PNG_COLOR_TYPE_PALETTE:
      return "palette";
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      return "grey and alpha";
    case PNG_COLOR_TYPE_RGB_ALPHA:
      return "RGBA";
    default:
      return "colour type " + std::to_string(type);
  }
}

// What failed: libpng's message, and the system's error when a write of the file failed.
struct PngMessage {
  // onPngError fills this before it jumps, so the text is there when the function that was jumped
  // to returns false.
  char text[PNG_MESSAGE_BYTES] = "";
  int systemError = 0;
};

// libpng must not get control back after an error. The text goes into the PngMessage given when
// the png structure was made, and the jump lands in the latest setjmp on that structure, whose
// function must still be running.
[[noreturn]] void onPngError(png_structp png, png_const_charp message) {
  auto* error = static_cast<PngMessage*>(png_get_error_ptr(png));
  std::snprintf(error->text, sizeof error->text, "%s", message);
  png_longjmp(png, 1);
}

// The bytes are widened to unsigned before the shift, as a first byte of 0x80 or more shifted by
// 24 would not fit an int. The bytes 00 00 01 02 give 258.
uint32_t bigEndian32(const uint8_t* bytes) {
  return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

bool isChunkType(const uint8_t* type) {
  return std::all_of(type, type + 4, [](uint8_t c) { return std::isalpha(c) != 0; });
}

// Compares exactly four bytes, so type needs four readable bytes and name at least four
// characters.
bool isType(const uint8_t* type, const char* name) {
  return std::memcmp(type, name, 4) == 0;
}

// Bytes of all IDAT chunks of a PNG in memory, as far as its chunks are whole.
uint64_t compressedBytesOf(const uint8_t* data, size_t size) {
  uint64_t total = 0;
  // The test of at against size comes first because size - at is unsigned and would wrap. The step
  // over a CRC can carry at past the end, and this test then ends the loop.
  for (size_t at = PNG_SIGNATURE_BYTES; at <= size && size - at >= CHUNK_HEADER_BYTES;) {
    uint64_t length = bigEndian32(data + at);
    if (isType(data + at + 4, "IDAT")) total += length;
    if (length > size - at) break;
    // An IDAT of 100 bytes moves at by 112: header 8, data 100, CRC 4. The break above keeps a
    // huge length from being added here.
    at += CHUNK_HEADER_BYTES + size_t(length) + CHUNK_CRC_BYTES;
  }
  return total;
}

void onPngWarning(png_structp, png_const_charp) {}  // a readable file is read without remarks

// The file's bytes as libpng's input.
struct MemorySource {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t position = 0;
};

// libpng asks for exact counts, so a short rest is an error and not a partial read. position never
// passes size, which keeps the subtraction from wrapping, and png_error does not return, so the
// copy always has its bytes.
void readFromMemory(png_structp png, png_bytep out, png_size_t count) {
  auto* source = static_cast<MemorySource*>(png_get_io_ptr(png));
  if (source->size - source->position < count) png_error(png, "the file ends early");
  std::memcpy(out, source->data + source->position, count);
  source->position += count;
}

std::string brokenPng(const PngMessage& message) {
  return std::string("a broken PNG file: ") + message.text;
}

// The system's error comes first: when the sink fails, libpng's text is only the general one that
// writeToSink raised.
std::string writeFailure(const PngMessage& message) {
  if (message.systemError != 0) return std::strerror(message.systemError);
  return std::string("cannot write the PNG: ") + message.text;
}

// What the header tells, with the transformations chosen from it applied.
struct PngHeader {
  // Filled by readHeader, save rowBytes, which startRows adds. It is plain data with fixed arrays,
  // so a jump out of libpng can leave it half filled without harm to its destruction.
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int colorType = 0;
  bool interlaced = false;
  bool declares565 = false;
  int paletteSize = 0;
  png_color palette[PNG_MAX_PALETTE_LENGTH]{};
  // Entries of alpha in use; it can be less than paletteSize, and open() makes the remaining
  // colours opaque.
  int alphaCount = 0;
  png_byte alpha[PNG_MAX_PALETTE_LENGTH]{};
  size_t fileRowBytes = 0;  // a row as the file stores it
  size_t rowBytes = 0;      // a row as the reader delivers it
  int passes = 1;
};

// Reads up to the image data and chooses the transformations; no row buffer is made yet.
bool readHeader(png_structp png, png_infop info, MemorySource* source, png_uint_32 sideMax,
                PngHeader* header) {
  // setjmp gives 0 when it is set; an error in a call below comes back here with 1, through
  // onPngError. The target dies when this function returns, so the later steps set their own and
  // cannot rely on this one.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, source, readFromMemory);
  png_set_user_limits(png, sideMax, sideMax);
  png_set_chunk_malloc_max(png, CHUNK_MALLOC_MAX);
  png_set_chunk_cache_max(png, CHUNK_CACHE_MAX);
  // Text, profiles and the rest are passed over unread; the reader keeps tRNS and sBIT only.
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  // The negative count above covers the ancillary chunks libpng knows as well, tRNS excepted, so
  // sBIT alone needs its default handling back. A list entry is five bytes, the name and a zero,
  // which the string literal supplies.
  static const png_byte kept[] = "sBIT";
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_AS_DEFAULT, kept, 1);
  png_read_info(png, info);
  // Must be taken before startRows updates info. Ten 1-bit indices are 2 bytes here but 10 after
  // packing, and the check against the compressed size in open() needs the 2.
  header->fileRowBytes = png_get_rowbytes(png, info);
  int bitDepth = 0;
  int interlace = 0;
  png_get_IHDR(png, info, &header->width, &header->height, &bitDepth, &header->colorType,
               &interlace, nullptr, nullptr);
  header->interlaced = interlace != PNG_INTERLACE_NONE;
  bool hasTransparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  if (header->colorType == PNG_COLOR_TYPE_PALETTE) {
    png_colorp palette = nullptr;
    if (png_get_PLTE(png, info, &palette, &header->paletteSize) == 0) header->paletteSize = 0;
    if (header->paletteSize > 0) {
      std::memcpy(header->palette, palette, sizeof(png_color) * size_t(header->paletteSize));
    }
    png_bytep alpha = nullptr;
    if (hasTransparency && png_get_tRNS(png, info, &alpha, &header->alphaCount, nullptr) != 0 &&
        alpha != nullptr) {
      // Holds the copy within the palette's entries. Without a palette both counts are 0 and
      // nothing is copied.
      header->alphaCount = std::min(header->alphaCount, header->paletteSize);
      std::memcpy(header->alpha, alpha, size_t(std::max(header->alphaCount, 0)));
    } else {
      header->alphaCount = 0;
    }
    png_set_packing(png);  // one byte per index
  } else {
    png_color_8p significant = nullptr;
    // Only a direct-colour image can declare 5-6-5: a grey one fails the colour mask, and a
    // palette one never comes to this branch. The flag describes the file; its rows are still
    // delivered with four bytes per pixel.
    header->declares565 = (header->colorType & PNG_COLOR_MASK_COLOR) != 0 &&
                          png_get_sBIT(png, info, &significant) != 0 && significant != nullptr &&
                          significant->red == SBIT_RED_565 &&
                          significant->green == SBIT_GREEN_565 &&
                          significant->blue == SBIT_BLUE_565;
    // These calls only register transformations, which act when rows are read. Together they bring
    // grey, RGB and alpha files to four bytes per pixel: a 1-bit grey sample of 1 becomes 255,
    // then three equal colour bytes, then an alpha byte.
    png_set_scale_16(png);
    png_set_expand_gray_1_2_4_to_8(png);
    if (hasTransparency) png_set_tRNS_to_alpha(png);
    png_set_gray_to_rgb(png);
    // The fourth byte is missing only when the file has neither an alpha channel nor a tRNS chunk;
    // in the other cases it holds the file's own transparency.
    if ((header->colorType & PNG_COLOR_MASK_ALPHA) == 0 && !hasTransparency) {
      png_set_filler(png, FILLER_OPAQUE, PNG_FILLER_AFTER);
    }
    png_set_bgr(png);  // the host's order: blue, green, red, alpha
  }
  // Gives 7 for an interlaced file and 1 for any other. It also makes libpng place the pixels of a
  // pass in full-width rows, which readPassRow relies on.
  header->passes = png_set_interlace_handling(png);
  return true;
}

// Makes libpng's row buffers for the chosen transformations.
bool startRows(png_structp png, png_infop info, PngHeader* header) {
  if (setjmp(png_jmpbuf(png))) return false;
  // Fixes the transformations and allocates by the row width, so open() calls it only after it has
  // accepted the claimed size. The row size read next already counts the transformations.
  png_read_update_info(png, info);
  header->rowBytes = png_get_rowbytes(png, info);
  return true;
}

// For files without interlacing, where one call gives a finished row. The row must have room for
// header.rowBytes bytes, which open() has found equal to the format's row size.
bool readOneRow(png_structp png, png_bytep row) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_row(png, row, nullptr);
  return true;
}

// One row of an interlaced pass: libpng fills the pixels of this pass into a row that holds
// those of the passes before; a null row is decoded and dropped.
bool readPassRow(png_structp png, png_bytep row) {
  if (setjmp(png_jmpbuf(png))) return false;
  // The buffer goes in as libpng's row and not as its display row, so pixels outside this pass
  // keep their values instead of being painted over with blocks.
  png_read_row(png, row, nullptr);
  return true;
}

// What PngWriter::start() settles before libpng is called. writeHeader reads it through a pointer
// and so holds no C++ object across a jump.
struct PngOutputLayout {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int colorType = 0;
  int bitDepth = PNG_COMPONENT_BITS;
  int paletteSize = 0;
  png_color palette[PNG_MAX_PALETTE_LENGTH]{};
  int alphaCount = 0;  // tRNS entries: up to the last transparent one
  png_byte alpha[PNG_MAX_PALETTE_LENGTH]{};
  bool declare565 = false;
  bool hostOrder = false;  // rows are blue, green, red(, alpha)
};

// The output and the system's error of a write that failed.
struct FileSink {
  // Borrowed from the caller of PngWriter::start(); it must live until the last row and the end
  // chunk are written.
  host::ByteSink* out = nullptr;
  PngMessage* message = nullptr;
};

void writeToSink(png_structp png, png_bytep data, png_size_t size) {
  auto* sink = static_cast<FileSink*>(png_get_io_ptr(png));
  if (!sink->out->write(data, size)) {
    // Stored before png_error, which does not return; writeFailure then reports this error instead
    // of the text below.
    sink->message->systemError = sink->out->error();
    png_error(png, "the file cannot be written");
  }
}

// The output sends its bytes when it is complete.
void flushNothing(png_structp) {}

bool writeHeader(png_structp png, png_infop info, FileSink* sink, const PngOutputLayout* layout) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, sink, writeToSink, flushNothing);
  // Any size the filter delivers: its rows stream, so nothing is sized from the header.
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_set_IHDR(png, info, layout->width, layout->height, layout->bitDepth, layout->colorType,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Palette, transparency and significant bits must be set before png_write_info, which writes
  // their chunks ahead of the image data.
  if (layout->colorType == PNG_COLOR_TYPE_PALETTE) {
    png_set_PLTE(png, info, layout->palette, layout->paletteSize);
    if (layout->alphaCount > 0) png_set_tRNS(png, info, layout->alpha, layout->alphaCount, nullptr);
  }
  if (layout->declare565) {
    png_color_8 significant{};
    significant.red = SBIT_RED_565;
    significant.green = SBIT_GREEN_565;
    significant.blue = SBIT_BLUE_565;
    png_set_sBIT(png, info, &significant);
  }
  png_write_info(png, info);
  // Callers give one byte per index and libpng packs them, eight 1-bit indices to a byte. Writing
  // the header sets the row's depths anew, so packing asked for earlier would be lost.
  if (layout->bitDepth < PNG_COMPONENT_BITS) png_set_packing(png);
  if (layout->hostOrder) png_set_bgr(png);
  return true;
}

bool writeOneRow(png_structp png, png_const_bytep row) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_write_row(png, row);
  return true;
}

bool writeEnd(png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return false;
  // Writes the closing chunk, so the image's rows must all have been written by now.
  png_write_end(png, info);
  return true;
}

// As few bits per palette index as the palette needs.
int indexBits(size_t paletteSize) {
  // PNG has index depths of 1, 2, 4 and 8 only: 5 colours would fit in three bits but get 4, and
  // 17 get 8. An empty palette gives 1.
  if (paletteSize <= 2) return 1;
  if (paletteSize <= 4) return 2;
  if (paletteSize <= 16) return 4;
  return PNG_COMPONENT_BITS;
}

}  // namespace

// libpng keeps the addresses of message and source for its callbacks, so they live in this heap
// object, which stays in place as long as the reader does.
struct PngReader::State {
  png_structp png = nullptr;
  png_infop info = nullptr;
  MemorySource source;
  PngMessage message;
  PngHeader header;
};

// The input may be cut anywhere, even inside a signature or a chunk header, so part_, got_ and
// left_ carry the position from one call to the next. A turn of the loop uses up at least one
// byte: got_ is short of its goal in the first two parts, and left_ starts at 4 or more.
bool PngChunkFilter::take(const uint8_t* data, size_t size) {
  while (size > 0 && part_ != Part::Done) {
    size_t n = 0;
    switch (part_) {
      case Part::Signature:
        n = std::min(size, PNG_SIGNATURE_BYTES - got_);
        kept_->insert(kept_->end(), data, data + n);
        got_ += n;
        if (got_ == PNG_SIGNATURE_BYTES) {
          part_ = Part::Header;
          got_ = 0;
        }
        break;
      case Part::Header:
        n = std::min(size, CHUNK_HEADER_BYTES - got_);
        std::memcpy(header_ + got_, data, n);
        got_ += n;
        // onHeader chooses the next part. got_ stays at 8 through the chunk's data and is cleared
        // when the chunk ends.
        if (got_ == CHUNK_HEADER_BYTES) onHeader();
        break;
      case Part::Kept:
      case Part::Skipped:
        // The smaller value is taken in 64 bits and is never more than size, so the cast loses
        // nothing.
        n = size_t(std::min<uint64_t>(size, left_));
        if (part_ == Part::Kept) kept_->insert(kept_->end(), data, data + n);
        left_ -= n;
        if (left_ == 0) {
          // The end chunk counts as finished only after its CRC; bytes that follow it are neither
          // kept nor looked at.
          part_ = lastChunk_ ? Part::Done : Part::Header;
          got_ = 0;
        }
        break;
      case Part::Done:
        break;
    }
    data += n;
    size -= n;
  }
  return part_ != Part::Done;
}

// Runs once all eight header bytes are in, even if they came in several calls, and decides the
// fate of the chunk's data before any of it is seen.
void PngChunkFilter::onHeader() {
  const uint8_t* type = header_ + 4;
  uint64_t length = bigEndian32(header_);
  bool sound = length <= CHUNK_LENGTH_MAX && isChunkType(type);
  // A critical chunk (upper-case first letter) is kept whatever it is: the reader must see it.
  bool kept = !sound || std::isupper(type[0]) != 0 || isType(type, "tRNS") || isType(type, "sBIT");
  // The header was held back until its type was known. An unsound one is added too, so the reader
  // meets the same bad bytes and fails on them.
  if (kept) kept_->insert(kept_->end(), header_, header_ + CHUNK_HEADER_BYTES);
  lastChunk_ = isType(type, "IEND");
  // The CRC shares the fate of its data: an IHDR of 13 bytes leaves 17 to come, and an empty IEND
  // leaves 4.
  left_ = length + CHUNK_CRC_BYTES;
  part_ = !sound ? Part::Done : kept ? Part::Kept : Part::Skipped;
}

// The bytes are not copied, so data must outlive the reader. No libpng call is made here; failures
// are left to open(), which can give a reason.
PngReader::PngReader(const uint8_t* data, size_t size, const host::Limits& limits)
    : state_(std::make_unique<State>()), limits_(limits) {
  state_->source.data = data;
  state_->source.size = size;
}

// Runs as well when open() was never called or refused the file early; libpng does nothing for a
// null structure.
PngReader::~PngReader() {
  png_destroy_read_struct(&state_->png, &state_->info, nullptr);
}

// Call it once, before format() and readRow(). The checks run from cheap to costly: signature,
// pixel limit, header, compressed size, and only then libpng's row buffers. format_ is complete
// only when the result is true.
bool PngReader::open(std::string* reason) {
  State& s = *state_;
  if (!isPngSignature(s.source.data, s.source.size)) {
    *reason = "not a PNG file";
    return false;
  }
  s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &s.message, onPngError, onPngWarning);
  s.info = s.png != nullptr ? png_create_info_struct(s.png) : nullptr;
  if (s.png == nullptr || s.info == nullptr) {
    *reason = "out of memory";
    return false;
  }
  // The header's size, checked before libpng sizes anything by it.
  if (s.source.size >= IHDR_HEIGHT_AT + 4 && isType(s.source.data + IHDR_WIDTH_AT - 4, "IHDR")) {
    // Read by hand once 24 bytes are present and the type at byte 12 is IHDR; a file that fails
    // either test goes on to libpng. 64 bits hold the full unsigned range without a sign change.
    const int64_t width = bigEndian32(s.source.data + IHDR_WIDTH_AT);
    const int64_t height = bigEndian32(s.source.data + IHDR_HEIGHT_AT);
    if (limits_.tooManyPixels(width, height)) {
      *reason = limits_.pixelWords(width, height);
      return false;
    }
  }
  // A side cannot be longer than the whole pixel count, so the pixel limit also bounds each side.
  // The clamp keeps it from 1 to the largest size PNG allows.
  png_uint_32 sideMax = png_uint_32(std::clamp<uint64_t>(limits_.maxPixels, 1, PNG_UINT_31_MAX));
  if (!readHeader(s.png, s.info, &s.source, sideMax, &s.header)) {
    *reason = brokenPng(s.message);
    return false;
  }
  const PngHeader& header = s.header;
  // The added 1 is the filter byte before a row. An RGBA image of 1000 x 1000 needs 1000 * 4001 =
  // 4,001,000 bytes; less the margin of 65,536 and divided by 1032, that takes at least 3814
  // compressed bytes, and a file with fewer is refused.
  uint64_t rowsNeed = uint64_t(header.height) * (uint64_t(header.fileRowBytes) + 1);
  uint64_t compressed = compressedBytesOf(s.source.data, s.source.size);
  if (rowsNeed > compressed * DEFLATE_EXPANSION_MAX + DEFLATE_MARGIN_BYTES) {
    *reason = "its image data of " + std::to_string(compressed) + " bytes cannot hold " +
              std::to_string(header.width) + " x " + std::to_string(header.height) + " pixels";
    return false;
  }
  if (!startRows(s.png, s.info, &s.header)) {
    *reason = brokenPng(s.message);
    return false;
  }
  bool palette = header.colorType == PNG_COLOR_TYPE_PALETTE;
  format_.width = static_cast<int32_t>(header.width);
  format_.height = static_cast<int32_t>(header.height);
  format_.depth = palette ? DEPTH_PALETTE : DEPTH_RGBA;
  format_.declares565 = header.declares565;
  // Callers size their buffers by format_.rowBytes(), while libpng writes header.rowBytes bytes.
  // If the two differed, a row could run past its buffer.
  if (header.rowBytes != format_.rowBytes()) {
    *reason = "an unexpected PNG row layout";
    return false;
  }
  if (palette) {
    if (header.paletteSize == 0) {
      *reason = "a palette PNG without a palette";
      return false;
    }
    for (int i = 0; i < header.paletteSize; ++i) {
      // A tRNS chunk may stop early: with 4 colours and 2 alpha values, entries 2 and 3 become
      // opaque.
      const png_color& entry = header.palette[i];
      format_.palette.push_back(Rgba{entry.red, entry.green, entry.blue,
                                     i < header.alphaCount ? header.alpha[i] : OPAQUE});
    }
  }
  return true;
}

// Rows come in order and cannot be read again. Call it at most format().height times after open()
// has succeeded; an interlaced image is copied out of whole_ with no test against its end.
bool PngReader::readRow(uint8_t* row, std::string* reason) {
  State& s = *state_;
  size_t rowBytes = format_.rowBytes();
  if (s.header.interlaced) {
    // The first call decodes all passes, and later calls only copy.
    if (nextRow_ == 0 && !readInterlaced(reason)) return false;
    std::memcpy(row, whole_.data() + static_cast<size_t>(nextRow_) * rowBytes, rowBytes);
  } else if (!readOneRow(s.png, row)) {
    *reason = brokenPng(s.message);
    return false;
  }
  if (format_.depth == DEPTH_PALETTE) {
    // Packed indices can exceed the palette: a 1-bit image with one colour can still hold a 1. The
    // check lets callers look up a row's colours without a test of their own.
    for (size_t x = 0; x < rowBytes; ++x) {
      if (row[x] >= format_.palette.size()) {
        *reason = "a pixel refers to an entry beyond the PNG's palette";
        return false;
      }
    }
  }
  ++nextRow_;
  return true;
}

// Leaves the finished picture in whole_ for readRow.
bool PngReader::readInterlaced(std::string* reason) {
  State& s = *state_;
  const size_t rowBytes = format_.rowBytes();
  const auto height = static_cast<size_t>(format_.height);
  const auto width = static_cast<png_uint_32>(format_.width);
  for (unsigned pass = 0; pass < static_cast<unsigned>(s.header.passes); ++pass) {
    // libpng counts one call per image row in every pass, so the loop visits rows without pixels
    // in the pass too and hands over a null row for them.
    for (size_t y = 0; y < height; ++y) {
      png_bytep row = nullptr;
      // A pass has pixels in a row of its rows when the image is wider than its first column.
      if (PNG_ROW_IN_INTERLACE_PASS(y, pass) &&
          width > static_cast<png_uint_32>(PNG_PASS_START_COL(pass))) {
        // The picture reaches a row when a pass first has pixels in it.
        if (whole_.size() < (y + 1) * rowBytes) {
          // Capacity doubles but stops at the full picture. With 100 rows of 100 bytes, the first
          // pass reaches rows 0, 8, 16 and 24 and asks for 100, 900, 1800 and 3600 bytes; a later
          // doubling to 14,400 is cut to 10,000. A file that breaks off early never costs the
          // whole picture.
          if (whole_.capacity() < (y + 1) * rowBytes) {
            whole_.reserve(
                std::min(std::max((y + 1) * rowBytes, 2 * whole_.capacity()), height * rowBytes));
          }
          whole_.resize((y + 1) * rowBytes, 0);
        }
        // Taken after the resize, which may move the storage.
        row = whole_.data() + y * rowBytes;
      }
      if (!readPassRow(s.png, row)) {
        *reason = brokenPng(s.message);
        return false;
      }
    }
  }
  whole_.resize(height * rowBytes, 0);
  return true;
}

// On false, contents may already have a format and a census of the first rows; use it only after
// true.
bool readPngContents(const uint8_t* data, size_t size, const host::Limits& limits,
                     PngContents* contents, std::string* reason) {
  PngReader reader(data, size, limits);
  if (!reader.open(reason)) return false;
  ImageFormat& format = contents->format;
  format = reader.format();
  contents->census = std::make_unique<ColorCensus>(format);
  host::ColorCounter counter(format.width, format.depth, format.palette);
  // One buffer serves all rows, as the census and the counter take in a row before the next is
  // read.
  std::vector<uint8_t> row(format.rowBytes());
  for (int32_t y = 0; y < format.height; ++y) {
    if (!reader.readRow(row.data(), reason)) return false;
    contents->census->addRow(row.data());
    counter.addRow(row.data());
  }
  contents->colors = counter.count();
  return true;
}

// Needs at least 26 bytes, signature and IHDR first; at() throws std::out_of_range for fewer.
std::string pngKind(const std::vector<uint8_t>& bytes) {
  return std::to_string(bytes.at(IHDR_BIT_DEPTH_AT)) + "-bit " +
         pngColorType(bytes.at(IHDR_COLOR_TYPE_AT));
}

Description describePng(const std::vector<uint8_t>& bytes, const PngContents& contents) {
  const ImageFormat& format = contents.format;
  const ColorCensus& census = *contents.census;
  // Partial alpha is asked first, since an image with partly transparent pixels may have fully
  // transparent ones too. The census must be there, as it is after readPngContents succeeds.
  const char* transparency = census.partialAlpha()  ? "partial"
                             : census.transparent() ? "binary"
                                                    : "none";
  const char* alphaText = census.partialAlpha()  ? "partly transparent pixels"
                          : census.transparent() ? "transparent pixels"
                                                 : "opaque";
  Description description;
  // These are bare members without enclosing braces. Depth and colour type come from the file's
  // header and not from the decoded rows, so a 16-bit file is reported as 16 although its rows
  // were read with 8-bit samples.
  description.json = "\"format\": \"png\", \"width\": " + std::to_string(format.width) +
                     ", \"height\": " + std::to_string(format.height) +
                     ", \"bitDepth\": " + std::to_string(bytes.at(IHDR_BIT_DEPTH_AT)) +
                     ", \"colorType\": " + jsonString(pngColorType(bytes.at(IHDR_COLOR_TYPE_AT))) +
                     ", " + jsonColorMembers(contents.colors) + ", \"transparency\": \"" +
                     transparency + "\"";
  description.line = "PNG, " + std::to_string(format.width) + " x " +
                     std::to_string(format.height) + ", " + pngKind(bytes) + ", " +
                     host::colorsInWords(contents.colors) + ", " + alphaText;
  return description;
}

// libpng keeps pointers to message and sink until the structure is destroyed, so both stay here at
// fixed addresses.
struct PngWriter::State {
  png_structp png = nullptr;
  png_infop info = nullptr;
  PngMessage message;
  PngOutputLayout layout;
  FileSink sink;
};

PngWriter::PngWriter() : state_(std::make_unique<State>()) {}

PngWriter::~PngWriter() {
  // png is null when start() never ran or refused the format.
  if (state_->png != nullptr) png_destroy_write_struct(&state_->png, &state_->info);
}

// Call it once, before any writeRow(). The layout is settled first, and writeHeader then sends the
// first bytes, so a failure there may leave part of a file in out.
bool PngWriter::start(host::ByteSink& out, const ImageFormat& format, std::string* reason) {
  if (format.width <= 0 || format.height <= 0) {
    *reason = "a PNG needs at least one pixel";
    return false;
  }
  State& s = *state_;
  format_ = format;
  PngOutputLayout& layout = s.layout;
  layout.width = static_cast<png_uint_32>(format.width);
  layout.height = static_cast<png_uint_32>(format.height);
  switch (format.depth) {
    case DEPTH_PALETTE:
      layout.colorType = PNG_COLOR_TYPE_PALETTE;
      layout.bitDepth = indexBits(format.palette.size());
      layout.paletteSize = static_cast<int>(std::min(format.palette.size(), PALETTE_COLORS_MAX));
      for (int i = 0; i < layout.paletteSize; ++i) {
        const Rgba& entry = format.palette[size_t(i)];
        layout.palette[i] = png_color{entry.red, entry.green, entry.blue};
        layout.alpha[i] = entry.alpha;
        // Ends at the last entry that is not opaque: alphas 255, 0, 255 give 2, so two values are
        // stored and the third colour is opaque by default. With no such entry it stays 0 and no
        // tRNS chunk is written.
        if (entry.alpha != OPAQUE) layout.alphaCount = i + 1;
      }
      break;
    case DEPTH_565:
      layout.colorType = PNG_COLOR_TYPE_RGB;
      // hostOrder stays false here because writeRow lays out the widened pixels red first;
      // swapping them again would exchange red and blue.
      layout.declare565 = true;
      row_.resize(size_t(format.width) * RGB_BYTES);
      break;
    case DEPTH_RGB:
      layout.colorType = PNG_COLOR_TYPE_RGB;
      layout.hostOrder = true;
      break;
    default:
      layout.colorType = PNG_COLOR_TYPE_RGB_ALPHA;
      layout.hostOrder = true;
      break;
  }
  s.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &s.message, onPngError, onPngWarning);
  s.info = s.png != nullptr ? png_create_info_struct(s.png) : nullptr;
  if (s.png == nullptr || s.info == nullptr) {
    *reason = "out of memory";
    return false;
  }
  s.sink = FileSink{&out, &s.message};
  if (!writeHeader(s.png, s.info, &s.sink, &layout)) {
    *reason = writeFailure(s.message);
    return false;
  }
  return true;
}

// The row must have the layout of the format given to start(), and one call is due per image row,
// top row first.
bool PngWriter::writeRow(const uint8_t* row, std::string* reason) {
  const uint8_t* out = row;
  if (format_.depth == DEPTH_565) {
    // 5-6-5 values widened to the 8-bit colours they stand for, red first.
    uint8_t* rgb = row_.data();
    for (int32_t x = 0; x < format_.width; ++x, row += 2) {
      // The low byte comes first: the bytes 34 12 make 0x1234.
      Rgba color = unpack565(static_cast<uint16_t>(row[0] | row[1] << 8));
      *rgb++ = color.red;
      *rgb++ = color.green;
      *rgb++ = color.blue;
    }
    out = row_.data();
  }
  if (!writeOneRow(state_->png, out)) {
    *reason = writeFailure(state_->message);
    return false;
  }
  return true;
}

// Call it after the last row. False means the file is incomplete, even though the rows before it
// were accepted.
bool PngWriter::finish(std::string* reason) {
  if (!writeEnd(state_->png, state_->info)) {
    *reason = writeFailure(state_->message);
    return false;
  }
  return true;
}

}  // namespace front
