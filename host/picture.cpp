// The pictures of xpmfilter/picture.h, read and written through the host kit's XPM file
// interface (host/xpm_file.h): every call reads one version of its file's bytes, and a save's
// text goes to its target as the filter writes it, None marked on the way.
#include "xpmfilter/picture.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "host/colors.h"
#include "host/diagnose.h"
#include "host/file_version.h"
#include "host/host.h"
#include "host/limits.h"
#include "host/output_file.h"
#include "host/system_words.h"
#include "host/xpm_file.h"

namespace {

constexpr int32_t DEPTH_PALETTE = 8;
constexpr int32_t DEPTH_565 = 16;
constexpr int32_t DEPTH_RGB = 24;
constexpr int32_t DEPTH_RGBA = 32;
constexpr char DEFAULT_SAVE_NAME[] = "image";
// A header is looked for in the first bytes of a file, then in twice as many, and so on.
constexpr size_t HEADER_FIRST_BYTES = size_t{64} << 10;

static_assert(XPM_PICTURE_PIXELS_MAX == host::DEFAULT_MAX_PIXELS);

using PictureOwner = std::unique_ptr<XpmPicture, decltype(&xpmPictureFree)>;

// The system's error of the current call's failure, which errno gets when the call returns.
thread_local int t_systemError = 0;

int32_t fail(XpmPictureFailure* failure, int32_t result, const std::string& reason,
             int systemError = 0) {
  t_systemError = systemError;
  if (failure != nullptr) {
    failure->result = result;
    size_t length = std::min(reason.size(), size_t{XPM_PICTURE_REASON_BYTES - 1});
    std::memcpy(failure->reason, reason.data(), length);
    failure->reason[length] = '\0';
  }
  return result;
}

int32_t fail(XpmPictureFailure* failure, const host::FileFailure& failed) {
  return fail(failure, failed.result, failed.words, failed.systemError);
}

int32_t systemFailure(XpmPictureFailure* failure, int32_t result, int error) {
  return fail(failure, result, host::systemWords(error), error);
}

bool isFile(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file != nullptr) std::fclose(file);
  return file != nullptr;
}

// The filter: XPMFILTER from the environment, else the one installed below this library's own
// directory (the plugin directory) or built beside it, else where the host kit looks.
std::string filterPath() {
  const char* named = std::getenv("XPMFILTER");
  if (named != nullptr && *named != 0) return named;
  const std::string directory =
      host::directoryOf(reinterpret_cast<const void*>(&xpmPictureLoadFile));
  if (!directory.empty()) {
    for (const std::string& candidate :
         {directory + XPMFILTER_PLUGIN_SUBDIR "/" XPMFILTER_FILE_NAME,
          directory + XPMFILTER_FILE_NAME}) {
      if (isFile(candidate)) return candidate;
    }
  }
  return host::Filter::defaultPath();
}

// The filter, loaded once for the process on first use and kept.
const host::Filter* sharedFilter(std::string* error) {
  struct Loaded {
    std::unique_ptr<host::Filter> filter;
    std::string error;
  };
  static const Loaded loaded = [] {
    Loaded result;
    const std::string path = filterPath();
    if (path.empty()) {
      result.error = "cannot find the filter: this library's directory is unknown (set XPMFILTER)";
      return result;
    }
    result.filter = host::Filter::open(path, &result.error);
    if (!result.filter) result.error = "cannot load the filter: " + result.error;
    return result;
  }();
  *error = loaded.error;
  return loaded.filter.get();
}

bool isDepth(int32_t depth) {
  return depth == DEPTH_PALETTE || depth == DEPTH_565 || depth == DEPTH_RGB || depth == DEPTH_RGBA;
}

