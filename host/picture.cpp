// The pictures of xpmfilter/picture.h. Every call works on its own in-memory file of the
// stand-in kernel: a load copies the bytes there once, so that fltInfo, fltLoad and the search
// for None entries all see the same version; a save writes there, marks the None entries and
// only then hands the text out.
#include "xpmfilter/picture.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

#include "host/diagnose.h"
#include "host/host.h"
#include "host/none_entries.h"
#include "host/standin_kernel.h"

namespace {

constexpr int32_t DEPTH_PALETTE = 8;
constexpr int32_t DEPTH_565 = 16;
constexpr int32_t DEPTH_RGB = 24;
constexpr int32_t DEPTH_RGBA = 32;
constexpr size_t READ_CHUNK = size_t{64} << 10;
constexpr char DEFAULT_SAVE_NAME[] = "image";

using Stage = host::Call;
using host::describeResult;

int32_t fail(XpmPictureFailure* failure, int32_t result, const std::string& reason) {
  if (failure != nullptr) {
    failure->result = result;
    size_t length = std::min(reason.size(), size_t{XPM_PICTURE_REASON_BYTES - 1});
    std::memcpy(failure->reason, reason.data(), length);
    failure->reason[length] = '\0';
  }
  return result;
}

int32_t systemFailure(XpmPictureFailure* failure, int32_t result, int error) {
  char text[XPM_PICTURE_REASON_BYTES];
  return fail(failure, result, ::strerror_r(error, text, sizeof text));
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
#if !defined(_WIN32)
  Dl_info self{};
  if (dladdr(reinterpret_cast<void*>(&xpmPictureLoadFile), &self) != 0 &&
      self.dli_fname != nullptr) {
    std::string directory = self.dli_fname;
    directory.erase(directory.find_last_of('/') + 1);
    for (const std::string& candidate :
         {directory + XPMFILTER_PLUGIN_SUBDIR "/" XPMFILTER_FILE_NAME,
          directory + XPMFILTER_FILE_NAME}) {
      if (isFile(candidate)) return candidate;
    }
  }
#endif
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
    result.filter = host::Filter::open(filterPath(), &result.error);
    if (!result.filter) result.error = "cannot load the filter: " + result.error;
    return result;
  }();
  *error = loaded.error;
  return loaded.filter.get();
}

// A name for one call's in-memory file, unique in the process; what follows the last '/' is the
// file name the filter sees (it names the saved C array).
std::u16string callFileName(const std::string& fileName) {
  static std::atomic<uint64_t> calls{0};
  return host::toFileName("\x01xpmhost picture " + std::to_string(calls.fetch_add(1)) + "/" +
                          fileName);
}

// One call's in-memory file, removed when the call ends.
class CallFile {
 public:
  explicit CallFile(const std::string& fileName) : name_(callFileName(fileName)) {}
  ~CallFile() { standinRemoveMemoryFile(name_.c_str()); }
  CallFile(const CallFile&) = delete;
  CallFile& operator=(const CallFile&) = delete;

  void put(const void* data, size_t size) { standinPutMemoryFile(name_.c_str(), data, size); }
  std::vector<uint8_t> bytes() const {
    const uint8_t* data = nullptr;
    size_t size = 0;
    if (standinGetMemoryFile(name_.c_str(), &data, &size) == 0) return {};
    return std::vector<uint8_t>(data, data + size);
  }
  const std::u16string& name() const { return name_; }

 private:
  std::u16string name_;
};

// All bytes of a file of the file system; errno tells why when false.
bool readWholeFile(const char* path, std::vector<uint8_t>* bytes) {
  std::FILE* stream = std::fopen(path, "rb");
  if (stream == nullptr) return false;
  size_t got = 0;
  do {
    bytes->resize(bytes->size() + READ_CHUNK);
    got = std::fread(bytes->data() + bytes->size() - READ_CHUNK, 1, READ_CHUNK, stream);
    bytes->resize(bytes->size() - READ_CHUNK + got);
  } while (got == READ_CHUNK);
  int error = std::ferror(stream) != 0 ? (errno != 0 ? errno : EIO) : 0;
  std::fclose(stream);
  errno = error;
  return error == 0;
}

struct FreeDeleter {
  void operator()(void* block) const { std::free(block); }
};
using PictureOwner = std::unique_ptr<XpmPicture, decltype(&xpmPictureFree)>;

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
  for (size_t i = 0; i < bytes; i += step) {
    out[i] = in[i + 2];
    out[i + 1] = in[i + 1];
    out[i + 2] = in[i];
    if (step == 4) out[i + 3] = in[i + 3];
  }
}

