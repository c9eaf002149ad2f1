#include "host/host.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/file_version.h"
#include "host/kernel_file.h"
#include "host/standin_kernel.h"
#include "xpmfilter/kernel.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#ifndef XPMFILTER_FILE_NAME
#define XPMFILTER_FILE_NAME "xpmfilter.so"
#endif
#ifndef XPMFILTER_PLUGIN_SUBDIR
#define XPMFILTER_PLUGIN_SUBDIR "xpmfilter"
#endif

namespace host {

StandinStats kernelStats() {
  StandinStats now{};
  standinGetStats(&now);
  return now;
}

Image Image::create(int32_t width, int32_t height, int32_t bitsPerPixel) {
  Image image;
  image.width = width;
  image.height = height;
  image.bitsPerPixel = bitsPerPixel;
  image.pixels.assign(image.rowBytes() * static_cast<size_t>(std::max(height, 0)), 0);
  return image;
}

size_t rowBytesOf(int32_t width, int32_t bitsPerPixel) {
  if (width <= 0 || bitsPerPixel <= 0) return 0;
  return static_cast<size_t>(width) * static_cast<size_t>((bitsPerPixel + 7) / 8);
}

size_t Image::rowBytes() const {
  return rowBytesOf(width, bitsPerPixel);
}

Rgb Image::color(int32_t index) const {
  const uint8_t* entry = palette.data() + static_cast<size_t>(index) * PALETTE_ENTRY_BYTES;
  return {entry[2], entry[1], entry[0]};
}

void Image::setColor(int32_t index, uint8_t red, uint8_t green, uint8_t blue) {
  uint8_t* entry = palette.data() + static_cast<size_t>(index) * PALETTE_ENTRY_BYTES;
  entry[0] = blue;
  entry[1] = green;
  entry[2] = red;
  entry[3] = 0;
}

namespace {

// What the host's records hold where the filter must neither read nor write.
constexpr uint8_t HOST_BYTES = 0xA5;

constexpr size_t READ_CHUNK = size_t{64} << 10;
// kernelSeek's origin for offsets from the current position: offset 0 tells the position.
constexpr int32_t SEEK_FROM_CURRENT = 1;

struct LoadSession {
  const LoadOptions* options;
  LoadResult* result;
  void* userData;
  size_t deliveredRowBytes;
  int32_t pictureHeight;
  std::vector<uint8_t> padded;  // a delivered row widened to the image's row for the sink
};

// Puts a delivered row into the picture, which grows as rows arrive.
void keepRow(Image& image, int32_t pictureHeight, int32_t rowIndex, const uint8_t* row,
             size_t delivered) {
  const size_t rowBytes = image.rowBytes();
  const size_t end = rowBytes * (static_cast<size_t>(rowIndex) + 1);
  if (image.pixels.size() < end) {
    if (image.pixels.capacity() < end) {
      size_t whole = rowBytes * static_cast<size_t>(pictureHeight);
      image.pixels.reserve(std::min(std::max(end, 2 * image.pixels.capacity()), whole));
    }
    image.pixels.resize(end, 0);
  }
  if (rowBytes > 0) std::memcpy(image.row(rowIndex), row, std::min(rowBytes, delivered));
}

int32_t onLoadRow(void* userContext, FltBitmap* bitmap, uint8_t* row, uint32_t flags,
                  int32_t rowIndex, int32_t rowCount, void* userData) {
  auto* session = static_cast<LoadSession*>(userContext);
  LoadResult& result = *session->result;
  const LoadOptions& options = *session->options;
  if (options.observer) options.observer->loadRow(bitmap, row, flags, rowIndex, rowCount, userData);
  const size_t delivered = row != nullptr ? session->deliveredRowBytes : 0;
  if (options.recordCalls) {
    RowCall call{flags, rowIndex, rowCount, {}};
    if (options.copyRows && delivered > 0) call.bytes.assign(row, row + delivered);
    result.calls.push_back(std::move(call));
  }
  Image& image = result.image;
  const bool inPicture = row != nullptr && rowIndex >= 0 && rowIndex < session->pictureHeight;
  if (inPicture) image.height = std::max(image.height, rowIndex + 1);
  if (options.rowSink) {
    // The sink reads a whole row of the image: a shorter delivered row is passed padded.
    const uint8_t* whole = row;
    if (row != nullptr && delivered < image.rowBytes()) {
      // The tail past the delivered bytes stays zero: both sizes are fixed for the load.
      if (session->padded.size() != image.rowBytes()) session->padded.assign(image.rowBytes(), 0);
      std::memcpy(session->padded.data(), row, delivered);
      whole = session->padded.data();
    }
    return options.rowSink(*bitmap, rowIndex, whole);
  }
  if (inPicture) keepRow(image, session->pictureHeight, rowIndex, row, delivered);
  return options.rowResult ? options.rowResult(rowIndex) : FLT_CALLBACK_GO_ON;
}

#if defined(_WIN32)
std::FILE* openForReading(const std::u16string& file) {
  return _wfopen(reinterpret_cast<const wchar_t*>(file.c_str()), L"rb");
}
#else
std::FILE* openForReading(const std::u16string& file) {
  return std::fopen(systemName(file).c_str(), "rb");
}
#endif

// The size a stream's file has now, or 0 when it cannot tell (a pipe).
size_t sizeNow(std::FILE* stream) {
  if (std::fseek(stream, 0, SEEK_END) != 0) return 0;
  long size = std::ftell(stream);
  std::rewind(stream);
  return size > 0 ? static_cast<size_t>(size) : 0;
}

// Reads a stream to its end, once, into the buffer grow(capacity) gives (null: no memory),
// which is asked to grow only when the file has more than it said; size gets the bytes read.
template <class Grow>
bool readAll(std::FILE* stream, Grow grow, size_t* size) {
  // One byte more than the file has, so that its end shows without growing the buffer.
  size_t capacity = sizeNow(stream) + 1;
  uint8_t* bytes = grow(capacity);
  *size = 0;
  while (bytes != nullptr) {
    size_t got = std::fread(bytes + *size, 1, capacity - *size, stream);
    *size += got;
    if (got == 0 || *size < capacity) break;
    capacity = std::max(2 * capacity, READ_CHUNK);
    bytes = grow(capacity);
  }
  return bytes != nullptr && std::ferror(stream) == 0;
}

struct SaveSession {
  const Image* image;
  const SaveOptions* options;
  SaveResult* result;
  std::vector<uint8_t> rowBuffer;
};

SaveSession* sessionOf(void* userData) {
  return static_cast<SaveSession*>(userData);
}

int32_t onSaveStart(FltBitmap* bitmap, void** saveContext, int32_t bitsPerPixel,
                    uint32_t* saveParam, uint8_t** rowBuffer, int32_t one, void* userData,
                    void* userData2, void** saveExtra) {
  SaveSession* session = sessionOf(userData);
  CallObserver* observer = session->options->observer;
  if (observer) {
    observer->saveStart(bitmap, saveContext, bitsPerPixel, saveParam, rowBuffer, one, userData2,
                        saveExtra);
  }
  ++session->result->startCalls;
  session->rowBuffer.assign(std::max<size_t>(session->image->rowBytes(), 1), 0);
  *saveContext = session;
  *saveExtra = &session->rowBuffer;
  *rowBuffer = session->options->nullRowBuffer ? nullptr : session->rowBuffer.data();
  int32_t answer = 1;
  if (session->options->startResult) answer = session->options->startResult(bitmap, saveParam);
  if (observer) observer->saveStartAnswered(session, *rowBuffer, *saveParam, *saveExtra, answer);
  return answer;
}

int32_t onSaveRow(FltBitmap* bitmap, void* saveContext, uint8_t* rowBuffer, int32_t rowIndex,
                  int32_t one, uint32_t saveParam, void* userData, void* userData2,
                  void* saveExtra) {
  SaveSession* session = sessionOf(userData);
  const SaveOptions& options = *session->options;
  if (options.observer) {
    options.observer->saveRow(bitmap, saveContext, rowBuffer, rowIndex, one, saveParam, userData2,
                              saveExtra);
  }
  if (options.recordRows) session->result->rowIndices.push_back(rowIndex);
  const Image& image = *session->image;
  if (options.rowSource) {
    if (!options.rowSource(rowIndex, session->rowBuffer.data())) return 0;
  } else if (rowIndex >= 0 && rowIndex < image.height && image.rowBytes() > 0) {
    std::memcpy(session->rowBuffer.data(), image.row(rowIndex), image.rowBytes());
  }
  return options.rowResult ? options.rowResult(rowIndex) : FLT_CALLBACK_GO_ON;
}

int32_t onSaveEnd(FltBitmap* bitmap, void** saveContext, uint32_t* saveParam, uint8_t** rowBuffer,
                  void** saveExtra) {
  auto* session = static_cast<SaveSession*>(*saveContext);
  const SaveOptions& options = *session->options;
  if (options.observer)
    options.observer->saveEnd(bitmap, saveContext, saveParam, rowBuffer, saveExtra);
  ++session->result->endCalls;
  if (options.endAction) options.endAction();
  return 1;
}

#if !defined(_WIN32)
// The filter takes the kernel services from the process's global scope. A kernel library that
// came in with a library loaded locally (as Python's ctypes loads one) is not in it until it is
// made global; one the program was linked with already is.
void makeKernelGlobal() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&kernelOpen), &info) != 0 && info.dli_fname != nullptr)
    dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL);
}
#endif

}  // namespace

