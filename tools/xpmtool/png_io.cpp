// libpng reports errors by a long jump. Each function that calls into libpng and sets the jump
// target holds nothing but plain data, so the jump skips no destructor; the C++ objects are made
// before or after those calls.
#include "tools/xpmtool/png_io.h"

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstring>

namespace xpmtool {

namespace {

// A longer message is cut by snprintf to 255 characters and the closing zero.
constexpr size_t PNG_MESSAGE_BYTES = 256;
constexpr int PNG_COMPONENT_BITS = 8;
constexpr int RGB_BYTES = 3;
constexpr png_byte SBIT_RED_565 = 5;
constexpr png_byte SBIT_GREEN_565 = 6;
constexpr png_byte SBIT_BLUE_565 = 5;
constexpr png_byte FILLER_OPAQUE = 0xFF;

// What failed: libpng's message, and the system's error when a read or write of the file failed.
struct PngMessage {
  char text[PNG_MESSAGE_BYTES] = "";
  int systemError = 0;
};

// libpng requires that its error handler not return. This one stores the message in the PngMessage
// registered with the png struct, then jumps to the setjmp of whichever function below is calling
// libpng, which returns false.
[[noreturn]] void onPngError(png_structp png, png_const_charp message) {
  auto* error = static_cast<PngMessage*>(png_get_error_ptr(png));
  // Saved first, since snprintf may change errno.
  error->systemError = errno;
  std::snprintf(error->text, sizeof error->text, "%s", message);
  png_longjmp(png, 1);
}

void onPngWarning(png_structp, png_const_charp) {}  // a readable file is read without remarks

// The file's bytes as libpng's input.
struct MemorySource {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t position = 0;
};

// position never exceeds size, so the subtraction can't wrap. png_error does not return, so the
// copy is reached only when count bytes remain.
void readFromMemory(png_structp png, png_bytep out, png_size_t count) {
  auto* source = static_cast<MemorySource*>(png_get_io_ptr(png));
  if (source->size - source->position < count) png_error(png, "the file ends early");
  std::memcpy(out, source->data + source->position, count);
  source->position += count;
}

std::string brokenPng(const PngMessage& message) {
  return std::string("a broken PNG file: ") + message.text;
}

std::string writeFailure(const PngMessage& message) {
  if (message.systemError != 0) return std::strerror(message.systemError);
  return std::string("cannot write the PNG: ") + message.text;
}

// What the header tells, with the transformations chosen from it applied.
struct PngHeader {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int colorType = 0;
  bool interlaced = false;
  bool declares565 = false;
  int paletteSize = 0;
  png_color palette[PNG_MAX_PALETTE_LENGTH]{};
  int alphaCount = 0;
  png_byte alpha[PNG_MAX_PALETTE_LENGTH]{};
  size_t rowBytes = 0;
};

// Reads everything before the pixels, records it, and sets the transformations that turn the
// file's rows into one of two layouts: one index byte per pixel for a palette, otherwise four
// bytes in the order blue, green, red, alpha.
bool readHeader(png_structp png, png_infop info, MemorySource* source, PngHeader* header) {
  // setjmp yields 0 when called and 1 when onPngError jumps back here. A target is valid only
  // while its function is active, so each function that reads or writes through libpng sets its
  // own.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, source, readFromMemory);
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);  // rows stream; no bound needed
  png_read_info(png, info);
  int bitDepth = 0;
  int interlace = 0;
  // colorType keeps the type stored in the file, untouched by the transformations below; open
  // tells a palette image by it.
  png_get_IHDR(png, info, &header->width, &header->height, &bitDepth, &header->colorType,
               &interlace, nullptr, nullptr);
  header->interlaced = interlace != PNG_INTERLACE_NONE;
  bool hasTransparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  if (header->colorType == PNG_COLOR_TYPE_PALETTE) {
    png_colorp palette = nullptr;
    if (png_get_PLTE(png, info, &palette, &header->paletteSize) == 0) header->paletteSize = 0;
    if (header->paletteSize > 0) {
      // The pointer leads to libpng's own storage; the copy lets open build the palette without
      // calling libpng.
      std::memcpy(header->palette, palette, sizeof(png_color) * size_t(header->paletteSize));
    }
    png_bytep alpha = nullptr;
    if (hasTransparency && png_get_tRNS(png, info, &alpha, &header->alphaCount, nullptr) != 0 &&
        alpha != nullptr) {
      // tRNS may cover fewer entries than the palette; the entries past alphaCount are made opaque
      // in open.
      header->alphaCount = std::min(header->alphaCount, header->paletteSize);
      std::memcpy(header->alpha, alpha, size_t(std::max(header->alphaCount, 0)));
    } else {
      header->alphaCount = 0;
    }
    png_set_packing(png);  // one byte per index
  } else {
    png_color_8p significant = nullptr;
    // Only colour images qualify, because the sBIT of a grey image has no red, green and blue
    // values.
    header->declares565 = (header->colorType & PNG_COLOR_MASK_COLOR) != 0 &&
                          png_get_sBIT(png, info, &significant) != 0 && significant != nullptr &&
                          significant->red == SBIT_RED_565 &&
                          significant->green == SBIT_GREEN_565 &&
                          significant->blue == SBIT_BLUE_565;
    // Together these steps bring each direct type to 8 bits and four components. A grey image 10
    // pixels wide with 1 bit per pixel, for example, goes from 2 bytes a row to 40.
    png_set_scale_16(png);
    png_set_expand_gray_1_2_4_to_8(png);
    if (hasTransparency) png_set_tRNS_to_alpha(png);
    png_set_gray_to_rgb(png);
    // The filler is added only when neither the file's alpha channel nor its tRNS supplies the
    // fourth byte.
    if ((header->colorType & PNG_COLOR_MASK_ALPHA) == 0 && !hasTransparency) {
      png_set_filler(png, FILLER_OPAQUE, PNG_FILLER_AFTER);
    }
    png_set_bgr(png);  // the host's order: blue, green, red, alpha
  }
  png_set_interlace_handling(png);
  // Brings info up to date with the transformations set so far, so it must follow them and precede
  // png_get_rowbytes, which would otherwise give the row size in the file.
  png_read_update_info(png, info);
  header->rowBytes = png_get_rowbytes(png, info);
  return true;
}

bool readOneRow(png_structp png, png_bytep row) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_row(png, row, nullptr);
  return true;
}

