// libpng reports errors by a long jump. Each function that calls into libpng and sets the jump
// target holds nothing but plain data, so the jump skips no destructor; the C++ objects (the rows,
// the picture) are made before or after those calls.
#include "tools/png_io.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace xpmtool {

namespace {

// A longer libpng message is cut by snprintf to 255 characters and the terminating zero.
constexpr size_t PNG_MESSAGE_BYTES = 256;
constexpr int PNG_COMPONENT_BITS = 8;
constexpr int RGBA_BYTES = 4;
constexpr int RGB_BYTES = 3;
constexpr png_byte SBIT_RED_565 = 5;
constexpr png_byte SBIT_GREEN_565 = 6;
constexpr png_byte SBIT_BLUE_565 = 5;

// The create calls register this as libpng's error pointer, so it must outlive the png struct.
// readPng and writePng declare it before the struct that destroys libpng's data, and it is
// therefore destroyed after that.
struct PngMessage {
  char text[PNG_MESSAGE_BYTES] = "";
};

// libpng requires an error handler that does not return. The text is copied first, then the jump
// lands in the setjmp of whichever of readHeader, readRows or writeAll is running, and that
// function returns false.
[[noreturn]] void onPngError(png_structp png, png_const_charp message) {
  auto* error = static_cast<PngMessage*>(png_get_error_ptr(png));
  std::snprintf(error->text, sizeof error->text, "%s", message);
  png_longjmp(png, 1);
}

void onPngWarning(png_structp, png_const_charp) {}  // a readable file is read without remarks

struct FileCloser {
  // The result of fclose is dropped here, which does for reading and for failed writes. writePng
  // closes a finished file itself because it needs that result.
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Must be called right after the failed call, since any later library call may change errno.
std::string systemReason(const char* what) {
  return std::string(what) + " (" + std::strerror(errno) + ")";
}

// What the header tells, and the transformations chosen from it.
struct PngHeader {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int colorType = 0;
  // Stays false for a palette PNG, whose sBIT chunk is not looked at.
  bool declares565 = false;
  int paletteSize = 0;
  png_color palette[PNG_MAX_PALETTE_LENGTH]{};
  // A tRNS chunk may cover fewer entries than the palette has; with 3 values for 10 colours,
  // entries 3 to 9 are opaque.
  int alphaCount = 0;
  png_byte alpha[PNG_MAX_PALETTE_LENGTH]{};
  size_t rowBytes = 0;
};

// Reads everything up to the image data and sets the transformations, so that a row arrives either
// as one index byte per pixel or as four RGBA bytes. The results go through the header pointer
// into the caller's storage, which the jump does not touch.
bool readHeader(png_structp png, png_infop info, std::FILE* file, PngHeader* header) {
  // setjmp gives 0 when first called and 1 when onPngError jumps back. Each function sets its own
  // target, because a jump into a function that has already returned is undefined.
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file);
  // libpng's default limit of 1,000,000 per side would refuse a 2,000,000 x 1 image, which is well
  // within PICTURE_PIXELS_MAX.
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);  // the tool bounds pixels itself
  png_read_info(png, info);
  int bitDepth = 0;
  png_get_IHDR(png, info, &header->width, &header->height, &bitDepth, &header->colorType, nullptr,
               nullptr, nullptr);
  bool hasTransparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  if (header->colorType == PNG_COLOR_TYPE_PALETTE) {
    png_colorp palette = nullptr;
    if (png_get_PLTE(png, info, &palette, &header->paletteSize) == 0) header->paletteSize = 0;
    if (header->paletteSize > 0) {
      // The pointer from png_get_PLTE refers to memory that libpng owns, so the entries are copied
      // for use after this call.
      std::memcpy(header->palette, palette, sizeof(png_color) * size_t(header->paletteSize));
    }
    png_bytep alpha = nullptr;
    if (hasTransparency && png_get_tRNS(png, info, &alpha, &header->alphaCount, nullptr) != 0 &&
        alpha != nullptr) {
      // Alpha values beyond the last palette entry have no colour to belong to and are cut off.
      header->alphaCount = std::min(header->alphaCount, header->paletteSize);
      std::memcpy(header->alpha, alpha, size_t(std::max(header->alphaCount, 0)));
    } else {
      header->alphaCount = 0;
    }
    png_set_packing(png);  // one byte per index
  } else {
    png_color_8p significant = nullptr;
    header->declares565 = (header->colorType & PNG_COLOR_MASK_COLOR) != 0 &&
                          png_get_sBIT(png, info, &significant) != 0 && significant != nullptr &&
                          significant->red == SBIT_RED_565 &&
                          significant->green == SBIT_GREEN_565 &&
                          significant->blue == SBIT_BLUE_565;
    // Together these calls turn each non-palette layout into 8-bit RGBA: 16-bit components shrink,
    // small greys widen, a tRNS colour becomes an alpha channel and grey becomes RGB.
    png_set_scale_16(png);
    png_set_expand_gray_1_2_4_to_8(png);
    if (hasTransparency) png_set_tRNS_to_alpha(png);
    png_set_gray_to_rgb(png);
    // An image with neither an alpha channel nor a tRNS chunk gets an opaque fourth byte. Without
    // it a row would have three bytes per pixel and fail the row size check in readPng.
    if ((header->colorType & PNG_COLOR_MASK_ALPHA) == 0 && !hasTransparency) {
      png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    }
  }
  png_set_interlace_handling(png);
  // From here on png_get_rowbytes describes the transformed rows: an 8-bit RGB image 100 pixels
  // wide reports 400 bytes, not 300.
  png_read_update_info(png, info);
  header->rowBytes = png_get_rowbytes(png, info);
  return true;
}