bool readFile(const std::u16string& file, std::vector<uint8_t>* bytes) {
  std::FILE* stream = openForReading(file);
  if (stream == nullptr) return false;
  auto grow = [bytes](size_t capacity) {
    bytes->resize(capacity);
    return bytes->data();
  };
  size_t size = 0;
  const bool read = readAll(stream, grow, &size);
  std::fclose(stream);
  bytes->resize(read ? size : 0);
  return read;
}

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
  makeKernelGlobal();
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

std::string directoryOf(const void* address) {
  std::string path;
#if defined(_WIN32)
  HMODULE module = nullptr;
  if (!GetModuleHandleExA(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCSTR>(address), &module))
    return {};
  char name[MAX_PATH];
  DWORD length = GetModuleFileNameA(module, name, MAX_PATH);
  if (length == 0 || length == MAX_PATH) return {};
  path.assign(name, length);
#else
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
  path = info.dli_fname;
#endif
  size_t separator = path.find_last_of("/\\");
  return separator == std::string::npos ? std::string() : path.substr(0, separator + 1);
}

namespace {

bool isFile(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file != nullptr) std::fclose(file);
  return file != nullptr;
}

}  // namespace

std::string Filter::defaultPath() {
  const char* path = std::getenv("XPMFILTER");
  if (path != nullptr && *path != 0) return path;
  // Installed, the filter lies in its plugin directory below the kernel library's; in the build
  // tree, beside it. Either way a moved tree still finds it, and no other place is tried.
  std::string directory = directoryOf(reinterpret_cast<const void*>(&kernelOpen));
  if (directory.empty()) return {};
  const std::string installed = directory + XPMFILTER_PLUGIN_SUBDIR "/" XPMFILTER_FILE_NAME;
  const std::string built = directory + XPMFILTER_FILE_NAME;
  return !isFile(installed) && isFile(built) ? built : installed;
}

