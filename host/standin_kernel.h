// The host controls of the stand-in kernel, beside the kernel services of xpmfilter/kernel.h: its
// counters, in-memory files and the host's own files. A plain C interface, because it crosses the
// kernel library's boundary. The test controls are in standin_controls.h.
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

// A file of the host's own: every read and write of a handle the kernel opens under its name goes
// to the host's functions, so that the host serves bytes it holds elsewhere (a private copy of a
// file behind a descriptor) or takes the bytes a filter writes as they are written. Found by
// exact name before the memory files and the file system.
struct StandinHostFile {
  void* context;
  // Up to count bytes from offset into buffer: the bytes given, 0 at the end, -1 on failure.
  // Null: the file cannot be opened for reading.
  int32_t (*read)(void* context, int64_t offset, void* buffer, int32_t count);
  // The count bytes that follow the ones written before: count, or -1 when they cannot all go.
  // Null: the file cannot be opened for writing.
  int32_t (*write)(void* context, const void* buffer, int32_t count);
  int64_t size;  // the bytes a reading handle finds, for a seek from the end
};
// Registers the file under name, replacing one of that name; the kernel keeps a copy of the record.
STANDIN_API void standinPutHostFile(const char16_t* name, const struct StandinHostFile* file);
// Removes it: handles still open on it fail every read and write from then on, and the host's
// functions are never called again once this returns.
STANDIN_API void standinRemoveHostFile(const char16_t* name);

}  // extern "C"