// One row between the host's layout (blue, green, red, alpha) and the picture's (red, green,
// blue, alpha); the swap is its own inverse. 8 and 16 bits per pixel are the same in both.
void swapRedBlue(const uint8_t* in, uint8_t* out, int32_t width, int32_t depth) {
  const size_t bytes = host::rowBytesOf(width, depth);
  if (depth != DEPTH_RGB && depth != DEPTH_RGBA) {
    std::memcpy(out, in, bytes);
    return;
  }
  const size_t step = static_cast<size_t>(depth / 8);
  // in and out must be different buffers: the pixel 10, 20, 30 becomes 30, 20, 10, but in place
  // the first byte would be overwritten before it is read, giving 30, 20, 30.
  for (size_t i = 0; i < bytes; i += step) {
    out[i] = in[i + 2];
    out[i + 1] = in[i + 1];
    out[i + 2] = in[i];
    if (step == 4) out[i + 3] = in[i + 3];
  }
}

struct FreeDeleter {
  void operator()(void* block) const { std::free(block); }
};

// The rows as they arrive, into pixel memory that grows with them (never from the header's
// claims alone: the file may hold far fewer rows than it announces).
class RowKeeper {
 public:
  RowKeeper(int32_t width, int32_t height, int32_t depth)
      : width_(width), height_(height), depth_(depth), stride_(host::rowBytesOf(width, depth)) {}

  void keep(int32_t index, const uint8_t* row) {
    const size_t end = stride_ * (static_cast<size_t>(index) + 1);
    if (end > capacity_) {
      size_t whole = stride_ * static_cast<size_t>(height_);
      size_t grown = std::min(std::max(end, 2 * capacity_), whole);
      void* block = std::realloc(pixels_.get(), grown);
      if (block == nullptr) throw std::bad_alloc();
      pixels_.release();
      pixels_.reset(static_cast<uint8_t*>(block));
      capacity_ = grown;
    }
    swapRedBlue(row, pixels_.get() + stride_ * static_cast<size_t>(index), width_, depth_);
  }
  size_t stride() const { return stride_; }
  uint8_t* release() { return pixels_.release(); }

 private:
  int32_t width_;
  int32_t height_;
  int32_t depth_;
  size_t stride_;
  std::unique_ptr<uint8_t, FreeDeleter> pixels_;
  size_t capacity_ = 0;
};

XpmColor colorOf(const host::Rgba& entry) {
  return XpmColor{entry.red, entry.green, entry.blue, entry.alpha};
}

int32_t loadFrom(const host::FileVersion& file, XpmPicture** picture, XpmPictureFailure* failure) {
  std::string error;
  const host::Filter* filter = sharedFilter(&error);
  if (filter == nullptr) return fail(failure, FLT_ERR_OPEN, error);
  const host::XpmReader reader(*filter, file);
  host::FileFacts facts;
  host::FileFailure failed;
  if (!reader.facts(&facts, &failed)) return fail(failure, failed);

  PictureOwner made(static_cast<XpmPicture*>(std::calloc(1, sizeof(XpmPicture))), &xpmPictureFree);
  if (!made) throw std::bad_alloc();
  RowKeeper rows(facts.width, facts.height, facts.bitsPerPixel);
  auto start = [&](const std::vector<host::Rgba>& palette, std::string*) {
    made->colorCount =
        static_cast<int32_t>(std::min<size_t>(palette.size(), XPM_PICTURE_PALETTE_MAX));
    for (int32_t i = 0; i < made->colorCount; ++i)
      made->palette[i] = colorOf(palette[size_t(i)]);
    return true;
  };
  auto onRow = [&](const uint8_t* row, int32_t index, std::string*) {
    rows.keep(index, row);
    return true;
  };
  if (!reader.rows(facts, start, onRow, &failed)) return fail(failure, failed);
  made->width = facts.width;
  made->height = facts.height;
  made->depth = facts.bitsPerPixel;
  made->stride = rows.stride();
  made->pixels = rows.release();
  *picture = made.release();
  return FLT_OK;
}