std::unique_ptr<Filter> Filter::openDefault(std::string* error) {
  std::string path = defaultPath();
  if (path.empty()) {
    if (error) *error = "the kernel library's directory is unknown (set XPMFILTER)";
    return nullptr;
  }
  return open(path, error);
}

Filter::Filter(InfoEntry infoEntry, LoadEntry loadEntry, SaveEntry saveEntry)
    : fltInfo(infoEntry), fltLoad(loadEntry), fltSave(saveEntry) {}

Filter::~Filter() {
  if (library_ == nullptr) return;
#if defined(_WIN32)
  FreeLibrary(static_cast<HMODULE>(library_));
#else
  dlclose(library_);
#endif
}

int32_t Filter::info(const std::u16string& file, FltImageInfo* info, int64_t* positionAfter) const {
  KernelFile opened(file);
  if (!opened.isOpen()) return FLT_ERR_OPEN;
  FltInfoRequest request{};
  request.fileHandle = opened.handle();
  request.imageInfo = info;
  int32_t result = fltInfo(&request);
  if (positionAfter != nullptr) *positionAfter = kernelSeek(opened.handle(), 0, SEEK_FROM_CURRENT);
  return result;
}

LoadOptions streamingLoad(int32_t width, int32_t height, int32_t bitsPerPixel,
                          decltype(LoadOptions::rowSink) sink) {
  LoadOptions options;
  options.width = width;
  options.height = height;
  options.bitsPerPixel = bitsPerPixel;
  options.rowSink = std::move(sink);
  options.copyRows = false;
  options.recordCalls = false;
  return options;
}

