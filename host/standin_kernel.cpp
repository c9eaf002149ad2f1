// The stand-in kernel: real files (buffered, or unbuffered with one system call per read and
// write), in-memory files, memory with bookkeeping and palettes. The faults that the services obey
// are set only by the test controls (standin_controls.cpp), which the shipped library leaves out.
// One lock around every service and control, so that a host may call from several threads.
#include "host/standin_kernel.h"
#include "host/standin_state.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "xpmfilter/kernel.h"
#include "xpmfilter/records.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#if defined(_WIN32)
#define KERNEL_API  // exported by ordinal through the generated .def
#else
#define KERNEL_API __attribute__((visibility("default")))
#endif

namespace standin {

std::mutex& kernelMutex() {
  static std::mutex* mutex = new std::mutex;  // never destroyed, like the kernel
  return *mutex;
}

Kernel& kernel() {
  static Kernel* instance = new Kernel;  // never destroyed: hosts may call during exit
  return *instance;
}

// A UTF-16 name as the system's bytes: UTF-8, except that a lone surrogate U+DC80..U+DCFF stands
// for the byte 0x80..0xFF that the host found outside valid UTF-8 (host::toFileName), so every
// name the host was given comes back byte for byte.
std::string narrow(const char16_t* text) {
  constexpr uint32_t kEscapedByteFirst = 0xDC80;
  constexpr uint32_t kEscapedByteLast = 0xDCFF;
  std::string out;
  if (text == nullptr) return out;
  for (size_t i = 0; text[i] != 0; ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= kEscapedByteFirst && c <= kEscapedByteLast) {
      out += static_cast<char>(c - kEscapedByteFirst + 0x80);
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace standin

namespace {

using namespace standin;

constexpr int64_t kHandleBase = 0x1000;
constexpr int32_t kPaletteEntries = 256;
constexpr int32_t kPaletteEntryBytes = 4;
constexpr size_t kFileBufferBytes = 1 << 16;
constexpr size_t kPageBytes = 4096;
constexpr int32_t kModeAccessMask = 0x3;
constexpr int32_t kModeCreate = 0x100;

// Counts a call of service; at the chosen one the host's function throws out of the service.
void maybeRaise(int32_t service) {
  Raise& r = kernel().raise;
  if (r.raise == nullptr || r.service != service) return;
  if (++r.calls == r.nth) r.raise();
}

// Misuse is counted and kept for the host to ask about; a kernel writes nothing on stderr.
void reportError(const std::string& what) {
  ++kernel().stats.errors;
  kernel().lastError = what;
}

void checkOrigin(const char16_t* origin, const char* call, int32_t line) {
  Kernel& k = kernel();
  if (!k.checkOrigin) return;
  if (origin == nullptr || k.expectedOrigin != origin) {
    reportError(std::string(call) + " from line " + std::to_string(line) + " with origin '" +
                narrow(origin) + "'");
  }
}

// Out of line, so that the lookup of every read and write stays a few instructions.
[[gnu::cold, gnu::noinline]] void reportUnknownHandle(const char* call, int64_t handle) {
  reportError(std::string(call) + " with unknown handle " + std::to_string(handle));
}

OpenFile* findFile(int64_t handle, const char* call) {
  Kernel& k = kernel();
  int64_t index = handle - kHandleBase;
  if (index >= 0 && index < static_cast<int64_t>(k.files.size()) &&
      k.files[static_cast<size_t>(index)]) {
    return k.files[static_cast<size_t>(index)].get();
  }
  reportUnknownHandle(call, handle);
  return nullptr;
}

// Hands bytes to the stream as one block; false when it took fewer.
bool writeBlock(OpenFile& file, const void* data, size_t count) {
  ++kernel().stats.diskWrites;
  return std::fwrite(data, 1, count, file.stream) == count;
}

// Hands the collected writes to the stream; false when it took fewer bytes.
bool flushPending(OpenFile& file) {
  if (file.pendingBytes == 0) return true;
  bool whole = writeBlock(file, file.pending, file.pendingBytes);
  file.pendingBytes = 0;
  return whole;
}

// A write to a buffered disk file: collected until the block is full, which then goes on whole;
// whole blocks of a write that finds the block empty go straight on. False when the stream took
// fewer bytes.
bool writeToStream(OpenFile& file, const void* data, size_t count) {
  const auto* bytes = static_cast<const char*>(data);
  while (count > 0) {
    if (file.pendingBytes == 0 && count >= kFileBufferBytes) {
      const size_t whole = count - count % kFileBufferBytes;
      if (!writeBlock(file, bytes, whole)) return false;
      bytes += whole;
      count -= whole;
      continue;
    }
    const size_t take = std::min(count, kFileBufferBytes - file.pendingBytes);
    std::memcpy(file.pending + file.pendingBytes, bytes, take);
    file.pendingBytes += take;
    bytes += take;
    count -= take;
    if (file.pendingBytes == kFileBufferBytes && !flushPending(file)) return false;
  }
  return true;
}

// The system calls of an unbuffered file.
int openDescriptor(const char16_t* fileName, bool write) {
#if defined(_WIN32)
  const int flags = write ? _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY : _O_RDONLY | _O_BINARY;
  return _wopen(reinterpret_cast<const wchar_t*>(fileName), flags, _S_IREAD | _S_IWRITE);
#else
  const int flags = write ? O_WRONLY | O_CREAT | O_TRUNC : O_RDONLY;
  return ::open(narrow(fileName).c_str(), flags, 0644);
#endif
}

int64_t systemRead(int descriptor, void* buffer, int32_t count) {
  ++kernel().stats.diskReads;
#if defined(_WIN32)
  return _read(descriptor, buffer, static_cast<unsigned>(count));
#else
  return ::read(descriptor, buffer, static_cast<size_t>(count));
#endif
}

int64_t systemWrite(int descriptor, const void* buffer, int32_t count) {
  ++kernel().stats.diskWrites;
#if defined(_WIN32)
  return _write(descriptor, buffer, static_cast<unsigned>(count));
#else
  return ::write(descriptor, buffer, static_cast<size_t>(count));
#endif
}

int64_t systemSeek(int descriptor, int64_t offset, int whence) {
#if defined(_WIN32)
  return _lseeki64(descriptor, offset, whence);
#else
  return ::lseek(descriptor, static_cast<off_t>(offset), whence);
#endif
}

// A buffered stream positioned with 64-bit offsets on every platform (long is 32 bits on
// Windows): the new position, or -1.
int64_t streamSeek(std::FILE* stream, int64_t offset, int whence) {
#if defined(_WIN32)
  if (_fseeki64(stream, offset, whence) != 0) return -1;
  return _ftelli64(stream);
#else
  static_assert(sizeof(off_t) >= sizeof(int64_t), "files over 2 GiB need a 64-bit off_t");
  if (::fseeko(stream, static_cast<off_t>(offset), whence) != 0) return -1;
  return ::ftello(stream);
#endif
}

int systemClose(int descriptor) {
#if defined(_WIN32)
  return _close(descriptor);
#else
  return ::close(descriptor);
#endif
}

std::FILE* openStream(const char16_t* fileName, bool write) {
#if defined(_WIN32)
  return _wfopen(reinterpret_cast<const wchar_t*>(fileName), write ? L"wb" : L"rb");
#else
  return std::fopen(narrow(fileName).c_str(), write ? "wb" : "rb");
#endif
}

}  // namespace

extern "C" {

KERNEL_API int64_t kernelOpen(const char16_t* fileName, int32_t mode, int32_t permission) {
  const std::lock_guard<std::mutex> lock(kernelMutex());
  Kernel& k = kernel();
  k.stats.lastOpenMode = mode;
  k.stats.lastOpenPermission = permission;
  if (fileName == nullptr) return KERNEL_INVALID_HANDLE;
  if (k.failOpens > 0) {
    --k.failOpens;
    return KERNEL_INVALID_HANDLE;
  }
  // Access 0 reads an existing file; any other writes it, created when missing and emptied.
  bool write = (mode & kModeAccessMask) != 0;
  auto file = std::make_unique<OpenFile>();
  file->readable = !write;
  file->writable = write;
  auto memory = k.memoryFiles.find(fileName);
  if (memory != k.memoryFiles.end()) {
    file->memory = memory->second;
    if (write) file->memory->bytes.clear();
  } else {
    if (write && (mode & kModeCreate) == 0) {
      std::FILE* probe = openStream(fileName, false);
      if (probe == nullptr) return KERNEL_INVALID_HANDLE;
      std::fclose(probe);
    }
    if (k.unbuffered) {
      file->descriptor = openDescriptor(fileName, write);
      if (file->descriptor < 0) return KERNEL_INVALID_HANDLE;
    } else if (file->stream = openStream(fileName, write); file->stream == nullptr) {
      return KERNEL_INVALID_HANDLE;
    } else if (write) {
      // Writes are collected in pending; the stream passes each block straight on.
      std::setvbuf(file->stream, nullptr, _IONBF, 0);
      file->pendingStorage = std::make_unique<char[]>(kFileBufferBytes + kPageBytes);
      void* start = file->pendingStorage.get();
      size_t room = kFileBufferBytes + kPageBytes;
      file->pending = static_cast<char*>(std::align(kPageBytes, kFileBufferBytes, start, room));
    } else {
      file->buffer = std::make_unique<char[]>(kFileBufferBytes);
      std::setvbuf(file->stream, file->buffer.get(), _IOFBF, kFileBufferBytes);
    }
  }
  auto slot = std::find(k.files.begin(), k.files.end(), nullptr);
  if (slot == k.files.end()) slot = k.files.insert(k.files.end(), nullptr);
  *slot = std::move(file);
  ++k.stats.opens;
  ++k.stats.openHandles;
  return kHandleBase + (slot - k.files.begin());
}

KERNEL_API int32_t kernelClose(int64_t handle) {
  const std::lock_guard<std::mutex> lock(kernelMutex());
  OpenFile* file = findFile(handle, "kernelClose");
  if (file == nullptr) return -1;
  int32_t result = 0;
  if (file->stream != nullptr) {
    bool flushed = flushPending(*file);
    if (std::fclose(file->stream) != 0 || !flushed) result = -1;
  } else if (file->descriptor >= 0 && systemClose(file->descriptor) != 0) {
    result = -1;
  }
  Kernel& k = kernel();
  if (k.failCloses > 0) {
    --k.failCloses;
    result = -1;
  }
  k.files[static_cast<size_t>(handle - kHandleBase)].reset();
  ++k.stats.closes;
  --k.stats.openHandles;
  return result;
}

KERNEL_API int64_t kernelSeek(int64_t handle, int64_t offset, int32_t origin) {
  const std::lock_guard<std::mutex> lock(kernelMutex());
  ++kernel().stats.seeks;
  maybeRaise(STANDIN_SERVICE_SEEK);
  OpenFile* file = findFile(handle, "kernelSeek");
  if (file == nullptr || origin < 0 || origin > 2) return -1;
  static constexpr int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  if (file->descriptor >= 0) return systemSeek(file->descriptor, offset, kWhence[origin]);
  if (file->stream != nullptr) {
    if (!flushPending(*file)) return -1;
    return streamSeek(file->stream, offset, kWhence[origin]);
  }
  int64_t base = origin == 0   ? 0
                 : origin == 1 ? static_cast<int64_t>(file->position)
                               : static_cast<int64_t>(file->memory->bytes.size());
  if (offset < -base) return -1;
  file->position = static_cast<size_t>(base + offset);
  return static_cast<int64_t>(file->position);
}

KERNEL_API int32_t kernelRead(int64_t handle, void* buffer, int32_t count) {
  const std::lock_guard<std::mutex> lock(kernelMutex());
  Kernel& k = kernel();
  ++k.stats.reads;
  maybeRaise(STANDIN_SERVICE_READ);
  OpenFile* file = findFile(handle, "kernelRead");
  if (file == nullptr || !file->readable || count < 0 || buffer == nullptr) return -1;
  if (k.readFault.hit()) return -1;
  if (k.readLimit > 0) count = std::min(count, k.readLimit);
  size_t got = 0;
  if (file->descriptor >= 0) {
    const int64_t answer = systemRead(file->descriptor, buffer, count);
    if (answer < 0) return -1;
    got = static_cast<size_t>(answer);
  } else if (file->stream != nullptr) {
    got = std::fread(buffer, 1, static_cast<size_t>(count), file->stream);
    if (got == 0 && std::ferror(file->stream)) return -1;
  } else {
    const auto& bytes = file->memory->bytes;
    if (file->position < bytes.size()) {
      got = std::min(static_cast<size_t>(count), bytes.size() - file->position);
      std::memcpy(buffer, bytes.data() + file->position, got);
      file->position += got;
    }
  }
  k.stats.bytesRead += static_cast<int64_t>(got);
  return static_cast<int32_t>(got);
}

KERNEL_API int32_t kernelWrite(int64_t handle, const void* buffer, int32_t count) {
  const std::lock_guard<std::mutex> lock(kernelMutex());
  Kernel& k = kernel();
  ++k.stats.writes;
  maybeRaise(STANDIN_SERVICE_WRITE);
  OpenFile* file = findFile(handle, "kernelWrite");
  if (file == nullptr || !file->writable || count < 0 || (buffer == nullptr && count > 0)) {
    return -1;
  }
  if (k.writeFault.hit()) return -1;
  if (k.writeLimit > 0) count = std::min(count, k.writeLimit);
  size_t put = static_cast<size_t>(count);
  if (file->descriptor >= 0) {
    const int64_t answer = systemWrite(file->descriptor, buffer, count);
    if (answer < 0) return -1;
    put = static_cast<size_t>(answer);
  } else if (file->stream != nullptr) {
    if (!writeToStream(*file, buffer, put)) return -1;
  } else if (put > 0) {
    auto& bytes = file->memory->bytes;
    if (bytes.size() < file->position + put) bytes.resize(file->position + put);
    std::memcpy(bytes.data() + file->position, buffer, put);
    file->position += put;
  }
  k.stats.bytesWritten += static_cast<int64_t>(put);
  return static_cast<int32_t>(put);
}

KERNEL_API void* kernelAlloc(size_t count, size_t size, int32_t line, const char16_t* origin) {
  const std::lock_guard<std::mutex> lock(kernelMutex());
  Kernel& k = kernel();
  checkOrigin(origin, "kernelAlloc", line);
  maybeRaise(STANDIN_SERVICE_ALLOC);
  if (k.allocFault.hit()) {
    ++k.stats.failedAllocations;
    return nullptr;
  }
  if (size != 0 && count > SIZE_MAX / size) {
    ++k.stats.failedAllocations;
    return nullptr;
  }
  size_t bytes = count * size;
  if (bytes > static_cast<size_t>(k.memoryLimit - k.stats.liveBytes)) {
    ++k.stats.failedAllocations;
    return nullptr;
  }
  void* block = std::malloc(bytes == 0 ? 1 : bytes);
  if (block == nullptr) {
    ++k.stats.failedAllocations;
    return nullptr;
  }
  k.blocks[block] = Block{bytes, line, origin != nullptr ? origin : u""};
  ++k.stats.allocations;
  ++k.stats.liveBlocks;
  k.stats.liveBytes += static_cast<int64_t>(bytes);
  k.stats.peakBytes = std::max(k.stats.peakBytes, k.stats.liveBytes);
  return block;
}

KERNEL_API void kernelFree(void* block, int32_t line, const char16_t* origin) {
  const std::lock_guard<std::mutex> lock(kernelMutex());
  Kernel& k = kernel();
  checkOrigin(origin, "kernelFree", line);
  if (block == nullptr) return;
  auto found = k.blocks.find(block);
  if (found == k.blocks.end()) {
    reportError("kernelFree from line " + std::to_string(line) + " of a block it never gave out");
    return;  // never hand a foreign pointer to the C library
  }
  k.stats.liveBytes -= static_cast<int64_t>(found->second.bytes);
  --k.stats.liveBlocks;
  ++k.stats.frees;
  k.blocks.erase(found);
  std::free(block);
}

KERNEL_API void kernelFill(void* block, int32_t value, size_t count) {
  if (count != 0) std::memset(block, value, count);
}

KERNEL_API void kernelCopy(void* destination, const void* source, size_t count) {
  if (count != 0) std::memmove(destination, source, count);
}

KERNEL_API int32_t kernelGetPalette(FltBitmap* bitmap, int32_t first, int32_t count,
                                    uint8_t* entries) {
  const std::lock_guard<std::mutex> lock(kernelMutex());
  ++kernel().stats.getPalettes;
  if (bitmap == nullptr || entries == nullptr || count <= 0 || first < 0) return 0;
  const auto* palette = static_cast<const uint8_t*>(bitmap->palette);
  for (int32_t i = 0; i < count; ++i) {
    uint8_t* entry = entries + static_cast<size_t>(i) * kPaletteEntryBytes;
    int64_t index = int64_t{first} + i;
    if (palette != nullptr && index < kPaletteEntries) {
      std::memcpy(entry, palette + index * kPaletteEntryBytes, kPaletteEntryBytes);
    } else {
      std::memset(entry, 0, kPaletteEntryBytes);
    }
  }
  return count;
}

KERNEL_API int32_t kernelSetPalette(FltBitmap* bitmap, const uint8_t* entries, int32_t count) {
  const std::lock_guard<std::mutex> lock(kernelMutex());
  ++kernel().stats.setPalettes;
  if (bitmap == nullptr || bitmap->palette == nullptr || entries == nullptr || count < 0) return 0;
  count = std::min(count, kPaletteEntries);
  std::memcpy(bitmap->palette, entries, static_cast<size_t>(count) * kPaletteEntryBytes);
  bitmap->colorCount = count;
  return count;
}

// The host part of the controls: counters and memory files.

STANDIN_API void standinGetStats(StandinStats* stats) {
  const std::lock_guard<std::mutex> lock(kernelMutex());
  *stats = kernel().stats;
}

STANDIN_API void standinResetCounters() {
  const std::lock_guard<std::mutex> lock(kernelMutex());
  StandinStats& s = kernel().stats;
  StandinStats fresh{};
  fresh.liveBlocks = s.liveBlocks;
  fresh.liveBytes = s.liveBytes;
  fresh.peakBytes = s.liveBytes;
  fresh.openHandles = s.openHandles;
  s = fresh;
}

STANDIN_API void standinPutMemoryFile(const char16_t* name, const void* data, size_t size) {
  const std::lock_guard<std::mutex> lock(kernelMutex());
  auto file = std::make_shared<MemoryFile>();
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (size > 0) file->bytes.assign(bytes, bytes + size);
  kernel().memoryFiles[name] = std::move(file);
}

STANDIN_API int32_t standinGetMemoryFile(const char16_t* name, const uint8_t** data, size_t* size) {
  const std::lock_guard<std::mutex> lock(kernelMutex());
  auto& files = kernel().memoryFiles;
  auto found = files.find(name);
  if (found == files.end()) return 0;
  *data = found->second->bytes.data();
  *size = found->second->bytes.size();
  return 1;
}

STANDIN_API void standinRemoveMemoryFiles() {
  const std::lock_guard<std::mutex> lock(kernelMutex());
  kernel().memoryFiles.clear();
}

}  // extern "C"