// Reads a header through attempt (fltInfo alone, or with the colour section) from the first bytes
// of the file at path, and from twice as many while a refusal may come of bytes not read yet.
template <typename Attempt>
int32_t readHeaderOf(const char* path, Attempt attempt, XpmPictureFailure* failure) {
  std::string error;
  const host::Filter* filter = sharedFilter(&error);
  if (filter == nullptr) return fail(failure, FLT_ERR_OPEN, error);
  const host::Limits limits;
  for (size_t bytes = HEADER_FIRST_BYTES;; bytes *= 2) {
    host::FileVersion head;
    bool whole = false;
    host::FileFailure failed;
    if (!host::FileVersion::headOfPath(path, bytes, &head, &whole, &failed)) {
      return fail(failure, failed);
    }
    const host::XpmReader reader(*filter, head);
    if (attempt(reader, &failed)) return FLT_OK;
    // More bytes may complete a header or colour section that the first ones cut.
    const bool cut = failed.result == FLT_ERR_READ || failed.result == FLT_ERR_FORMAT ||
                     failed.result == FLT_ERR_PARAM;
    if (whole || !cut) return fail(failure, failed);
    if (bytes >= limits.inputBytes()) return fail(failure, FLT_ERR_NOMEM, limits.inputWords());
  }
}

template <typename Attempt>
int32_t readHeaderOfMemory(const void* data, size_t size, Attempt attempt,
                           XpmPictureFailure* failure) {
  std::string error;
  const host::Filter* filter = sharedFilter(&error);
  if (filter == nullptr) return fail(failure, FLT_ERR_OPEN, error);
  const host::FileVersion bytes = host::FileVersion::borrowing(data, size);
  host::FileFailure failed;
  if (!attempt(host::XpmReader(*filter, bytes), &failed)) return fail(failure, failed);
  return FLT_OK;
}

auto infoInto(XpmPictureInfo* info) {
  return [info](const host::XpmReader& reader, host::FileFailure* failed) {
    host::FileFacts facts;
    if (!reader.info(&facts, failed)) return false;
    *info = XpmPictureInfo{facts.width, facts.height, facts.bitsPerPixel};
    return true;
  };
}

auto headerInto(XpmPictureHeader* header) {
  return [header](const host::XpmReader& reader, host::FileFailure* failed) {
    host::XpmHeader read;
    if (!reader.header(&read, failed)) return false;
    *header = XpmPictureHeader{};
    header->width = read.facts.width;
    header->height = read.facts.height;
    header->depth = read.facts.bitsPerPixel;
    header->colorCount =
        static_cast<int32_t>(std::min<size_t>(read.palette.size(), XPM_PICTURE_PALETTE_MAX));
    for (int32_t i = 0; i < header->colorCount; ++i)
      header->palette[i] = colorOf(read.palette[size_t(i)]);
    return true;
  };
}

// Why the picture cannot be saved as it is; empty when it can.
std::string pictureFault(const XpmPicture* picture, int32_t* result) {
  *result = FLT_ERR_PARAM;
  // The order matters: the pointer is checked before its fields, and depth and size before the row
  // length is computed. The result code is set even when there is no fault, so only the text tells
  // whether the picture can be saved.
  if (picture == nullptr) return "no picture";
  if (!isDepth(picture->depth)) {
    *result = FLT_ERR_DEPTH;
    return "the depth " + std::to_string(picture->depth) + " is not 8, 16, 24 or 32 bits per pixel";
  }
  if (picture->width <= 0 || picture->height <= 0) {
    return "the picture has no pixels (" + std::to_string(picture->width) + " x " +
           std::to_string(picture->height) + ")";
  }
  if (picture->pixels == nullptr) return "the picture has no pixel memory";
  // A longer stride is fine, since rows may be padded: 3 pixels of 24 bits need 9 bytes, so 12
  // passes and 8 does not.
  if (picture->stride < host::rowBytesOf(picture->width, picture->depth)) {
    return "the stride is shorter than a row";
  }
  // The count matters only for palette pictures, where saveText uses it to walk the palette array.
  if (picture->depth == DEPTH_PALETTE &&
      (picture->colorCount < 1 || picture->colorCount > XPM_PICTURE_PALETTE_MAX)) {
    return "a palette of " + std::to_string(picture->colorCount) +
           " entries; an 8-bit picture has 1 to 256";
  }
  return {};
}