// The rows as they arrive, into pixel memory that grows with them (never from the header's
// claims alone: the file may hold far fewer rows than it announces).
class RowKeeper {
 public:
  RowKeeper(int32_t width, int32_t height, int32_t depth)
      : width_(width), height_(height), depth_(depth), stride_(host::rowBytesOf(width, depth)) {}

  int32_t keep(int32_t index, const uint8_t* row) {
    if (index != rows_ || index >= height_) return host::ROWS_REFUSED;
    const size_t end = stride_ * (static_cast<size_t>(index) + 1);
    if (end > capacity_) {
      size_t whole = stride_ * static_cast<size_t>(height_);
      size_t grown = std::min(std::max(end, 2 * capacity_), whole);
      void* block = std::realloc(pixels_.get(), grown);
      if (block == nullptr) return host::ROWS_REFUSED;
      pixels_.release();
      pixels_.reset(static_cast<uint8_t*>(block));
      capacity_ = grown;
    }
    swapRedBlue(row, pixels_.get() + stride_ * static_cast<size_t>(index), width_, depth_);
    ++rows_;
    return FLT_CALLBACK_GO_ON;
  }
  int32_t rows() const { return rows_; }
  size_t stride() const { return stride_; }
  uint8_t* release() { return pixels_.release(); }

 private:
  int32_t width_;
  int32_t height_;
  int32_t depth_;
  size_t stride_;
  std::unique_ptr<uint8_t, FreeDeleter> pixels_;
  size_t capacity_ = 0;
  int32_t rows_ = 0;
};

// Why the filter refused the call's bytes, in the module's own words.
std::string refusalWords(const CallFile& file, host::Refusal refusal, int32_t result, Stage stage) {
  std::vector<uint8_t> bytes = file.bytes();
  host::Diagnosis diagnosis = host::diagnose(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), refusal);
  return diagnosis.words.empty() ? describeResult(result, stage) : diagnosis.words;
}

int32_t infoOf(const host::Filter& filter, const CallFile& file, XpmPictureInfo* info,
               XpmPictureFailure* failure) {
  auto record = std::make_unique<FltImageInfo>();
  int32_t result = filter.info(file.name(), record.get());
  if (result != FLT_OK) {
    return fail(failure, result, refusalWords(file, host::Refusal::Info, result, Stage::Info));
  }
  *info = XpmPictureInfo{record->width, record->height, record->bitsPerPixel};
  return FLT_OK;
}

// The palette the filter attached, with alpha 0 at the entries that say None.
void takePalette(const host::LoadResult& loaded, const CallFile& file, XpmPicture* picture) {
  picture->colorCount = std::clamp(loaded.image.colorCount, 0, XPM_PICTURE_PALETTE_MAX);
  std::vector<bool> none = host::noneEntries(file.name());
  for (int32_t i = 0; i < picture->colorCount; ++i) {
    const uint8_t* entry = loaded.image.palette.data() + size_t(i) * FLT_PALETTE_ENTRY_BYTES;
    bool transparent = size_t(i) < none.size() && none[size_t(i)];
    picture->palette[i] = XpmColor{entry[2], entry[1], entry[0],
                                   transparent ? XPM_ALPHA_TRANSPARENT : XPM_ALPHA_OPAQUE};
  }
}

int32_t loadFrom(const CallFile& file, XpmPicture** picture, XpmPictureFailure* failure) {
  std::string error;
  const host::Filter* filter = sharedFilter(&error);
  if (filter == nullptr) return fail(failure, FLT_ERR_OPEN, error);
  XpmPictureInfo info{};
  int32_t result = infoOf(*filter, file, &info, failure);
  if (result != FLT_OK) return result;
  if (info.width <= 0 || info.height <= 0) {
    return fail(failure, FLT_NO_ROWS,
                "the image has no pixels (" + std::to_string(info.width) + " x " +
                    std::to_string(info.height) + ")");
  }

  RowKeeper rows(info.width, info.height, info.depth);
  host::LoadOptions options =
      host::streamingLoad(info.width, info.height, info.depth,
                          [&rows](const FltBitmap&, int32_t index, const uint8_t* row) {
                            return rows.keep(index, row);
                          });
  // The in-memory file is this call's own copy: fltLoad sees the bytes fltInfo saw.
  host::LoadResult loaded =
      filter->loadRows(file.name(), options, host::rowBytesOf(info.width, info.depth));
  if (loaded.result == host::ROWS_REFUSED) return fail(failure, FLT_ERR_NOMEM, "out of memory");
  if (loaded.result != FLT_OK) {
    return fail(failure, loaded.result,
                refusalWords(file, host::Refusal::Load, loaded.result, Stage::Load));
  }
  if (rows.rows() != info.height) {
    return fail(failure, FLT_ERR_READ, "the filter delivered fewer rows than the image has");
  }

  PictureOwner made(static_cast<XpmPicture*>(std::calloc(1, sizeof(XpmPicture))), &xpmPictureFree);
  if (!made) return fail(failure, FLT_ERR_NOMEM, "out of memory");
  made->width = info.width;
  made->height = info.height;
  made->depth = info.depth;
  made->stride = rows.stride();
  made->pixels = rows.release();
  if (info.depth == DEPTH_PALETTE) takePalette(loaded, file, made.get());
  *picture = made.release();
  return FLT_OK;
}