// Needs the png struct as readHeader left it and one pointer per row, each to rowBytes writable
// bytes. Reading on to the end of the file makes a broken tail after the pixels an error too.
bool readRows(png_structp png, png_infop info, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  png_read_end(png, info);
  return true;
}

struct WriteSpec {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int colorType = 0;
  int bitDepth = PNG_COMPONENT_BITS;
  int paletteSize = 0;
  png_color palette[PNG_MAX_PALETTE_LENGTH]{};
  bool declare565 = false;
};

// The order is libpng's: header, palette and sBIT must be set before png_write_info writes them
// out, and the rows follow.
bool writeAll(png_structp png, png_infop info, std::FILE* file, const WriteSpec* spec,
              png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file);
  png_set_IHDR(png, info, spec->width, spec->height, spec->bitDepth, spec->colorType,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (spec->colorType == PNG_COLOR_TYPE_PALETTE) {
    png_set_PLTE(png, info, spec->palette, spec->paletteSize);
  }
  if (spec->declare565) {
    png_color_8 significant{};
    significant.red = SBIT_RED_565;
    significant.green = SBIT_GREEN_565;
    significant.blue = SBIT_BLUE_565;
    png_set_sBIT(png, info, &significant);
  }
  png_write_info(png, info);
  // The rows hold one byte per index; packing squeezes them as they are written, so at 4 bits two
  // indices share a byte.
  if (spec->bitDepth < PNG_COMPONENT_BITS) png_set_packing(png);
  png_write_image(png, rows);
  png_write_end(png, info);
  return true;
}

// As few bits per palette index as the palette needs.
int indexBits(size_t paletteSize) {
  // PNG allows 1, 2, 4 or 8 bits per index and nothing between: 4 colours take 2 bits, 5 take 4
  // and 17 take 8.
  if (paletteSize <= 2) return 1;
  if (paletteSize <= 4) return 2;
  if (paletteSize <= 16) return 4;
  return PNG_COMPONENT_BITS;
}

}  // namespace

// Works in stages: signature, header, size checks, pixel buffer, rows, and last the picture. The
// caller's picture is assigned at the very end, so a failure leaves it unchanged.
bool readPng(const std::string& path, Picture* picture, std::string* reason) {
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    *reason = systemReason("cannot open the file");
    return false;
  }
  png_byte signature[8]{};
  if (std::fread(signature, 1, sizeof signature, file.get()) != sizeof signature ||
      png_sig_cmp(signature, 0, sizeof signature) != 0) {
    *reason = "not a PNG file";
    return false;
  }
  // libpng checks the signature itself and expects to start at the first byte.
  std::rewind(file.get());

  PngMessage message;
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, &message, onPngError, onPngWarning);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  struct ReadStructs {
    png_structp* png;
    png_infop* info;
    // Runs on every return below. It holds the addresses of the two pointers, so it also cleans up
    // when only the first struct could be made.
    ~ReadStructs() { png_destroy_read_struct(png, info, nullptr); }
  } structs{&png, &info};
  if (png == nullptr || info == nullptr) {
    *reason = "out of memory";
    return false;
  }

  auto header = std::make_unique<PngHeader>();
  if (!readHeader(png, info, file.get(), header.get())) {
    *reason = std::string("a broken PNG file: ") + message.text;
    return false;
  }
  bool palette = header->colorType == PNG_COLOR_TYPE_PALETTE;
  // Each side is below 2^31, so the product fits 64 bits. The test comes before the buffer is
  // allocated: 20000 x 20000 is 400,000,000 pixels, above the limit of 268,435,456.
  int64_t pixels = int64_t{header->width} * int64_t{header->height};
  if (pixels > PICTURE_PIXELS_MAX) {
    *reason = "the image is too large (" + std::to_string(header->width) + " x " +
              std::to_string(header->height) + " pixels)";
    return false;
  }
  size_t pixelBytes = palette ? 1 : RGBA_BYTES;
  // The buffer is sized from pixelBytes while libpng writes rowBytes per row; unless the two
  // agree, the rows would not fit it.
  if (header->rowBytes != size_t{header->width} * pixelBytes) {
    *reason = "an unexpected PNG row layout";
    return false;
  }
  if (palette && header->paletteSize == 0) {
    *reason = "a palette PNG without a palette";
    return false;
  }

  std::vector<uint8_t> data(static_cast<size_t>(pixels) * pixelBytes);
  std::vector<png_bytep> rows(header->height);
  for (png_uint_32 y = 0; y < header->height; ++y) {
    rows[y] = data.data() + size_t{y} * header->rowBytes;
  }
  if (!readRows(png, info, rows.data())) {
    *reason = std::string("a broken PNG file: ") + message.text;
    return false;
  }

  Picture out;
  out.width = static_cast<int32_t>(header->width);
  out.height = static_cast<int32_t>(header->height);
  out.declares565 = header->declares565;
  if (palette) {
    out.depth = DEPTH_PALETTE;
    out.palette.resize(size_t(header->paletteSize));
    for (int i = 0; i < header->paletteSize; ++i) {
      const png_color& entry = header->palette[i];
      out.palette[size_t(i)] = Rgba{entry.red, entry.green, entry.blue,
                                    i < header->alphaCount ? header->alpha[i] : OPAQUE};
    }
    // Picture::color looks up the palette without a bounds check, so each index is tested here
    // once.
    for (uint8_t index : data) {
      if (index >= out.palette.size()) {
        *reason = "a pixel refers to an entry beyond the PNG's palette";
        return false;
      }
    }
    out.indices = std::move(data);
  } else {
    out.depth = DEPTH_RGBA;
    out.pixels.resize(static_cast<size_t>(pixels));
    for (size_t i = 0; i < out.pixels.size(); ++i) {
      const uint8_t* p = data.data() + i * RGBA_BYTES;
      out.pixels[i] = Rgba{p[0], p[1], p[2], p[3]};
    }
  }
  *picture = std::move(out);
  return true;
}