// The file name's last component, which names the saved C array.
std::string lastComponent(const char* path) {
  std::string name = path;
  size_t slash = name.find_last_of('/');
  // dir/a.xpm gives a.xpm, a path without a slash stays whole, and one that ends in a slash gives
  // an empty name.
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// The picture as XPM text into sink, as the filter writes it.
int32_t saveInto(const XpmPicture* picture, const std::string& fileName, host::ByteSink& sink,
                 XpmPictureFailure* failure) {
  int32_t result = FLT_OK;
  std::string fault = pictureFault(picture, &result);
  if (!fault.empty()) return fail(failure, result, fault);
  std::string error;
  const host::Filter* filter = sharedFilter(&error);
  if (filter == nullptr) return fail(failure, FLT_ERR_OPEN, error);

  host::XpmImage image{picture->width, picture->height, picture->depth, {}};
  if (picture->depth == DEPTH_PALETTE) {
    for (int32_t i = 0; i < picture->colorCount; ++i) {
      const XpmColor& entry = picture->palette[i];
      image.palette.push_back(host::Rgba{entry.red, entry.green, entry.blue, entry.alpha});
    }
  }
  auto rows = [picture](int32_t index, uint8_t* row, std::string*) {
    if (index < 0 || index >= picture->height) return false;
    swapRedBlue(picture->pixels + picture->stride * static_cast<size_t>(index), row, picture->width,
                picture->depth);
    return true;
  };
  host::FileFailure failed;
  if (!host::writeXpm(*filter, image, fileName, rows, sink, &failed)) return fail(failure, failed);
  return FLT_OK;
}

// The picture into the file at path through the host kit's output file, as the filter writes it:
// a regular file is replaced only once all of it is written, anything else (a device, a FIFO)
// written in place and kept.
int32_t saveIntoFile(const XpmPicture* picture, const char* path, XpmPictureFailure* failure) {
  host::OutputFailure failed;
  std::unique_ptr<host::OutputFile> file = host::OutputFile::open(path, {}, &failed);
  if (!file) return systemFailure(failure, FLT_ERR_OPEN, failed.error);
  const int32_t result = saveInto(picture, lastComponent(path), *file, failure);
  if (result != FLT_OK) return result;
  if (!file->commit(&failed)) return systemFailure(failure, FLT_ERR_OPEN, failed.error);
  return FLT_OK;
}

// The text of a save in a block of the C library's, handed out as the caller's buffer.
class BlockSink : public host::ByteSink {
 public:
  ~BlockSink() override { std::free(block_); }
  bool write(const uint8_t* data, size_t size) override {
    if (error_ != 0) return false;
    if (size_ + size > capacity_) {
      const size_t grown = std::max(size_ + size, 2 * capacity_);
      void* block = std::realloc(block_, grown);
      if (block == nullptr) {
        error_ = ENOMEM;
        return false;
      }
      block_ = static_cast<uint8_t*>(block);
      capacity_ = grown;
    }
    std::memcpy(block_ + size_, data, size);
    size_ += size;
    return true;
  }
  int error() const override { return error_; }
  // The block, which the caller frees; never null.
  uint8_t* release(size_t* size) {
    *size = size_;
    if (block_ == nullptr) block_ = static_cast<uint8_t*>(std::malloc(1));
    return std::exchange(block_, nullptr);
  }

 private:
  uint8_t* block_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  int error_ = 0;
};

// The cause of a direct-colour save, from the picture's pixels.
std::string directColorCauseOf(const XpmPicture& picture) {
  bool partialAlpha = false;
  host::ColorCounter counter(picture.width, picture.depth);
  for (int32_t y = 0; y < picture.height; ++y) {
    const uint8_t* row = picture.pixels + picture.stride * static_cast<size_t>(y);
    if (picture.depth == DEPTH_RGBA) {
      for (int32_t x = 0; x < picture.width && !partialAlpha; ++x) {
        const uint8_t alpha = row[4 * size_t(x) + 3];
        partialAlpha = alpha != host::ALPHA_OPAQUE && alpha != host::ALPHA_TRANSPARENT;
      }
    }
    if (partialAlpha) break;
    counter.addRow(row);
  }
  if (partialAlpha) return host::directColorCause(true, false, {});
  const host::ColorCount colors = counter.count();
  // A picture whose colours a palette holds is direct colour by its depth alone.
  if (colors.exact && colors.colors <= XPM_PICTURE_PALETTE_MAX) return {};
  return host::directColorCause(false, false, colors);
}

// Runs one call of the interface: no exception leaves it (memory that runs out is a result), and
// errno tells the system's error of a failure, 0 for any other outcome.
template <typename Call>
int32_t guarded(XpmPictureFailure* failure, Call call) {
  t_systemError = 0;
  int32_t result = FLT_OK;
  try {
    result = call();
  } catch (const std::bad_alloc&) {
    result = fail(failure, FLT_ERR_NOMEM, host::OUT_OF_MEMORY, ENOMEM);
  } catch (...) {
    result = fail(failure, FLT_ERR_FORMAT, "the call failed unexpectedly");
  }
  errno = result == FLT_OK ? 0 : t_systemError;
  return result;
}

}  // namespace