// Why the picture cannot be saved as it is; empty when it can.
std::string pictureFault(const XpmPicture* picture, int32_t* result) {
  *result = FLT_ERR_PARAM;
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
  if (picture->stride < host::rowBytesOf(picture->width, picture->depth)) {
    return "the stride is shorter than a row";
  }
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
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// The picture as XPM text in out: the filter writes it, then the transparent entries are marked
// None.
int32_t saveText(const XpmPicture* picture, const std::string& fileName, std::vector<uint8_t>* out,
                 XpmPictureFailure* failure) {
  int32_t result = FLT_OK;
  std::string fault = pictureFault(picture, &result);
  if (!fault.empty()) return fail(failure, result, fault);
  std::string error;
  const host::Filter* filter = sharedFilter(&error);
  if (filter == nullptr) return fail(failure, FLT_ERR_OPEN, error);

  host::Image image;
  image.width = picture->width;
  image.height = picture->height;
  image.bitsPerPixel = picture->depth;
  image.rowOrder = FLT_ROW_ORDER_TOP_DOWN;
  std::vector<bool> transparent;
  if (picture->depth == DEPTH_PALETTE) {
    image.colorCount = picture->colorCount;
    for (int32_t i = 0; i < picture->colorCount; ++i) {
      const XpmColor& entry = picture->palette[i];
      image.setColor(i, entry.red, entry.green, entry.blue);
      transparent.push_back(entry.alpha == XPM_ALPHA_TRANSPARENT);
    }
  }
  host::SaveOptions options;
  options.rowSource = [picture](int32_t index, uint8_t* row) {
    if (index < 0 || index >= picture->height) return false;
    swapRedBlue(picture->pixels + picture->stride * static_cast<size_t>(index), row, picture->width,
                picture->depth);
    return true;
  };
  CallFile file(fileName);
  file.put(nullptr, 0);
  host::SaveResult saved = filter->save(image, file.name(), options);
  if (saved.result != FLT_OK) {
    return fail(failure, saved.result, describeResult(saved.result, Stage::Save));
  }
  *out = file.bytes();
  bool anyTransparent =
      std::find(transparent.begin(), transparent.end(), true) != transparent.end();
  if (anyTransparent && !host::markNoneEntries(out, transparent)) {
    return fail(failure, FLT_ERR_FORMAT, host::OTHER_SECTION_LAYOUT);
  }
  return FLT_OK;
}

int32_t writeWholeFile(const char* path, const std::vector<uint8_t>& bytes,
                       XpmPictureFailure* failure) {
  std::FILE* stream = std::fopen(path, "wb");
  if (stream == nullptr) return systemFailure(failure, FLT_ERR_OPEN, errno);
  bool written = std::fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size();
  int error = written ? 0 : errno;
  if (std::fclose(stream) != 0 && written) {
    written = false;
    error = errno;
  }
  if (written) return FLT_OK;
  std::remove(path);
  return systemFailure(failure, FLT_ERR_OPEN, error != 0 ? error : EIO);
}

// Runs one call of the interface: no exception leaves it (memory that runs out is a result).
template <typename Call>
int32_t guarded(XpmPictureFailure* failure, Call call) {
  try {
    return call();
  } catch (const std::bad_alloc&) {
    return fail(failure, FLT_ERR_NOMEM, "out of memory");
  } catch (...) {
    return fail(failure, FLT_ERR_FORMAT, "the call failed unexpectedly");
  }
}

}  // namespace