// Needed for interlaced images: png_read_image runs all the passes, and no row is final before the
// last of them.
bool readWholeImage(png_structp png, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  return true;
}

struct WriteSpec {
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

// The chunks are set in info before png_write_info writes them out. Packing and colour order come
// after it, as they only change how the rows given later are read.
bool writeHeader(png_structp png, png_infop info, std::FILE* file, const WriteSpec* spec) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file);
  png_set_IHDR(png, info, spec->width, spec->height, spec->bitDepth, spec->colorType,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (spec->colorType == PNG_COLOR_TYPE_PALETTE) {
    png_set_PLTE(png, info, spec->palette, spec->paletteSize);
    if (spec->alphaCount > 0) png_set_tRNS(png, info, spec->alpha, spec->alphaCount, nullptr);
  }
  if (spec->declare565) {
    png_color_8 significant{};
    significant.red = SBIT_RED_565;
    significant.green = SBIT_GREEN_565;
    significant.blue = SBIT_BLUE_565;
    png_set_sBIT(png, info, &significant);
  }
  png_write_info(png, info);
  if (spec->bitDepth < PNG_COMPONENT_BITS) png_set_packing(png);
  if (spec->hostOrder) png_set_bgr(png);
  return true;
}

bool writeOneRow(png_structp png, png_const_bytep row) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_write_row(png, row);
  return true;
}

bool writeEnd(png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_write_end(png, info);
  return true;
}

