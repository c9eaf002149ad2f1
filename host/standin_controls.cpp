// The stand-in kernel's test controls: faults, limits, exceptions from inside a service, the
// unbuffered mode and the bookkeeping checks. Linked only into test and benchmark programs (and
// the test build of the kernel DLL): the shipped kernel library has none of them.
#include "host/standin_controls.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "host/standin_state.h"

using namespace standin;

extern "C" {

// Leaves the expected origin as it is, so a test that set one has to pass null to
// standinExpectOrigin itself.
STANDIN_API void standinResetFaults() {
  Kernel& k = kernel();
  k.allocFault.set(0, false);
  k.readFault.set(0, false);
  k.writeFault.set(0, false);
  k.failOpens.store(0);
  k.failCloses.store(0);
  k.readLimit.store(0);
  k.writeLimit.store(0);
  k.memoryLimit.store(kDefaultMemoryLimit);
  // A null pointer alone disarms the raise, since maybeRaise returns on it before it looks at the
  // service or the counts.
  k.raise.raise.store(nullptr);
}

STANDIN_API void standinFailAllocation(int64_t n, int32_t persistent) {
  kernel().allocFault.set(n, persistent != 0);
}
STANDIN_API void standinFailRead(int64_t n, int32_t persistent) {
  kernel().readFault.set(n, persistent != 0);
}
STANDIN_API void standinFailWrite(int64_t n, int32_t persistent) {
  kernel().writeFault.set(n, persistent != 0);
}
STANDIN_API void standinFailOpens(int32_t count) {
  kernel().failOpens.store(count);
}
// Replaces any count still left; kernelClose uses one up only for a handle it knows.
STANDIN_API void standinFailCloses(int32_t count) {
  kernel().failCloses.store(count);
}
STANDIN_API void standinLimitReads(int32_t maxBytes) {
  kernel().readLimit.store(maxBytes);
}
STANDIN_API void standinLimitWrites(int32_t maxBytes) {
  kernel().writeLimit.store(maxBytes);
}
// A limit below the bytes already live frees nothing, but kernelAlloc then refuses even an empty
// block.
STANDIN_API void standinSetMemoryLimit(int64_t liveBytes) {
  kernel().memoryLimit.store(liveBytes > 0 ? liveBytes : kDefaultMemoryLimit);
}

STANDIN_API void standinSetUnbuffered(int32_t on) {
  kernel().unbuffered.store(on != 0);
}

STANDIN_API void standinRaiseInService(int32_t service, int64_t n, void (*raise)(void)) {
  Raise& r = kernel().raise;
  // Disarmed first and armed last: a service call that loads the new pointer also sees the new
  // service, nth and zeroed count.
  r.raise.store(nullptr);
  r.service.store(service);
  r.nth.store(n);
  r.calls.store(0);
  r.raise.store(n > 0 ? raise : nullptr);
}

STANDIN_API void standinExpectOrigin(const char16_t* origin) {
  // Equal texts intern to the same copy, which lets checkOrigin compare pointers.
  kernel().expectedOrigin.store(origin != nullptr ? internOrigin(origin) : nullptr);
}

STANDIN_API size_t standinDescribeLiveBlocks(char* text, size_t capacity) {
  std::string all;
  for (BlockShard& shard : kernel().blockShards) {
    // Shards are locked one after another, so allocations in other threads can make the list mix
    // different moments.
    const std::lock_guard<std::mutex> lock(shard.mutex);
    for (const auto& [address, block] : shard.blocks) {
      all += "line " + std::to_string(block.line) + " origin " + narrow(block.origin->c_str()) +
             " bytes " + std::to_string(block.bytes) + "\n";
    }
  }
  if (text != nullptr && capacity > 0) {
    // One byte is kept for the terminator: 10 characters with capacity 4 give 3 and a zero, and 10
    // is returned.
    size_t n = std::min(all.size(), capacity - 1);
    std::memcpy(text, all.data(), n);
    text[n] = 0;
  }
  return all.size();
}

STANDIN_API size_t standinLastError(char* text, size_t capacity) {
  // reportError replaces the text under this mutex, so it is held until the copy is done.
  // standinResetCounters leaves the text in place.
  const std::lock_guard<std::mutex> lock(kernelMutex());
  const std::string& error = kernel().lastError;
  if (text != nullptr && capacity > 0) {
    size_t n = std::min(error.size(), capacity - 1);
    std::memcpy(text, error.data(), n);
    text[n] = 0;
  }
  return error.size();
}

}  // extern "C"