extern "C" {

int32_t xpmPictureLoadFile(const char* path, XpmPicture** picture, XpmPictureFailure* failure) {
  return guarded(failure, [&] {
    if (path == nullptr || picture == nullptr) return fail(failure, FLT_ERR_PARAM, "no path");
    *picture = nullptr;
    host::FileVersion file;
    host::FileFailure failed;
    if (!host::FileVersion::ofPath(path, host::Limits{}, &file, &failed)) {
      return fail(failure, failed);
    }
    return loadFrom(file, picture, failure);
  });
}

int32_t xpmPictureLoadMemory(const void* data, size_t size, XpmPicture** picture,
                             XpmPictureFailure* failure) {
  return guarded(failure, [&] {
    if ((data == nullptr && size > 0) || picture == nullptr) {
      return fail(failure, FLT_ERR_PARAM, "no data");
    }
    *picture = nullptr;
    const host::Limits limits;
    if (size > limits.inputBytes()) return fail(failure, FLT_ERR_NOMEM, limits.inputWords());
    return loadFrom(host::FileVersion::borrowing(data, size), picture, failure);
  });
}

int32_t xpmPictureInfoFile(const char* path, XpmPictureInfo* info, XpmPictureFailure* failure) {
  return guarded(failure, [&] {
    if (path == nullptr || info == nullptr) return fail(failure, FLT_ERR_PARAM, "no path");
    return readHeaderOf(path, infoInto(info), failure);
  });
}

int32_t xpmPictureInfoMemory(const void* data, size_t size, XpmPictureInfo* info,
                             XpmPictureFailure* failure) {
  return guarded(failure, [&] {
    if ((data == nullptr && size > 0) || info == nullptr) {
      return fail(failure, FLT_ERR_PARAM, "no data");
    }
    return readHeaderOfMemory(data, size, infoInto(info), failure);
  });
}

int32_t xpmPictureHeaderFile(const char* path, XpmPictureHeader* header,
                             XpmPictureFailure* failure) {
  return guarded(failure, [&] {
    if (path == nullptr || header == nullptr) return fail(failure, FLT_ERR_PARAM, "no path");
    return readHeaderOf(path, headerInto(header), failure);
  });
}

int32_t xpmPictureHeaderMemory(const void* data, size_t size, XpmPictureHeader* header,
                               XpmPictureFailure* failure) {
  return guarded(failure, [&] {
    if ((data == nullptr && size > 0) || header == nullptr) {
      return fail(failure, FLT_ERR_PARAM, "no data");
    }
    return readHeaderOfMemory(data, size, headerInto(header), failure);
  });
}

// Gives a picture with zeroed pixels and no row padding, or null for a bad size or depth or when
// memory runs out; no reason is reported.
XpmPicture* xpmPictureCreate(int32_t width, int32_t height, int32_t depth) {
  if (width <= 0 || height <= 0 || !isDepth(depth)) return nullptr;
  const size_t stride = host::rowBytesOf(width, depth);
  // Tests stride * height by division, since the product itself could wrap round and look small.
  if (stride > SIZE_MAX / static_cast<size_t>(height)) return nullptr;
  PictureOwner picture(static_cast<XpmPicture*>(std::calloc(1, sizeof(XpmPicture))),
                       &xpmPictureFree);
  if (!picture) return nullptr;
  picture->pixels = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(height), stride));
  // The owner frees the half-made picture, whose null pixels pointer free accepts.
  if (picture->pixels == nullptr) return nullptr;
  picture->width = width;
  picture->height = height;
  picture->depth = depth;
  picture->stride = stride;
  if (depth == DEPTH_PALETTE) {
    // Zeroed pixels all refer to entry 0, so that entry must exist. One opaque black colour also
    // meets the minimum of 1 that saving demands.
    picture->colorCount = 1;
    picture->palette[0] = XpmColor{0, 0, 0, XPM_ALPHA_OPAQUE};
  }
  return picture.release();
}

