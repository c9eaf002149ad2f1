#include "host/host.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "host/standin_kernel.h"
#include "kernel/kernel.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#ifndef XPMFILTER_DEFAULT_PATH
#define XPMFILTER_DEFAULT_PATH "xpmfilter.so"
#endif

namespace host {

namespace {

constexpr char16_t ESCAPED_BYTE_BASE = 0xDC00;  // U+DC80..U+DCFF stand for bytes 0x80..0xFF

// The length of the valid UTF-8 sequence at the start of text, or 0 when there is none.
size_t utf8SequenceLength(std::string_view text, uint32_t* codePoint) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) {
    *codePoint = lead;
    return 1;
  }
  size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                  : lead >= 0xE0 && lead <= 0xEF ? 3
                  : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                 : 0;
  if (length == 0 || text.size() < length) return 0;
  uint32_t c = lead & (0x7Fu >> length);
  for (size_t k = 1; k < length; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return 0;
    c = c << 6 | (byte(k) & 0x3Fu);
  }
  // Overlong forms, surrogates and values beyond U+10FFFF are not valid UTF-8.
  constexpr uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < smallest[length] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return 0;
  *codePoint = c;
  return length;
}

}  // namespace

std::u16string toFileName(std::string_view name) {
  std::u16string out;
  for (size_t i = 0; i < name.size();) {
    uint32_t c = 0;
    size_t length = utf8SequenceLength(name.substr(i), &c);
    if (length == 0) {
      out += static_cast<char16_t>(ESCAPED_BYTE_BASE + static_cast<unsigned char>(name[i]));
      ++i;
      continue;
    }
    i += length;
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

Image Image::create(int32_t width, int32_t height, int32_t bitsPerPixel) {
  Image image;
  image.width = width;
  image.height = height;
  image.bitsPerPixel = bitsPerPixel;
  image.pixels.assign(image.rowBytes() * static_cast<size_t>(std::max(height, 0)), 0);
  return image;
}

size_t Image::rowBytes() const {
  if (width <= 0 || bitsPerPixel <= 0) return 0;
  return static_cast<size_t>(width) * static_cast<size_t>((bitsPerPixel + 7) / 8);
}

void Image::setColor(int32_t index, uint8_t red, uint8_t green, uint8_t blue) {
  uint8_t* entry = palette.data() + static_cast<size_t>(index) * PALETTE_ENTRY_BYTES;
  entry[0] = blue;
  entry[1] = green;
  entry[2] = red;
  entry[3] = 0;
}

namespace {

// A host-owned bitmap record with room beyond the fields the filter knows.
struct BitmapRecord {
  FltBitmap bitmap{};
  uint8_t hostTail[64]{};
};

struct LoadSession {
  FltBitmap* bitmap;
  const LoadOptions* options;
  LoadResult* result;
  void* userData;
};

int32_t onLoadRow(void* userContext, FltBitmap* bitmap, uint8_t* row, uint32_t flags,
                  int32_t rowIndex, int32_t rowCount, void* userData) {
  auto* session = static_cast<LoadSession*>(userContext);
  LoadResult& result = *session->result;
  if (bitmap != session->bitmap || userData != session->userData || row == nullptr) {
    ++result.protocolErrors;
  }
  Image& image = result.image;
  size_t bytes = image.rowBytes();
  RowCall call{flags, rowIndex, rowCount, {}};
  if (session->options->rowSink) {
    result.calls.push_back(std::move(call));
    return session->options->rowSink(*bitmap, rowIndex, row);
  }
  if (session->options->copyRows && row != nullptr && bytes > 0) {
    call.bytes.assign(row, row + bytes);
  }
  if (rowIndex >= 0 && rowIndex < image.height && row != nullptr && bytes > 0) {
    std::memcpy(image.row(rowIndex), row, bytes);
  }
  result.calls.push_back(std::move(call));
  return session->options->rowResult ? session->options->rowResult(rowIndex) : FLT_CALLBACK_GO_ON;
}

struct SaveSession {
  const Image* image;
  FltBitmap* bitmap;
  const SaveOptions* options;
  SaveResult* result;
  std::vector<uint8_t> rowBuffer;
  uint32_t saveParam = 0;
  bool ended = false;
  void* userData;
  void* userData2;
  const std::u16string* file = nullptr;
  uint8_t* givenRowBuffer = nullptr;
};

// Size of the session's file when it is an in-memory one, else 0.
size_t fileBytesOf(const SaveSession& session) {
  const uint8_t* data = nullptr;
  size_t size = 0;
  if (standinGetMemoryFile(session.file->c_str(), &data, &size) == 0) return 0;
  return size;
}

SaveSession* sessionOf(void* userData) {
  return static_cast<SaveSession*>(userData);
}

int32_t onSaveStart(FltBitmap* bitmap, void** saveContext, int32_t bitsPerPixel,
                    uint32_t* saveParam, uint8_t** rowBuffer, int32_t one, void* userData,
                    void* userData2, void** saveExtra) {
  SaveSession* session = sessionOf(userData);
  SaveResult& result = *session->result;
  ++result.startCalls;
  if (bitmap != session->bitmap || bitsPerPixel != session->image->bitsPerPixel || one != 1 ||
      userData2 != session->userData2 || rowBuffer == nullptr || *rowBuffer != nullptr ||
      saveParam == nullptr || *saveParam != session->options->saveParam) {
    ++result.protocolErrors;
  }
  session->rowBuffer.assign(std::max<size_t>(session->image->rowBytes(), 1), 0);
  *saveContext = session;
  *saveExtra = &session->rowBuffer;
  *rowBuffer = session->options->nullRowBuffer ? nullptr : session->rowBuffer.data();
  session->givenRowBuffer = *rowBuffer;
  int32_t answer = 1;
  if (session->options->startResult) answer = session->options->startResult(bitmap, saveParam);
  session->saveParam = *saveParam;
  return answer;
}

int32_t onSaveRow(FltBitmap* bitmap, void* saveContext, uint8_t* rowBuffer, int32_t rowIndex,
                  int32_t one, uint32_t saveParam, void* userData, void* userData2,
                  void* saveExtra) {
  SaveSession* session = sessionOf(userData);
  SaveResult& result = *session->result;
  if (bitmap != session->bitmap || saveContext != session || rowBuffer != session->givenRowBuffer ||
      one != 1 || saveParam != session->saveParam || userData2 != session->userData2 ||
      saveExtra != &session->rowBuffer) {
    ++result.protocolErrors;
  }
  if (session->ended) result.endAfterRows = false;
  result.rowIndices.push_back(rowIndex);
  result.fileBytesAtRow.push_back(fileBytesOf(*session));
  const Image& image = *session->image;
  if (session->options->rowSource) {
    if (!session->options->rowSource(rowIndex, session->rowBuffer.data())) return 0;
  } else if (rowIndex >= 0 && rowIndex < image.height && image.rowBytes() > 0) {
    std::memcpy(session->rowBuffer.data(), image.row(rowIndex), image.rowBytes());
  }
  return session->options->rowResult ? session->options->rowResult(rowIndex) : FLT_CALLBACK_GO_ON;
}

int32_t onSaveEnd(FltBitmap* bitmap, void** saveContext, uint32_t* saveParam, uint8_t** rowBuffer,
                  void** saveExtra) {
  auto* session = static_cast<SaveSession*>(*saveContext);
  SaveResult& result = *session->result;
  ++result.endCalls;
  session->ended = true;
  if (bitmap != session->bitmap || saveParam == nullptr || *saveParam != session->saveParam ||
      rowBuffer == nullptr || *rowBuffer != session->givenRowBuffer ||
      *saveExtra != &session->rowBuffer) {
    ++result.protocolErrors;
  }
  result.fileBytesAtEnd = fileBytesOf(*session);
  StandinStats now{};
  standinGetStats(&now);
  result.liveBlocksAtEnd = now.liveBlocks;
  result.openHandlesAtEnd = now.openHandles;
  if (session->options->endAction) session->options->endAction();
  return 1;
}

}  // namespace

std::unique_ptr<Filter> Filter::open(const std::string& path, std::string* error) {
  std::unique_ptr<Filter> filter(new Filter);
#if defined(_WIN32)
  HMODULE module = LoadLibraryA(path.c_str());
  if (module == nullptr) {
    if (error) *error = "cannot load " + path + " (error " + std::to_string(GetLastError()) + ")";
    return nullptr;
  }
  filter->library_ = module;
  auto find = [module](const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(module, name));
  };
#else
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    if (error) *error = dlerror();
    return nullptr;
  }
  filter->library_ = library;
  auto find = [library](const char* name) { return dlsym(library, name); };
#endif
  filter->fltInfo = reinterpret_cast<InfoEntry>(find("fltInfo"));
  filter->fltLoad = reinterpret_cast<LoadEntry>(find("fltLoad"));
  filter->fltSave = reinterpret_cast<SaveEntry>(find("fltSave"));
  if (!filter->fltInfo || !filter->fltLoad || !filter->fltSave) {
    if (error) *error = path + " does not export fltInfo, fltLoad and fltSave";
    return nullptr;
  }
  return filter;
}

