// Test and host controls of the stand-in kernel, beside the kernel services of xpmfilter/kernel.h.
// A plain C interface, because on Windows it crosses the boundary of hostkernel.dll.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#define STANDIN_API
#else
#define STANDIN_API __attribute__((visibility("default")))
#endif

extern "C" {

// Counters since the last standinResetCounters(); live counts are never reset.
struct StandinStats {
  int64_t allocations;  // kernelAlloc calls that returned a block
  int64_t failedAllocations;
  int64_t frees;
  int64_t liveBlocks;
  int64_t liveBytes;
  int64_t peakBytes;  // highest liveBytes since the reset
  int64_t opens;      // successful kernelOpen calls
  int64_t closes;
  int64_t openHandles;
  int64_t reads;  // kernelRead calls
  int64_t bytesRead;
  int64_t writes;  // kernelWrite calls
  int64_t bytesWritten;
  int64_t seeks;
  // Calls the kernel made of the file system for disk files: each read() and write() of an
  // unbuffered file, and each block a buffered file handed to its stream (whose own reads are
  // not counted).
  int64_t diskReads;
  int64_t diskWrites;
  int64_t getPalettes;
  int64_t setPalettes;
  int64_t errors;  // misuse reported on stderr: unknown handle or block, foreign origin
  int32_t lastOpenMode;
  int32_t lastOpenPermission;
};

STANDIN_API void standinGetStats(StandinStats* stats);
STANDIN_API void standinResetCounters();

// Fault injection. Calls are counted from the last standinResetFaults(); n is 1-based and 0 turns
// the fault off. A persistent fault also fails every later call of its kind.
STANDIN_API void standinResetFaults();
STANDIN_API void standinFailAllocation(int64_t n, int32_t persistent);
STANDIN_API void standinFailRead(int64_t n, int32_t persistent);
STANDIN_API void standinFailWrite(int64_t n, int32_t persistent);
STANDIN_API void standinFailOpens(int32_t count);  // the next count opens fail
// The next count closes release the handle but answer -1, as when the last buffered bytes
// cannot be written.
STANDIN_API void standinFailCloses(int32_t count);
STANDIN_API void standinLimitReads(int32_t maxBytes);       // at most maxBytes per read; 0: off
STANDIN_API void standinLimitWrites(int32_t maxBytes);      // short writes; 0: off
STANDIN_API void standinSetMemoryLimit(int64_t liveBytes);  // total live bytes; 0: default

// Services that can be made to raise an exception of the host's own, as a kernel written in C++
// may: at the nth call of the service (1-based, counted from this call; 0 turns it off) the
// service calls raise, which throws, from inside the service (holding the kernel's lock, so raise
// must not call the kernel). One service at a time; cleared by standinResetFaults().
enum : int32_t {
  STANDIN_SERVICE_READ = 1,
  STANDIN_SERVICE_WRITE = 2,
  STANDIN_SERVICE_SEEK = 3,
  STANDIN_SERVICE_ALLOC = 4,
};
STANDIN_API void standinRaiseInService(int32_t service, int64_t n, void (*raise)(void));

// Disk files opened from now on are unbuffered when on is not 0: every kernelRead and kernelWrite
// is exactly one read() or write() system call, as on a host kernel that buffers nothing. 0 (the
// default) gives back the buffering kernel. Not a fault: standinResetFaults() leaves it.
STANDIN_API void standinSetUnbuffered(int32_t on);

// Every kernelAlloc and kernelFree whose origin differs from this text counts as an error.
// Null turns the check off.
STANDIN_API void standinExpectOrigin(const char16_t* origin);

// Writes a line per live block ("line N origin O bytes B") into text; returns the length needed.
STANDIN_API size_t standinDescribeLiveBlocks(char* text, size_t capacity);

// In-memory files, found by exact name before the file system is asked. Opening a memory file for
// writing empties it. Data is copied.
STANDIN_API void standinPutMemoryFile(const char16_t* name, const void* data, size_t size);
// Returns 1 and the file's current bytes (valid until the file next changes), or 0.
STANDIN_API int32_t standinGetMemoryFile(const char16_t* name, const uint8_t** data, size_t* size);
STANDIN_API void standinRemoveMemoryFiles();

}  // extern "C"