void xpmPictureFree(XpmPicture* picture) {
  if (picture == nullptr) return;
  // The pixels go first, as their pointer is inside the picture. Both blocks must come from the
  // malloc family.
  std::free(picture->pixels);
  std::free(picture);
}

int32_t xpmPictureSaveFile(const XpmPicture* picture, const char* path,
                           XpmPictureFailure* failure) {
  return guarded(failure, [&] {
    if (path == nullptr) return fail(failure, FLT_ERR_PARAM, "no path");
    // A picture that cannot be saved leaves the file alone, as it is.
    int32_t result = FLT_OK;
    const std::string fault = pictureFault(picture, &result);
    if (!fault.empty()) return fail(failure, result, fault);
    return saveIntoFile(picture, path, failure);
  });
}

int32_t xpmPictureSaveMemory(const XpmPicture* picture, const char* name, uint8_t** data,
                             size_t* size, XpmPictureFailure* failure) {
  return guarded(failure, [&] {
    if (data == nullptr || size == nullptr) return fail(failure, FLT_ERR_PARAM, "no buffer");
    *data = nullptr;
    *size = 0;
    BlockSink text;
    int32_t result =
        saveInto(picture, name != nullptr ? lastComponent(name) : DEFAULT_SAVE_NAME, text, failure);
    if (result != FLT_OK) return result;
    *data = text.release(size);
    return FLT_OK;
  });
}

void xpmMemoryFree(void* data) {
  // Frees with the same C library that allocated the saved text; null is accepted. A picture needs
  // xpmPictureFree instead, or its pixels would leak.
  std::free(data);
}

uint32_t xpmPictureVersion(void) {
  return XPMHOST_VERSION_MAJOR * 1000000u + XPMHOST_VERSION_MINOR * 1000u + XPMHOST_VERSION_PATCH;
}

size_t xpmPictureDescribeResult(int32_t result, int32_t call, char* text, size_t size) {
  std::string words;
  try {
    words = call == XPM_PICTURE_CALL_INFO   ? host::describeResult(result, host::Call::Info)
            : call == XPM_PICTURE_CALL_LOAD ? host::describeResult(result, host::Call::Load)
            : call == XPM_PICTURE_CALL_SAVE ? host::describeResult(result, host::Call::Save)
                                            : std::string();
  } catch (const std::bad_alloc&) {
    words = host::OUT_OF_MEMORY;
  }
  if (text != nullptr && size > 0) {
    const size_t length = std::min(words.size(), size - 1);
    std::memcpy(text, words.data(), length);
    text[length] = '\0';
  }
  return words.size();
}

size_t xpmPictureDirectColorWarning(const XpmPicture* picture, char* words, size_t size) {
  std::string text;
  int32_t result = FLT_OK;
  try {
    if (pictureFault(picture, &result).empty() && picture->depth != DEPTH_PALETTE) {
      text = host::directColorWarning(directColorCauseOf(*picture), picture->depth);
    }
  } catch (const std::bad_alloc&) {
    text.clear();
  }
  if (words != nullptr && size > 0) {
    const size_t length = std::min(text.size(), size - 1);
    std::memcpy(words, text.data(), length);
    words[length] = '\0';
  }
  return text.size();
}

}  // extern "C"