// As few bits per palette index as the palette needs.
int indexBits(size_t paletteSize) {
  // A palette of 3 colours takes 2 bits and one of 17 takes 8: PNG allows only 1, 2, 4 and 8 bits
  // per index.
  if (paletteSize <= 2) return 1;
  if (paletteSize <= 4) return 2;
  if (paletteSize <= 16) return 4;
  return PNG_COMPONENT_BITS;
}

}  // namespace

bool isPngSignature(const uint8_t* bytes, size_t size) {
  // The size is tested first, so png_sig_cmp does not read beyond a short input.
  return size >= PNG_SIGNATURE_BYTES && png_sig_cmp(bytes, 0, PNG_SIGNATURE_BYTES) == 0;
}

// libpng keeps the addresses of message and source, so they must not move while png exists; State
// therefore lives on the heap.
struct PngReader::State {
  png_structp png = nullptr;
  png_infop info = nullptr;
  MemorySource source;
  PngMessage message;
  PngHeader header;
};

// Keeps the pointer without copying, so the file's bytes must outlive the reader.
PngReader::PngReader(const uint8_t* data, size_t size) : state_(std::make_unique<State>()) {
  state_->source.data = data;
  state_->source.size = size;
}

PngReader::~PngReader() {
  // Does nothing when png is still null, so a reader that was never opened, or whose open failed
  // early, can be destroyed too.
  png_destroy_read_struct(&state_->png, &state_->info, nullptr);
}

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
  if (!readHeader(s.png, s.info, &s.source, &s.header)) {
    *reason = brokenPng(s.message);
    return false;
  }
  const PngHeader& header = s.header;
  bool palette = header.colorType == PNG_COLOR_TYPE_PALETTE;
  // The casts keep the value, as readHeader limits both sides to 2^31 - 1.
  format_.width = static_cast<int32_t>(header.width);
  format_.height = static_cast<int32_t>(header.height);
  format_.depth = palette ? DEPTH_PALETTE : DEPTH_RGBA;
  format_.declares565 = header.declares565;
  // libpng writes rowBytes bytes into each row buffer, while buffers are sized by format_; a
  // difference between the two would overrun them.
  if (header.rowBytes != format_.rowBytes()) {
    *reason = "an unexpected PNG row layout";
    return false;
  }
  if (palette) {
    if (header.paletteSize == 0) {
      *reason = "a palette PNG without a palette";
      return false;
    }
    // With 4 palette entries and an alphaCount of 2, entries 0 and 1 take their alpha from tRNS,
    // and 2 and 3 become OPAQUE.
    for (int i = 0; i < header.paletteSize; ++i) {
      const png_color& entry = header.palette[i];
      format_.palette.push_back(Rgba{entry.red, entry.green, entry.blue,
                                     i < header.alphaCount ? header.alpha[i] : OPAQUE});
    }
  }
  return true;
}

// Delivers the rows from top to bottom, one per call, after a successful open. row must have room
// for format_.rowBytes() bytes; nextRow_ advances only on success.
bool PngReader::readRow(uint8_t* row, std::string* reason) {
  State& s = *state_;
  size_t rowBytes = format_.rowBytes();
  if (s.header.interlaced) {
    // An interlaced image is decoded whole on the first call and held in memory; the calls after
    // it only copy their row out.
    if (nextRow_ == 0) {
      whole_.resize(format_.bytes());
      std::vector<png_bytep> rows(static_cast<size_t>(format_.height));
      for (size_t y = 0; y < rows.size(); ++y)
        rows[y] = whole_.data() + y * rowBytes;
      if (!readWholeImage(s.png, rows.data())) {
        *reason = brokenPng(s.message);
        return false;
      }
    }
    std::memcpy(row, whole_.data() + static_cast<size_t>(nextRow_) * rowBytes, rowBytes);
  } else if (!readOneRow(s.png, row)) {
    *reason = brokenPng(s.message);
    return false;
  }
  if (format_.depth == DEPTH_PALETTE) {
    for (size_t x = 0; x < rowBytes; ++x) {
      // An index in the file can exceed the palette. Refusing it here lets later code look up the
      // palette without a check of its own.
      if (row[x] >= format_.palette.size()) {
        *reason = "a pixel refers to an entry beyond the PNG's palette";
        return false;
      }
    }
  }
  ++nextRow_;
  return true;
}

