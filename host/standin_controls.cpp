// The stand-in kernel's test controls: faults, limits, exceptions from inside a service, the
// unbuffered mode and the bookkeeping checks. Linked only into test and benchmark programs (and
// the test build of the kernel DLL): the shipped kernel library has none of them.
#include "host/standin_controls.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "host/standin_state.h"

using namespace standin;

extern "C" {

STANDIN_API void standinResetFaults() {
  const std::lock_guard<std::mutex> lock(kernelMutex());
  Kernel& k = kernel();
  k.allocFault = {};
  k.readFault = {};
  k.writeFault = {};
  k.failOpens = 0;
  k.failCloses = 0;
  k.readLimit = 0;
  k.writeLimit = 0;
  k.memoryLimit = kDefaultMemoryLimit;
  k.raise = {};
}

STANDIN_API void standinFailAllocation(int64_t n, int32_t persistent) {
  const std::lock_guard<std::mutex> lock(kernelMutex());
  kernel().allocFault = Fault{n, persistent != 0, 0};
}
STANDIN_API void standinFailRead(int64_t n, int32_t persistent) {
  const std::lock_guard<std::mutex> lock(kernelMutex());
  kernel().readFault = Fault{n, persistent != 0, 0};
}
STANDIN_API void standinFailWrite(int64_t n, int32_t persistent) {
  const std::lock_guard<std::mutex> lock(kernelMutex());
  kernel().writeFault = Fault{n, persistent != 0, 0};
}
STANDIN_API void standinFailOpens(int32_t count) {
  const std::lock_guard<std::mutex> lock(kernelMutex());
  kernel().failOpens = count;
}
STANDIN_API void standinFailCloses(int32_t count) {
  const std::lock_guard<std::mutex> lock(kernelMutex());
  kernel().failCloses = count;
}
STANDIN_API void standinLimitReads(int32_t maxBytes) {
  const std::lock_guard<std::mutex> lock(kernelMutex());
  kernel().readLimit = maxBytes;
}
STANDIN_API void standinLimitWrites(int32_t maxBytes) {
  const std::lock_guard<std::mutex> lock(kernelMutex());
  kernel().writeLimit = maxBytes;
}
STANDIN_API void standinSetMemoryLimit(int64_t liveBytes) {
  const std::lock_guard<std::mutex> lock(kernelMutex());
  kernel().memoryLimit = liveBytes > 0 ? liveBytes : kDefaultMemoryLimit;
}

STANDIN_API void standinSetUnbuffered(int32_t on) {
  const std::lock_guard<std::mutex> lock(kernelMutex());
  kernel().unbuffered = on != 0;
}

STANDIN_API void standinRaiseInService(int32_t service, int64_t n, void (*raise)(void)) {
  const std::lock_guard<std::mutex> lock(kernelMutex());
  kernel().raise = Raise{service, n, 0, n > 0 ? raise : nullptr};
}

STANDIN_API void standinExpectOrigin(const char16_t* origin) {
  const std::lock_guard<std::mutex> lock(kernelMutex());
  Kernel& k = kernel();
  k.checkOrigin = origin != nullptr;
  k.expectedOrigin = origin != nullptr ? origin : u"";
}

STANDIN_API size_t standinDescribeLiveBlocks(char* text, size_t capacity) {
  const std::lock_guard<std::mutex> lock(kernelMutex());
  std::string all;
  for (const auto& [address, block] : kernel().blocks) {
    all += "line " + std::to_string(block.line) + " origin " + narrow(block.origin.c_str()) +
           " bytes " + std::to_string(block.bytes) + "\n";
  }
  if (text != nullptr && capacity > 0) {
    size_t n = std::min(all.size(), capacity - 1);
    std::memcpy(text, all.data(), n);
    text[n] = 0;
  }
  return all.size();
}

STANDIN_API size_t standinLastError(char* text, size_t capacity) {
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
