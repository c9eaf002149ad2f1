// The stand-in kernel: real files (buffered, or unbuffered with one system call per read and
// write), in-memory files, the host's own files, memory with bookkeeping and palettes. The faults
// that the services obey are set only by the test controls (standin_controls.cpp), which the
// shipped library leaves out. A host may call from several threads; calls on different handles and
// blocks do not wait for each other (standin_state.h).
#include "host/standin_kernel.h"
#include "host/file_name.h"
#include "host/standin_state.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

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

NameShard& nameShardOf(std::u16string_view name) {
  return kernel().nameShards[std::hash<std::u16string_view>()(name) % kNameShards];
}

// The kernel's copy of an origin text: the same one for the same text, kept for good, so that a
// block records the copy and no allocation copies its origin. A thread that names the same origin
// as before finds it without a lock.
const std::u16string* internOrigin(const char16_t* origin) {
  static const std::u16string kNone;
  if (origin == nullptr) return &kNone;
  thread_local const char16_t* lastPointer = nullptr;
  thread_local const std::u16string* lastText = nullptr;
  if (origin == lastPointer && *lastText == origin) return lastText;
  Kernel& k = kernel();
  const std::lock_guard<std::mutex> lock(k.originsMutex);
  auto found = std::find(k.origins.begin(), k.origins.end(), origin);
  const std::u16string* text = found != k.origins.end() ? &*found : &k.origins.emplace_back(origin);
  lastPointer = origin;
  lastText = text;
  return text;
}