// Expects at most 256 palette entries, the room in spec->palette, and width times height indices
// or pixels. The rows are complete before the file is opened. A failure after that can leave a
// partial file at path, which the caller has to remove.
bool writePng(const std::string& path, const Picture& picture, std::string* reason) {
  if (picture.width <= 0 || picture.height <= 0) {
    *reason = "a PNG needs at least one pixel";
    return false;
  }
  auto spec = std::make_unique<WriteSpec>();
  spec->width = static_cast<png_uint_32>(picture.width);
  spec->height = static_cast<png_uint_32>(picture.height);
  size_t width = static_cast<size_t>(picture.width);
  size_t rowBytes = 0;
  std::vector<uint8_t> data;
  if (picture.depth == DEPTH_PALETTE) {
    spec->colorType = PNG_COLOR_TYPE_PALETTE;
    spec->bitDepth = indexBits(picture.palette.size());
    spec->paletteSize = static_cast<int>(picture.palette.size());
    for (size_t i = 0; i < picture.palette.size(); ++i) {
      const Rgba& entry = picture.palette[i];
      spec->palette[i] = png_color{entry.red, entry.green, entry.blue};
    }
    rowBytes = width;
    data = picture.indices;
  } else {
    bool alpha = picture.depth == DEPTH_RGBA;
    spec->colorType = alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB;
    spec->declare565 = picture.depth == DEPTH_565;
    size_t pixelBytes = alpha ? RGBA_BYTES : RGB_BYTES;
    rowBytes = width * pixelBytes;
    data.resize(picture.pixels.size() * pixelBytes);
    uint8_t* out = data.data();
    for (const Rgba& color : picture.pixels) {
      *out++ = color.red;
      *out++ = color.green;
      *out++ = color.blue;
      if (alpha) *out++ = color.alpha;
    }
  }
  std::vector<png_bytep> rows(spec->height);
  // These pointers go into data, which must not be resized from here on.
  for (size_t y = 0; y < rows.size(); ++y)
    rows[y] = data.data() + y * rowBytes;

  File file(std::fopen(path.c_str(), "wb"));
  if (!file) {
    *reason = systemReason("cannot open or write the file");
    return false;
  }
  PngMessage message;
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, &message, onPngError, onPngWarning);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  struct WriteStructs {
    png_structp* png;
    png_infop* info;
    ~WriteStructs() { png_destroy_write_struct(png, info); }
  } structs{&png, &info};
  if (png == nullptr || info == nullptr) {
    *reason = "out of memory";
    return false;
  }
  if (!writeAll(png, info, file.get(), spec.get(), rows.data())) {
    *reason = std::string("cannot write the PNG: ") + message.text;
    return false;
  }
  // libpng writes through stdio's buffer, so a full disk may show up only when the buffer is
  // flushed.
  if (std::fflush(file.get()) != 0 || std::ferror(file.get()) != 0) {
    *reason = systemReason("cannot open or write the file");
    return false;
  }
  // release hands the file over so that it is closed once, here, where a late write error can
  // still be reported.
  if (std::fclose(file.release()) != 0) {
    *reason = systemReason("cannot open or write the file");
    return false;
  }
  return true;
}

}  // namespace xpmtool