namespace {

// One version of the file that the kernel opens under name, taken by the host's own means (a
// copy of a memory file of the stand-in kernel, or the file system's file), so that the kernel's
// counters and faults stay the filter's. False when the file cannot be read.
bool takeVersion(const std::u16string& name, FileVersion* version) {
  const uint8_t* data = nullptr;
  size_t size = 0;
  if (standinGetMemoryFile(name.c_str(), &data, &size) != 0) {
    *version = FileVersion::ofBytes(data, size);
    return true;
  }
  FileFailure failure;
  const Limits unlimited{UINT64_MAX, {}};
  return FileVersion::ofPath(systemName(name), unlimited, version, &failure);
}

}  // namespace

LoadResult Filter::load(const std::u16string& file, const LoadOptions& options) const {
  FileVersion snapshot;
  if (!takeVersion(file, &snapshot)) {
    LoadResult unread;
    unread.infoResult = unread.result = FLT_ERR_OPEN;
    return unread;
  }
  const size_t fileBytes = size_t(snapshot.size());

  auto info = std::make_unique<FltImageInfo>();
  const int32_t infoResult = this->info(snapshot.name(), info.get());
  FileFacts facts;
  LoadOptions sized = options;
  if (infoResult == FLT_OK) {
    facts = {info->width, info->height, info->bitsPerPixel, info->imageSize};
    if (sized.width == 0 && sized.bitsPerPixel == 0) {
      sized.width = facts.width;
      sized.height = facts.height;
      sized.bitsPerPixel = facts.bitsPerPixel;
    }
  }
  // fltInfo on the same bytes gives the row the filter delivers; without its answer the caller's
  // size stands in.
  const size_t delivered =
      infoResult == FLT_OK
          ? rowBytesOf(facts.width, facts.bitsPerPixel)
          : rowBytesOf(sized.width, sized.bitsPerPixel == 0 ? 8 : sized.bitsPerPixel);
  if (options.observer) options.observer->betweenInfoAndLoad();
  LoadResult result = runLoad(snapshot.name(), sized, delivered, fileBytes);
  result.infoResult = infoResult;
  result.facts = facts;
  result.fileBytes = fileBytes;
  return result;
}

LoadResult Filter::loadRows(const std::u16string& file, const LoadOptions& options,
                            size_t deliveredRowBytes) const {
  return runLoad(file, options, deliveredRowBytes, 0);
}

LoadResult Filter::runLoad(const std::u16string& file, const LoadOptions& options,
                           size_t deliveredRowBytes, size_t fileBytes) const {
  LoadResult result;
  int32_t width = options.width, height = options.height;
  if (width < 0 || height < 0) width = height = 0;
  Image& image = result.image;
  image.width = width;
  image.bitsPerPixel = options.bitsPerPixel == 0 ? 8 : options.bitsPerPixel;
  // Every delivered byte of a row took at least one character of the file, so a picture the file
  // really holds fits in its size; a larger claim grows only with the rows that come.
  if (!options.rowSink && height > 0) {
    image.pixels.reserve(std::min(image.rowBytes() * static_cast<size_t>(height), fileBytes));
  }

  BitmapRecord record;
  FltBitmap& bitmap = record.bitmap;
  bitmap.width = width;
  bitmap.height = height;
  bitmap.bitsPerPixel = image.bitsPerPixel;
  bitmap.palette = image.palette.data();
  bitmap.rowOrder = FLT_ROW_ORDER_TOP_DOWN;

  const StandinStats before = kernelStats();
  LoadSession session{&options, &result, &result.calls, deliveredRowBytes, height, {}};
  FltLoadRequest request;
  std::memset(&request, HOST_BYTES, sizeof request);
  request.fileName = file.c_str();
  request.bitmap = &bitmap;
  request.loadRowCallback = onLoadRow;
  request.userData = session.userData;
  request.userContext = &session;
  if (options.observer) options.observer->loadStarted(request);
  result.result = fltLoad(&request);

  const StandinStats after = kernelStats();
  result.paletteAttached = after.setPalettes > before.setPalettes;
  result.paletteCleared = bitmap.palette == nullptr;
  image.colorCount = bitmap.colorCount;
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

  SaveSession session{&image, &options, &result, {}};
  FltSaveRequest request{};
  std::u16string name = file;
  request.fileName = name.c_str();
  request.bitmap = &bitmap;
  request.saveParam = options.saveParam;
  request.userData = &session;
  request.userData2 = &result;
  request.saveStartCallback = onSaveStart;
  request.saveRowCallback = onSaveRow;
  request.saveEndCallback = onSaveEnd;
  if (options.observer) options.observer->saveStarted(request);
  result.result = fltSave(&request);
  result.saveParamAfter = request.saveParam;
  return result;
}

}  // namespace host