extern "C" {

int32_t xpmPictureLoadFile(const char* path, XpmPicture** picture, XpmPictureFailure* failure) {
  if (path == nullptr || picture == nullptr) return fail(failure, FLT_ERR_PARAM, "no path");
  *picture = nullptr;
  return guarded(failure, [&] {
    CallFile file(lastComponent(path));
    {
      std::vector<uint8_t> bytes;
      if (!readWholeFile(path, &bytes)) return systemFailure(failure, FLT_ERR_OPEN, errno);
      file.put(bytes.data(), bytes.size());
    }
    return loadFrom(file, picture, failure);
  });
}

int32_t xpmPictureLoadMemory(const void* data, size_t size, XpmPicture** picture,
                             XpmPictureFailure* failure) {
  if ((data == nullptr && size > 0) || picture == nullptr) {
    return fail(failure, FLT_ERR_PARAM, "no data");
  }
  *picture = nullptr;
  return guarded(failure, [&] {
    CallFile file(DEFAULT_SAVE_NAME);
    file.put(data, size);
    return loadFrom(file, picture, failure);
  });
}

int32_t xpmPictureInfoFile(const char* path, XpmPictureInfo* info, XpmPictureFailure* failure) {
  if (path == nullptr || info == nullptr) return fail(failure, FLT_ERR_PARAM, "no path");
  return guarded(failure, [&] {
    std::string error;
    const host::Filter* filter = sharedFilter(&error);
    if (filter == nullptr) return fail(failure, FLT_ERR_OPEN, error);
    CallFile file(lastComponent(path));
    std::vector<uint8_t> bytes;
    if (!readWholeFile(path, &bytes)) return systemFailure(failure, FLT_ERR_OPEN, errno);
    file.put(bytes.data(), bytes.size());
    return infoOf(*filter, file, info, failure);
  });
}

int32_t xpmPictureInfoMemory(const void* data, size_t size, XpmPictureInfo* info,
                             XpmPictureFailure* failure) {
  if ((data == nullptr && size > 0) || info == nullptr) {
    return fail(failure, FLT_ERR_PARAM, "no data");
  }
  return guarded(failure, [&] {
    std::string error;
    const host::Filter* filter = sharedFilter(&error);
    if (filter == nullptr) return fail(failure, FLT_ERR_OPEN, error);
    CallFile file(DEFAULT_SAVE_NAME);
    file.put(data, size);
    return infoOf(*filter, file, info, failure);
  });
}

XpmPicture* xpmPictureCreate(int32_t width, int32_t height, int32_t depth) {
  if (width <= 0 || height <= 0 || !isDepth(depth)) return nullptr;
  const size_t stride = host::rowBytesOf(width, depth);
  if (stride > SIZE_MAX / static_cast<size_t>(height)) return nullptr;
  PictureOwner picture(static_cast<XpmPicture*>(std::calloc(1, sizeof(XpmPicture))),
                       &xpmPictureFree);
  if (!picture) return nullptr;
  picture->pixels = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(height), stride));
  if (picture->pixels == nullptr) return nullptr;
  picture->width = width;
  picture->height = height;
  picture->depth = depth;
  picture->stride = stride;
  if (depth == DEPTH_PALETTE) {
    picture->colorCount = 1;
    picture->palette[0] = XpmColor{0, 0, 0, XPM_ALPHA_OPAQUE};
  }
  return picture.release();
}

void xpmPictureFree(XpmPicture* picture) {
  if (picture == nullptr) return;
  std::free(picture->pixels);
  std::free(picture);
}

int32_t xpmPictureSaveFile(const XpmPicture* picture, const char* path,
                           XpmPictureFailure* failure) {
  if (path == nullptr) return fail(failure, FLT_ERR_PARAM, "no path");
  return guarded(failure, [&] {
    std::vector<uint8_t> text;
    int32_t result = saveText(picture, lastComponent(path), &text, failure);
    if (result != FLT_OK) return result;
    return writeWholeFile(path, text, failure);
  });
}

int32_t xpmPictureSaveMemory(const XpmPicture* picture, const char* name, uint8_t** data,
                             size_t* size, XpmPictureFailure* failure) {
  if (data == nullptr || size == nullptr) return fail(failure, FLT_ERR_PARAM, "no buffer");
  *data = nullptr;
  *size = 0;
  return guarded(failure, [&] {
    std::vector<uint8_t> text;
    int32_t result = saveText(picture, name != nullptr ? lastComponent(name) : DEFAULT_SAVE_NAME,
                              &text, failure);
    if (result != FLT_OK) return result;
    auto* block = static_cast<uint8_t*>(std::malloc(std::max<size_t>(text.size(), 1)));
    if (block == nullptr) return fail(failure, FLT_ERR_NOMEM, "out of memory");
    std::memcpy(block, text.data(), text.size());
    *data = block;
    *size = text.size();
    return FLT_OK;
  });
}

void xpmMemoryFree(void* data) {
  std::free(data);
}

}  // extern "C"