std::unique_ptr<Filter> Filter::openDefault(std::string* error) {
  const char* path = std::getenv("XPMFILTER");
  return open(path != nullptr && *path != 0 ? path : XPMFILTER_DEFAULT_PATH, error);
}

Filter::~Filter() {
  if (library_ == nullptr) return;
#if defined(_WIN32)
  FreeLibrary(static_cast<HMODULE>(library_));
#else
  dlclose(library_);
#endif
}

int32_t Filter::info(const std::u16string& file, FltImageInfo* info) const {
  int64_t handle = kernelOpen(file.c_str(), KERNEL_MODE_READ, KERNEL_PERMISSION);
  if (handle == KERNEL_INVALID_HANDLE) return FLT_ERR_OPEN;
  FltInfoRequest request{};
  request.fileHandle = handle;
  request.imageInfo = info;
  int32_t result = fltInfo(&request);
  kernelClose(handle);
  return result;
}

LoadResult Filter::load(const std::u16string& file, const LoadOptions& options) const {
  LoadResult result;
  auto info = std::make_unique<FltImageInfo>();
  result.infoResult = this->info(file, info.get());
  int32_t width = options.width, height = options.height, bits = options.bitsPerPixel;
  if (width == 0 && bits == 0 && result.infoResult == FLT_OK) {
    width = info->width;
    height = info->height;
    bits = info->bitsPerPixel;
  }
  constexpr int32_t kMaxTestPixels = 1 << 28;  // the stand-in host's own bound on a bitmap
  // A streaming host holds no bitmap, so the bound is the sink's to apply.
  bool tooLarge = !options.rowSink && int64_t{width} * height > kMaxTestPixels;
  if (width < 0 || height < 0 || tooLarge) width = height = 0;
  if (options.rowSink) {
    result.image.width = width;  // the rows go to the sink; the image keeps none
    result.image.height = height;
    result.image.bitsPerPixel = bits == 0 ? 8 : bits;
  } else {
    result.image = Image::create(width, height, bits == 0 ? 8 : bits);
  }

  BitmapRecord record;
  FltBitmap& bitmap = record.bitmap;
  bitmap.width = width;
  bitmap.height = height;
  bitmap.bitsPerPixel = result.image.bitsPerPixel;
  bitmap.palette = result.image.palette.data();
  bitmap.rowOrder = FLT_ROW_ORDER_TOP_DOWN;

  StandinStats before{};
  standinGetStats(&before);
  LoadSession session{&bitmap, &options, &result, &result.calls};
  FltLoadRequest request{};
  std::u16string name = file;
  request.fileName = name.c_str();
  request.bitmap = &bitmap;
  request.loadRowCallback = onLoadRow;
  request.userData = session.userData;
  request.userContext = &session;
  result.result = fltLoad(&request);

  StandinStats after{};
  standinGetStats(&after);
  result.paletteAttached = after.setPalettes > before.setPalettes;
  result.paletteCleared = bitmap.palette == nullptr;
  result.image.colorCount = bitmap.colorCount;
  return result;
}

SaveResult Filter::save(const Image& image, const std::u16string& file,
                        const SaveOptions& options) const {
  SaveResult result;
  BitmapRecord record;
  FltBitmap& bitmap = record.bitmap;
  bitmap.width = image.width;
  bitmap.height = image.height;
  bitmap.bitsPerPixel = image.bitsPerPixel;
  bitmap.colorCount = image.colorCount;
  auto palette = image.palette;
  bitmap.palette = palette.data();
  bitmap.rowOrder = image.rowOrder;

  SaveSession session{&image, &bitmap, &options, &result, {}, 0, false, nullptr, nullptr};
  session.userData = &session;
  session.userData2 = &result;
  FltSaveRequest request{};
  std::u16string name = file;
  session.file = &name;
  request.fileName = name.c_str();
  request.bitmap = &bitmap;
  request.saveParam = options.saveParam;
  request.userData = session.userData;
  request.userData2 = session.userData2;
  request.saveStartCallback = onSaveStart;
  request.saveRowCallback = onSaveRow;
  request.saveEndCallback = onSaveEnd;
  result.result = fltSave(&request);
  result.saveParamAfter = request.saveParam;
  return result;
}

}  // namespace host