struct PngWriter::State {
  png_structp png = nullptr;
  png_infop info = nullptr;
  PngMessage message;
  WriteSpec spec;
};

PngWriter::PngWriter() : state_(std::make_unique<State>()) {}

PngWriter::~PngWriter() {
  // png is null when start was not called, or returned before creating it.
  if (state_->png != nullptr) png_destroy_write_struct(&state_->png, &state_->info);
}

// Must succeed before writeRow. The file stays the caller's: libpng writes to it but does not
// close it.
bool PngWriter::start(std::FILE* file, const ImageFormat& format, std::string* reason) {
  if (format.width <= 0 || format.height <= 0) {
    *reason = "a PNG needs at least one pixel";
    return false;
  }
  State& s = *state_;
  format_ = format;
  WriteSpec& spec = s.spec;
  spec.width = static_cast<png_uint_32>(format.width);
  spec.height = static_cast<png_uint_32>(format.height);
  switch (format.depth) {
    case DEPTH_PALETTE:
      spec.colorType = PNG_COLOR_TYPE_PALETTE;
      spec.bitDepth = indexBits(format.palette.size());
      spec.paletteSize = static_cast<int>(std::min(format.palette.size(), PALETTE_COLORS_MAX));
      for (int i = 0; i < spec.paletteSize; ++i) {
        const Rgba& entry = format.palette[size_t(i)];
        spec.palette[i] = png_color{entry.red, entry.green, entry.blue};
        spec.alpha[i] = entry.alpha;
        // Ends up one past the last entry that is not opaque: alphas 255, 0, 255, 255 give 2, and
        // an all-opaque palette gives 0, so no tRNS is written.
        if (entry.alpha != OPAQUE) spec.alphaCount = i + 1;
      }
      break;
    case DEPTH_565:
      spec.colorType = PNG_COLOR_TYPE_RGB;
      // The sBIT written for this lets readHeader recognise the image as 5-6-5 when it is read
      // again. hostOrder stays false because writeRow puts red first.
      spec.declare565 = true;
      row_.resize(size_t(format.width) * RGB_BYTES);
      break;
    case DEPTH_RGB:
      spec.colorType = PNG_COLOR_TYPE_RGB;
      spec.hostOrder = true;
      break;
    default:
      spec.colorType = PNG_COLOR_TYPE_RGB_ALPHA;
      spec.hostOrder = true;
      break;
  }
  s.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &s.message, onPngError, onPngWarning);
  s.info = s.png != nullptr ? png_create_info_struct(s.png) : nullptr;
  if (s.png == nullptr || s.info == nullptr) {
    *reason = "out of memory";
    return false;
  }
  if (!writeHeader(s.png, s.info, file, &spec)) {
    *reason = writeFailure(s.message);
    return false;
  }
  return true;
}

bool PngWriter::writeRow(const uint8_t* row, std::string* reason) {
  const uint8_t* out = row;
  if (format_.depth == DEPTH_565) {
    // 5-6-5 values widened to the 8-bit colours they stand for, red first.
    uint8_t* rgb = row_.data();
    for (int32_t x = 0; x < format_.width; ++x, row += 2) {
      // The low byte comes first: the bytes 00 F8 make 0xF800, in which just the five red bits are
      // set.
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

// Comes after the last row and writes the end of the PNG; completing the file itself is left to
// the caller.
bool PngWriter::finish(std::string* reason) {
  if (!writeEnd(state_->png, state_->info)) {
    *reason = writeFailure(state_->message);
    return false;
  }
  return true;
}

}  // namespace xpmtool
