// The stand-in kernel's state, shared by its services (standin_kernel.cpp) and the test controls
// (standin_controls.cpp), which only the test builds link. Internal to the kernel library.
//
// Calls on different handles and blocks do not wait for each other: each open file has its own
// lock; the table of handles is spread over locks, each thread opening its files in a shard of
// its own, and locked only to find or change an entry; the named files are spread over locks
// chosen by the name; the bookkeeping of blocks is spread over locks chosen by the block's
// address; and counters, faults and settings are atomic.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/standin_controls.h"
#include "host/standin_kernel.h"

namespace standin {

constexpr int64_t kDefaultMemoryLimit = int64_t{1} << 30;  // a kernel that has 1 GiB to give
constexpr auto kRelaxed = std::memory_order_relaxed;

// A fault at the nth call of its kind since it was set; no counting while none is set.
struct Fault {
  std::atomic<int64_t> nth{0};
  std::atomic<bool> persistent{false};
  std::atomic<int64_t> calls{0};

  void set(int64_t n, bool always) {
    nth.store(0);
    calls.store(0);
    persistent.store(always);
    nth.store(n);
  }
  // Counts one call and tells whether it fails.
  bool hit() {
    const int64_t n = nth.load(kRelaxed);
    if (n == 0) return false;
    const int64_t call = calls.fetch_add(1, kRelaxed) + 1;
    return call == n || (persistent.load(kRelaxed) && call > n);
  }
};

// A service that calls the host's raise function at its nth call.
struct Raise {
  std::atomic<int32_t> service{0};
  std::atomic<int64_t> nth{0};
  std::atomic<int64_t> calls{0};
  std::atomic<void (*)()> raise{nullptr};
};

// Bytes that a resize leaves as they come, so that a file grown to be filled in place costs no
// page before it is written.
template <typename T>
struct UnfilledAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UnfilledAllocator<U>;
  };
  UnfilledAllocator() = default;
  template <typename U>
  UnfilledAllocator(const UnfilledAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* at) noexcept {
    ::new (static_cast<void*>(at)) U;
  }
  template <typename U, typename... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
};

struct MemoryFile {
  std::mutex mutex;  // handles of one name share the bytes
  std::vector<uint8_t, UnfilledAllocator<uint8_t>> bytes;
};

// A host file's record, which its handles share: removing the file empties it under its lock, so
// that no call reaches the host once the removal returns.
struct HostFile {
  std::mutex mutex;
  std::optional<StandinHostFile> functions;
};

struct OpenFile {
  std::mutex mutex;                    // one call on the file at a time
  std::FILE* stream = nullptr;         // a file on disk, buffered
  int descriptor = -1;                 // or one read and written by single system calls
  std::shared_ptr<MemoryFile> memory;  // or an in-memory file
  std::shared_ptr<HostFile> host;      // or a file of the host's own
  size_t position = 0;                 // in the memory file or the host file
  bool readable = false;
  bool writable = false;
  std::unique_ptr<char[]> buffer;  // the stream's buffer when reading
  // Writes to a buffered disk file collect here, in a page-aligned block, and reach the stream a
  // whole 64 KiB block at a time, at offsets that are multiples of 64 KiB: a caller's small writes
  // cost a copy each rather than a trip through stdio, and the file system sees aligned writes.
  std::unique_ptr<char[]> pendingStorage;
  char* pending = nullptr;
  size_t pendingBytes = 0;
};

struct Block {
  size_t bytes;
  int32_t line;
  const std::u16string* origin;  // one of the kernel's origins, never freed
};

// The blocks whose bookkeeping one lock guards: those whose address picks this shard.
struct BlockShard {
  std::mutex mutex;
  std::unordered_map<void*, Block> blocks;
};
constexpr size_t kBlockShards = 64;

struct Counters {
  std::atomic<int64_t> allocations{0}, failedAllocations{0}, frees{0}, liveBlocks{0}, liveBytes{0},
      peakBytes{0}, opens{0}, closes{0}, openHandles{0}, reads{0}, bytesRead{0}, writes{0},
      bytesWritten{0}, seeks{0}, diskReads{0}, diskWrites{0}, getPalettes{0}, setPalettes{0},
      errors{0};
  std::atomic<int32_t> lastOpenMode{0}, lastOpenPermission{0};
};

// The open files whose handles one lock guards: handle - kHandleBase is slot * kHandleShards +
// the shard's index.
struct alignas(64) HandleShard {
  std::mutex mutex;                              // the table, not the files in it
  std::vector<std::shared_ptr<OpenFile>> files;  // by slot
};
constexpr size_t kHandleShards = 16;

// The memory files and host files whose names pick this shard.
struct alignas(64) NameShard {
  std::mutex mutex;
  std::map<std::u16string, std::shared_ptr<MemoryFile>, std::less<>> memoryFiles;
  std::map<std::u16string, std::shared_ptr<HostFile>, std::less<>> hostFiles;
};
constexpr size_t kNameShards = 32;

struct Kernel {
  std::array<HandleShard, kHandleShards> handleShards;
  std::array<NameShard, kNameShards> nameShards;
  std::array<BlockShard, kBlockShards> blockShards;
  std::mutex originsMutex;
  std::deque<std::u16string> origins;  // every origin named so far, each kept once
  Counters stats;
  Fault allocFault, readFault, writeFault;
  Raise raise;
  std::atomic<int32_t> failOpens{0};
  std::atomic<int32_t> failCloses{0};  // closes that release the handle but report a failed flush
  std::atomic<int32_t> readLimit{0};
  std::atomic<int32_t> writeLimit{0};
  std::atomic<int64_t> memoryLimit{kDefaultMemoryLimit};
  std::atomic<bool> unbuffered{false};                         // disk files opened from now on
  std::atomic<const std::u16string*> expectedOrigin{nullptr};  // none: not checked
  std::string lastError;  // the latest misuse, for a test to show
};

// Guards lastError, the one piece of state that is neither atomic nor a file's or a shard's.
std::mutex& kernelMutex();
Kernel& kernel();

// The shard of the named files that name belongs to.
NameShard& nameShardOf(std::u16string_view name);

// The kernel's one copy of an origin text, kept for good (see standin_kernel.cpp).
const std::u16string* internOrigin(const char16_t* origin);

// A UTF-16 name as the system's bytes (see narrow in standin_kernel.cpp).
std::string narrow(const char16_t* text);

}  // namespace standin
