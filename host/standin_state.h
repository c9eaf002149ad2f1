// The stand-in kernel's state, shared by its services (standin_kernel.cpp) and the test controls
// (standin_controls.cpp), which only the test builds link. Internal to the kernel library.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/standin_controls.h"
#include "host/standin_kernel.h"

namespace standin {

constexpr int64_t kDefaultMemoryLimit = int64_t{1} << 30;  // a kernel that has 1 GiB to give

struct Fault {
  int64_t nth = 0;
  bool persistent = false;
  int64_t calls = 0;
  // Counts one call and tells whether it fails.
  bool hit() {
    ++calls;
    return nth != 0 && (calls == nth || (persistent && calls > nth));
  }
};

// A service that calls the host's raise function at its nth call.
struct Raise {
  int32_t service = 0;
  int64_t nth = 0;
  int64_t calls = 0;
  void (*raise)() = nullptr;
};

struct MemoryFile {
  std::vector<uint8_t> bytes;
};

struct OpenFile {
  std::FILE* stream = nullptr;         // a file on disk, buffered
  int descriptor = -1;                 // or one read and written by single system calls
  std::shared_ptr<MemoryFile> memory;  // or an in-memory file
  size_t position = 0;                 // in the memory file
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
  std::u16string origin;
};

struct Kernel {
  std::vector<std::unique_ptr<OpenFile>> files;  // index = handle - kHandleBase
  std::map<std::u16string, std::shared_ptr<MemoryFile>> memoryFiles;
  std::unordered_map<void*, Block> blocks;
  StandinStats stats{};
  Fault allocFault, readFault, writeFault;
  Raise raise;
  int32_t failOpens = 0;
  int32_t failCloses = 0;  // closes that release the handle but report a failed flush
  int32_t readLimit = 0;
  int32_t writeLimit = 0;
  int64_t memoryLimit = kDefaultMemoryLimit;
  bool unbuffered = false;  // disk files opened from now on
  bool checkOrigin = false;
  std::u16string expectedOrigin;
  std::string lastError;  // the latest misuse, for a test to show
};

std::mutex& kernelMutex();
Kernel& kernel();

// A UTF-16 name as the system's bytes (see narrow in standin_kernel.cpp).
std::string narrow(const char16_t* text);

}  // namespace standin