// A UTF-16 name as the system's bytes (host/file_name.h).
std::string narrow(const char16_t* text) {
  return text != nullptr ? host::systemName(text) : std::string();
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

// Raises the counter to value if it is lower.
void raiseTo(std::atomic<int64_t>& counter, int64_t value) {
  int64_t now = counter.load(kRelaxed);
  while (now < value && !counter.compare_exchange_weak(now, value, kRelaxed)) {
  }
}

// Takes one of the count's remaining uses; false when none is left.
bool takeOne(std::atomic<int32_t>& count) {
  int32_t left = count.load(kRelaxed);
  while (left > 0 && !count.compare_exchange_weak(left, left - 1, kRelaxed)) {
  }
  return left > 0;
}

// Counts a call of service; at the chosen one the host's function throws out of the service.
void maybeRaise(int32_t service) {
  Raise& r = kernel().raise;
  void (*raise)() = r.raise.load();
  if (raise == nullptr || r.service.load(kRelaxed) != service) return;
  if (r.calls.fetch_add(1) + 1 == r.nth.load(kRelaxed)) raise();
}

// Misuse is counted and kept for the host to ask about; a kernel writes nothing on stderr.
void reportError(const std::string& what) {
  ++kernel().stats.errors;
  const std::lock_guard<std::mutex> lock(kernelMutex());
  kernel().lastError = what;
}

void checkOrigin(const char16_t* origin, const char* call, int32_t line) {
  const std::u16string* expected = kernel().expectedOrigin.load();
  if (expected == nullptr) return;
  if (origin == nullptr || internOrigin(origin) != expected) {
    reportError(std::string(call) + " from line " + std::to_string(line) + " with origin '" +
                narrow(origin) + "'");
  }
}

// Out of line, so that the lookup of every read and write stays a few instructions.
[[gnu::cold, gnu::noinline]] void reportUnknownHandle(const char* call, int64_t handle) {
  reportError(std::string(call) + " with unknown handle " + std::to_string(handle));
}

// The shard a thread opens its files in: threads take the shards in turn.
size_t handleShardOfThisThread() {
  static std::atomic<size_t> threads{0};
  thread_local const size_t shard = threads.fetch_add(1, kRelaxed) % kHandleShards;
  return shard;
}

// The entry of a handle in its shard's table, or null; under the shard's lock.
std::shared_ptr<OpenFile>* entryOf(HandleShard& shard, int64_t index) {
  const auto slot = static_cast<size_t>(index) / kHandleShards;
  return slot < shard.files.size() ? &shard.files[slot] : nullptr;
}

// The shard of a handle, or null for one that no open gave.
HandleShard* handleShardOf(int64_t handle) {
  const int64_t index = handle - kHandleBase;
  if (index < 0) return nullptr;
  return &kernel().handleShards[static_cast<size_t>(index) % kHandleShards];
}

// The open file of a handle, or null. The table is locked only for the lookup: the file stays
// alive while its caller holds it, even if another thread closes the handle meanwhile.
std::shared_ptr<OpenFile> fileOf(int64_t handle, const char* call) {
  if (HandleShard* shard = handleShardOf(handle)) {
    const std::lock_guard<std::mutex> lock(shard->mutex);
    std::shared_ptr<OpenFile>* entry = entryOf(*shard, handle - kHandleBase);
    if (entry != nullptr && *entry) return *entry;
  }
  reportUnknownHandle(call, handle);
  return nullptr;
}

BlockShard& shardOf(const void* block) {
  // Blocks are at least 16-byte aligned; neighbours go to different shards.
  constexpr unsigned kAlignmentBits = 4;
  const auto address = reinterpret_cast<uintptr_t>(block) >> kAlignmentBits;
  return kernel().blockShards[address % kBlockShards];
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

// Whether the host file is there and takes the access asked for.
bool hostFileOpens(HostFile& host, bool write) {
  const std::lock_guard<std::mutex> lock(host.mutex);
  if (!host.functions) return false;
  return write ? host.functions->write != nullptr : host.functions->read != nullptr;
}

// A read of a host file at the handle's position: the host's answer, -1 once the file is removed.
int64_t hostRead(OpenFile& file, void* buffer, int32_t count) {
  const std::lock_guard<std::mutex> lock(file.host->mutex);
  const std::optional<StandinHostFile>& functions = file.host->functions;
  if (!functions || functions->read == nullptr) return -1;
  const int32_t got =
      functions->read(functions->context, static_cast<int64_t>(file.position), buffer, count);
  if (got < 0 || got > count) return -1;
  file.position += static_cast<size_t>(got);
  return got;
}

int64_t hostWrite(OpenFile& file, const void* buffer, int32_t count) {
  const std::lock_guard<std::mutex> lock(file.host->mutex);
  const std::optional<StandinHostFile>& functions = file.host->functions;
  if (!functions || functions->write == nullptr) return -1;
  if (functions->write(functions->context, buffer, count) != count) return -1;
  file.position += static_cast<size_t>(count);
  return count;
}

// A seek on a host file: anywhere in a file that is read, only to where it stands in one that is
// written (its bytes go on in order).
int64_t hostSeek(OpenFile& file, int64_t offset, int32_t origin) {
  int64_t size = 0;
  {
    const std::lock_guard<std::mutex> lock(file.host->mutex);
    if (!file.host->functions) return -1;
    size = file.readable ? file.host->functions->size : static_cast<int64_t>(file.position);
  }
  const auto position = static_cast<int64_t>(file.position);
  const int64_t base = origin == 0 ? 0 : origin == 1 ? position : size;
  if (offset < -base) return -1;
  if (file.writable && base + offset != position) return -1;
  file.position = static_cast<size_t>(base + offset);
  return base + offset;
}

}  // namespace

extern "C" {

KERNEL_API int64_t kernelOpen(const char16_t* fileName, int32_t mode, int32_t permission) {
  Kernel& k = kernel();
  k.stats.lastOpenMode.store(mode, kRelaxed);
  k.stats.lastOpenPermission.store(permission, kRelaxed);
  if (fileName == nullptr) return KERNEL_INVALID_HANDLE;
  if (takeOne(k.failOpens)) return KERNEL_INVALID_HANDLE;
  // Access 0 reads an existing file; any other writes it, created when missing and emptied.
  bool write = (mode & kModeAccessMask) != 0;
  auto file = std::make_shared<OpenFile>();
  file->readable = !write;
  file->writable = write;
  {
    const std::u16string_view name(fileName);
    NameShard& names = nameShardOf(name);
    const std::lock_guard<std::mutex> lock(names.mutex);
    auto host = names.hostFiles.find(name);
    if (host != names.hostFiles.end()) {
      file->host = host->second;
    } else if (auto memory = names.memoryFiles.find(name); memory != names.memoryFiles.end()) {
      file->memory = memory->second;
    }
  }
  if (file->host) {
    if (!hostFileOpens(*file->host, write)) return KERNEL_INVALID_HANDLE;
  } else if (file->memory) {
    if (write) {
      const std::lock_guard<std::mutex> lock(file->memory->mutex);
      file->memory->bytes.clear();
    }
  } else {
    if (write && (mode & kModeCreate) == 0) {
      std::FILE* probe = openStream(fileName, false);
      if (probe == nullptr) return KERNEL_INVALID_HANDLE;
      std::fclose(probe);
    }
    if (k.unbuffered.load(kRelaxed)) {
      file->descriptor = openDescriptor(fileName, write);
      if (file->descriptor < 0) return KERNEL_INVALID_HANDLE;
    } else if (file->stream = openStream(fileName, write); file->stream == nullptr) {
      return KERNEL_INVALID_HANDLE;
    } else if (write) {
      // Writes are collected in pending; the stream passes each block straight on. Neither
      // buffer is cleared: every byte is written before it is read (new char[] without (), as
      // make_unique_for_overwrite does, which the WebAssembly build's library lacks).
      std::setvbuf(file->stream, nullptr, _IONBF, 0);
      file->pendingStorage.reset(new char[kFileBufferBytes + kPageBytes]);
      void* start = file->pendingStorage.get();
      size_t room = kFileBufferBytes + kPageBytes;
      file->pending = static_cast<char*>(std::align(kPageBytes, kFileBufferBytes, start, room));
    } else {
      file->buffer.reset(new char[kFileBufferBytes]);
      std::setvbuf(file->stream, file->buffer.get(), _IOFBF, kFileBufferBytes);
    }
  }
  int64_t handle = 0;
  {
    const size_t index = handleShardOfThisThread();
    HandleShard& shard = k.handleShards[index];
    const std::lock_guard<std::mutex> lock(shard.mutex);
    auto slot = std::find(shard.files.begin(), shard.files.end(), nullptr);
    if (slot == shard.files.end()) slot = shard.files.insert(shard.files.end(), nullptr);
    *slot = std::move(file);
    const auto slotIndex = static_cast<size_t>(slot - shard.files.begin());
    handle = kHandleBase + static_cast<int64_t>(slotIndex * kHandleShards + index);
  }
  ++k.stats.opens;
  ++k.stats.openHandles;
  return handle;
}

KERNEL_API int32_t kernelClose(int64_t handle) {
  Kernel& k = kernel();
  std::shared_ptr<OpenFile> file;
  if (HandleShard* shard = handleShardOf(handle)) {
    const std::lock_guard<std::mutex> lock(shard->mutex);
    std::shared_ptr<OpenFile>* entry = entryOf(*shard, handle - kHandleBase);
    if (entry != nullptr) file = std::move(*entry);
  }
  if (!file) {
    reportUnknownHandle("kernelClose", handle);
    return -1;
  }
  // A call still running on the handle in another thread finishes first.
  const std::lock_guard<std::mutex> lock(file->mutex);
  int32_t result = 0;
  if (file->stream != nullptr) {
    bool flushed = flushPending(*file);
    if (std::fclose(file->stream) != 0 || !flushed) result = -1;
    file->stream = nullptr;
  } else if (file->descriptor >= 0 && systemClose(file->descriptor) != 0) {
    result = -1;
  }
  file->descriptor = -1;
  if (takeOne(k.failCloses)) result = -1;
  ++k.stats.closes;
  --k.stats.openHandles;
  return result;
}

KERNEL_API int64_t kernelSeek(int64_t handle, int64_t offset, int32_t origin) {
  ++kernel().stats.seeks;
  maybeRaise(STANDIN_SERVICE_SEEK);
  const std::shared_ptr<OpenFile> file = fileOf(handle, "kernelSeek");
  if (file == nullptr || origin < 0 || origin > 2) return -1;
  const std::lock_guard<std::mutex> lock(file->mutex);
  static constexpr int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  if (file->descriptor >= 0) return systemSeek(file->descriptor, offset, kWhence[origin]);
  if (file->stream != nullptr) {
    if (!flushPending(*file)) return -1;
    return streamSeek(file->stream, offset, kWhence[origin]);
  }
  if (file->host != nullptr) return hostSeek(*file, offset, origin);
  if (file->memory == nullptr) return -1;  // closed meanwhile
  int64_t size = 0;
  {
    const std::lock_guard<std::mutex> bytesLock(file->memory->mutex);
    size = static_cast<int64_t>(file->memory->bytes.size());
  }
  int64_t base = origin == 0 ? 0 : origin == 1 ? static_cast<int64_t>(file->position) : size;
  if (offset < -base) return -1;
  file->position = static_cast<size_t>(base + offset);
  return static_cast<int64_t>(file->position);
}

KERNEL_API int32_t kernelRead(int64_t handle, void* buffer, int32_t count) {
  Kernel& k = kernel();
  ++k.stats.reads;
  maybeRaise(STANDIN_SERVICE_READ);
  const std::shared_ptr<OpenFile> file = fileOf(handle, "kernelRead");
  if (file == nullptr || !file->readable || count < 0 || buffer == nullptr) return -1;
  if (k.readFault.hit()) return -1;
  const int32_t limit = k.readLimit.load(kRelaxed);
  if (limit > 0) count = std::min(count, limit);
  const std::lock_guard<std::mutex> lock(file->mutex);
  size_t got = 0;
  if (file->descriptor >= 0) {
    const int64_t answer = systemRead(file->descriptor, buffer, count);
    if (answer < 0) return -1;
    got = static_cast<size_t>(answer);
  } else if (file->stream != nullptr) {
    got = std::fread(buffer, 1, static_cast<size_t>(count), file->stream);
    if (got == 0 && std::ferror(file->stream)) return -1;
  } else if (file->host != nullptr) {
    const int64_t answer = hostRead(*file, buffer, count);
    if (answer < 0) return -1;
    got = static_cast<size_t>(answer);
  } else if (file->memory != nullptr) {
    const std::lock_guard<std::mutex> bytesLock(file->memory->mutex);
    const auto& bytes = file->memory->bytes;
    if (file->position < bytes.size()) {
      got = std::min(static_cast<size_t>(count), bytes.size() - file->position);
      std::memcpy(buffer, bytes.data() + file->position, got);
      file->position += got;
    }
  } else {
    return -1;  // closed meanwhile
  }
  k.stats.bytesRead += static_cast<int64_t>(got);
  return static_cast<int32_t>(got);
}

KERNEL_API int32_t kernelWrite(int64_t handle, const void* buffer, int32_t count) {
  Kernel& k = kernel();
  ++k.stats.writes;
  maybeRaise(STANDIN_SERVICE_WRITE);
  const std::shared_ptr<OpenFile> file = fileOf(handle, "kernelWrite");
  if (file == nullptr || !file->writable || count < 0 || (buffer == nullptr && count > 0)) {
    return -1;
  }
  if (k.writeFault.hit()) return -1;
  const int32_t limit = k.writeLimit.load(kRelaxed);
  if (limit > 0) count = std::min(count, limit);
  const std::lock_guard<std::mutex> lock(file->mutex);
  size_t put = static_cast<size_t>(count);
  if (file->descriptor >= 0) {
    const int64_t answer = systemWrite(file->descriptor, buffer, count);
    if (answer < 0) return -1;
    put = static_cast<size_t>(answer);
  } else if (file->stream != nullptr) {
    if (!writeToStream(*file, buffer, put)) return -1;
  } else if (file->host != nullptr) {
    if (hostWrite(*file, buffer, count) < 0) return -1;
  } else if (file->memory == nullptr) {
    return -1;  // closed meanwhile
  } else if (put > 0) {
    const std::lock_guard<std::mutex> bytesLock(file->memory->mutex);
    auto& bytes = file->memory->bytes;
    if (bytes.size() < file->position) bytes.resize(file->position, 0);  // a gap reads as zero
    if (bytes.size() < file->position + put) bytes.resize(file->position + put);
    std::memcpy(bytes.data() + file->position, buffer, put);
    file->position += put;
  }
  k.stats.bytesWritten += static_cast<int64_t>(put);
  return static_cast<int32_t>(put);
}

KERNEL_API void* kernelAlloc(size_t count, size_t size, int32_t line, const char16_t* origin) {
  Kernel& k = kernel();
  checkOrigin(origin, "kernelAlloc", line);
  maybeRaise(STANDIN_SERVICE_ALLOC);
  auto refuse = [&k]() -> void* {
    ++k.stats.failedAllocations;
    return nullptr;
  };
  if (k.allocFault.hit()) return refuse();
  if (size != 0 && count > SIZE_MAX / size) return refuse();
  const size_t bytes = count * size;
  // The block's bytes are counted before it is made, so that threads that allocate at once
  // never pass the limit together.
  const int64_t limit = k.memoryLimit.load(kRelaxed);
  if (bytes > static_cast<size_t>(limit)) return refuse();
  const auto signedBytes = static_cast<int64_t>(bytes);
  const int64_t live = k.stats.liveBytes.fetch_add(signedBytes) + signedBytes;
  void* block = live <= limit ? std::malloc(bytes == 0 ? 1 : bytes) : nullptr;
  if (block == nullptr) {
    k.stats.liveBytes -= signedBytes;
    return refuse();
  }
  {
    BlockShard& shard = shardOf(block);
    const std::lock_guard<std::mutex> lock(shard.mutex);
    shard.blocks[block] = Block{bytes, line, internOrigin(origin)};
  }
  ++k.stats.allocations;
  ++k.stats.liveBlocks;
  raiseTo(k.stats.peakBytes, live);
  return block;
}

KERNEL_API void kernelFree(void* block, int32_t line, const char16_t* origin) {
  Kernel& k = kernel();
  checkOrigin(origin, "kernelFree", line);
  if (block == nullptr) return;
  size_t bytes = 0;
  bool known = false;
  {
    BlockShard& shard = shardOf(block);
    const std::lock_guard<std::mutex> lock(shard.mutex);
    auto found = shard.blocks.find(block);
    known = found != shard.blocks.end();
    if (known) {
      bytes = found->second.bytes;
      shard.blocks.erase(found);
    }
  }
  if (!known) {
    reportError("kernelFree from line " + std::to_string(line) + " of a block it never gave out");
    return;  // never hand a foreign pointer to the C library
  }
  k.stats.liveBytes -= static_cast<int64_t>(bytes);
  --k.stats.liveBlocks;
  ++k.stats.frees;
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
  ++kernel().stats.getPalettes;
  if (bitmap == nullptr || entries == nullptr || count <= 0 || first < 0) return 0;
  const auto* palette = static_cast<const uint8_t*>(bitmap->palette);
  // The entries the palette has in one copy, zeros for the rest.
  const int32_t held = palette == nullptr ? 0 : std::clamp(kPaletteEntries - first, 0, count);
  const auto heldBytes = static_cast<size_t>(held) * kPaletteEntryBytes;
  if (held > 0)
    std::memcpy(entries, palette + static_cast<size_t>(first) * kPaletteEntryBytes, heldBytes);
  std::memset(entries + heldBytes, 0, static_cast<size_t>(count - held) * kPaletteEntryBytes);
  return count;
}

KERNEL_API int32_t kernelSetPalette(FltBitmap* bitmap, const uint8_t* entries, int32_t count) {
  ++kernel().stats.setPalettes;
  if (bitmap == nullptr || bitmap->palette == nullptr || entries == nullptr || count < 0) return 0;
  count = std::min(count, kPaletteEntries);
  std::memcpy(bitmap->palette, entries, static_cast<size_t>(count) * kPaletteEntryBytes);
  bitmap->colorCount = count;
  return count;
}

// The host part of the controls: counters and memory files.

STANDIN_API void standinGetStats(StandinStats* stats) {
  const Counters& c = kernel().stats;
  *stats = StandinStats{};
  stats->allocations = c.allocations.load();
  stats->failedAllocations = c.failedAllocations.load();
  stats->frees = c.frees.load();
  stats->liveBlocks = c.liveBlocks.load();
  stats->liveBytes = c.liveBytes.load();
  stats->peakBytes = c.peakBytes.load();
  stats->opens = c.opens.load();
  stats->closes = c.closes.load();
  stats->openHandles = c.openHandles.load();
  stats->reads = c.reads.load();
  stats->bytesRead = c.bytesRead.load();
  stats->writes = c.writes.load();
  stats->bytesWritten = c.bytesWritten.load();
  stats->seeks = c.seeks.load();
  stats->diskReads = c.diskReads.load();
  stats->diskWrites = c.diskWrites.load();
  stats->getPalettes = c.getPalettes.load();
  stats->setPalettes = c.setPalettes.load();
  stats->errors = c.errors.load();
  stats->lastOpenMode = c.lastOpenMode.load();
  stats->lastOpenPermission = c.lastOpenPermission.load();
}

STANDIN_API void standinResetCounters() {
  Counters& c = kernel().stats;
  for (std::atomic<int64_t>* counter :
       {&c.allocations, &c.failedAllocations, &c.frees, &c.opens, &c.closes, &c.reads, &c.bytesRead,
        &c.writes, &c.bytesWritten, &c.seeks, &c.diskReads, &c.diskWrites, &c.getPalettes,
        &c.setPalettes, &c.errors})
    counter->store(0);
  c.lastOpenMode.store(0);
  c.lastOpenPermission.store(0);
  c.peakBytes.store(c.liveBytes.load());
}

STANDIN_API void standinPutMemoryFile(const char16_t* name, const void* data, size_t size) {
  auto file = std::make_shared<MemoryFile>();
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (size > 0) file->bytes.assign(bytes, bytes + size);
  NameShard& names = nameShardOf(name);
  const std::lock_guard<std::mutex> lock(names.mutex);
  names.memoryFiles.insert_or_assign(name, std::move(file));
}

STANDIN_API uint8_t* standinResizeMemoryFile(const char16_t* name, size_t size) {
  std::shared_ptr<MemoryFile> file;
  {
    NameShard& names = nameShardOf(name);
    const std::lock_guard<std::mutex> lock(names.mutex);
    std::shared_ptr<MemoryFile>& named = names.memoryFiles[name];
    if (!named) named = std::make_shared<MemoryFile>();
    file = named;
  }
  const std::lock_guard<std::mutex> lock(file->mutex);
  try {
    file->bytes.resize(size);
    if (size < file->bytes.capacity() / 2) file->bytes.shrink_to_fit();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return file->bytes.data();
}

STANDIN_API int32_t standinGetMemoryFile(const char16_t* name, const uint8_t** data, size_t* size) {
  std::shared_ptr<MemoryFile> file;
  {
    const std::u16string_view key(name);
    NameShard& names = nameShardOf(key);
    const std::lock_guard<std::mutex> lock(names.mutex);
    auto found = names.memoryFiles.find(key);
    if (found == names.memoryFiles.end()) return 0;
    file = found->second;
  }
  const std::lock_guard<std::mutex> lock(file->mutex);
  *data = file->bytes.data();
  *size = file->bytes.size();
  return 1;
}

STANDIN_API void standinRemoveMemoryFile(const char16_t* name) {
  std::shared_ptr<MemoryFile> removed;  // freed outside the lock
  {
    const std::u16string_view key(name);
    NameShard& names = nameShardOf(key);
    const std::lock_guard<std::mutex> lock(names.mutex);
    auto found = names.memoryFiles.find(key);
    if (found == names.memoryFiles.end()) return;
    removed = std::move(found->second);
    names.memoryFiles.erase(found);
  }
}

STANDIN_API void standinPutHostFile(const char16_t* name, const StandinHostFile* file) {
  if (name == nullptr || file == nullptr) return;
  auto host = std::make_shared<HostFile>();
  host->functions = *file;
  std::shared_ptr<HostFile> replaced;
  {
    NameShard& names = nameShardOf(name);
    const std::lock_guard<std::mutex> lock(names.mutex);
    replaced = std::exchange(names.hostFiles[name], std::move(host));
  }
  if (replaced) {
    const std::lock_guard<std::mutex> lock(replaced->mutex);
    replaced->functions.reset();
  }
}

STANDIN_API void standinRemoveHostFile(const char16_t* name) {
  if (name == nullptr) return;
  std::shared_ptr<HostFile> removed;
  {
    const std::u16string_view key(name);
    NameShard& names = nameShardOf(key);
    const std::lock_guard<std::mutex> lock(names.mutex);
    auto found = names.hostFiles.find(key);
    if (found == names.hostFiles.end()) return;
    removed = std::move(found->second);
    names.hostFiles.erase(found);
  }
  // A call in progress on one of its handles finishes first.
  const std::lock_guard<std::mutex> lock(removed->mutex);
  removed->functions.reset();
}

STANDIN_API void standinRemoveMemoryFiles() {
  for (NameShard& names : kernel().nameShards) {
    const std::lock_guard<std::mutex> lock(names.mutex);
    names.memoryFiles.clear();
  }
}

}  // extern "C"
