// The host controls of the stand-in kernel, beside the kernel services of xpmfilter/kernel.h: its
// counters and in-memory files. A plain C interface, because it crosses the kernel library's
// boundary. The test controls are in standin_controls.h.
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
  int64_t errors;  // misuse: unknown handle or block, foreign origin (standinLastError tells)
  int32_t lastOpenMode;
  int32_t lastOpenPermission;
};

STANDIN_API void standinGetStats(StandinStats* stats);
STANDIN_API void standinResetCounters();

// In-memory files, found by exact name before the file system is asked. Opening a memory file for
// writing empties it. Data is copied.
STANDIN_API void standinPutMemoryFile(const char16_t* name, const void* data, size_t size);
// Gives the memory file name (made when missing) size bytes, keeping the ones it had up to that
// size, and returns them to be filled in place until the file next changes: bytes past the old
// ones hold nothing defined and cost no memory until written, so a host reads a file into it
// without a second copy. Null, with the file as it was, when the kernel cannot hold that many.
STANDIN_API uint8_t* standinResizeMemoryFile(const char16_t* name, size_t size);
// Returns 1 and the file's current bytes (valid until the file next changes), or 0.
STANDIN_API int32_t standinGetMemoryFile(const char16_t* name, const uint8_t** data, size_t* size);
// Removes the one memory file of that name, if there is one.
STANDIN_API void standinRemoveMemoryFile(const char16_t* name);
STANDIN_API void standinRemoveMemoryFiles();

}  // extern "C"
