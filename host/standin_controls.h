// The test controls of the stand-in kernel: faults, limits, exceptions raised inside a service, the
// unbuffered mode and bookkeeping checks. Only test and benchmark programs have them (they link
// standin_controls.cpp, or on Windows the test build of the kernel DLL); the shipped kernel
// library does not export them.
#pragma once

#include "host/standin_kernel.h"

extern "C" {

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
// service calls raise, which throws, from inside the service (before the service holds any lock
// of the kernel). One service at a time; cleared by standinResetFaults().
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

// Writes the latest misuse that the errors counter counted into text; returns the length needed.
STANDIN_API size_t standinLastError(char* text, size_t capacity);

}  // extern "C"
