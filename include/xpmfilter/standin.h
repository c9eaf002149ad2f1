/* The stand-in kernel's host controls, beside the kernel services of xpmfilter/kernel.h: its
 * counters, its in-memory files and the host's own files. libxpmfilter-standin (hostkernel.dll on Windows) exports them
 * for a host that lets the stand-in kernel do its file and memory work. Valid C11 and C++.
 *
 * File names are UTF-16 and NUL-terminated, as the filter passes them to kernelOpen: a name
 * that the kernel finds among the host's own files opens that file, else one among its memory
 * files that file, any other name a file of the file system. Every function may be called from several threads at once. */
#ifndef XPMFILTER_STANDIN_H
#define XPMFILTER_STANDIN_H

#include <stddef.h>
#include <stdint.h>

/* FltChar16 */
#include "xpmfilter/kernel.h"

#if defined(_WIN32)
#define XPM_STANDIN_API
#else
#define XPM_STANDIN_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The kernel's counters, since the last standinResetCounters() unless said otherwise. */
typedef struct StandinStats {
  int64_t allocations;       /* kernelAlloc calls that returned a block */
  int64_t failedAllocations; /* kernelAlloc calls that returned null */
  int64_t frees;             /* kernelFree calls */
  int64_t liveBlocks;        /* blocks taken and not yet released (never reset) */
  int64_t liveBytes;         /* bytes of those blocks (never reset) */
  int64_t peakBytes;         /* the highest liveBytes since the reset */
  int64_t opens;             /* kernelOpen calls that returned a handle */
  int64_t closes;            /* kernelClose calls */
  int64_t openHandles;       /* handles open now (never reset) */
  int64_t reads;             /* kernelRead calls */
  int64_t bytesRead;         /* bytes those calls delivered */
  int64_t writes;            /* kernelWrite calls */
  int64_t bytesWritten;      /* bytes those calls took */
  int64_t seeks;             /* kernelSeek calls */
  /* Calls the kernel made of the file system for files on disk: each read() and write() of an
   * unbuffered file, and each block a buffered file handed to its stream. */
  int64_t diskReads;
  int64_t diskWrites;
  int64_t getPalettes; /* kernelGetPalette calls */
  int64_t setPalettes; /* kernelSetPalette calls */
  /* Misuse of the services: a handle or block the kernel did not hand out, a foreign origin. */
  int64_t errors;
  int32_t lastOpenMode;       /* the mode of the last kernelOpen call */
  int32_t lastOpenPermission; /* its permission */
} StandinStats;

/* Copies the counters into *stats. */
XPM_STANDIN_API void standinGetStats(StandinStats* stats);
/* Starts the counters that are not live counts again from 0. */
XPM_STANDIN_API void standinResetCounters(void);

/* Makes the memory file name hold a copy of the size bytes at data (data may be null when size
 * is 0), in place of what it held. Opening a memory file for writing empties it. */
XPM_STANDIN_API void standinPutMemoryFile(const FltChar16* name, const void* data, size_t size);
/* Gives the memory file name (made when missing) size bytes, keeping the ones it had up to that
 * size, and returns them to be filled in place until the file next changes: bytes past the old
 * ones hold nothing defined and cost no memory until written, so a host reads a file into it
 * without a second copy. Null, with the file as it was, when the kernel cannot hold that many. */
XPM_STANDIN_API uint8_t* standinResizeMemoryFile(const FltChar16* name, size_t size);
/* Returns 1 and the file's current bytes in *data and *size (valid until the file next
 * changes), or 0 when there is no memory file of that name. */
XPM_STANDIN_API int32_t standinGetMemoryFile(const FltChar16* name, const uint8_t** data,
                                             size_t* size);
/* Removes the memory file of that name, if there is one. */
XPM_STANDIN_API void standinRemoveMemoryFile(const FltChar16* name);
/* Removes every memory file. */
XPM_STANDIN_API void standinRemoveMemoryFiles(void);

/* A file of the host's own: every read and write of a handle that the kernel opens under its
 * name goes to the host's functions, so that a host serves bytes it holds elsewhere (a private
 * copy of a file behind a descriptor, a buffer of its own) or takes the bytes the filter writes
 * as they are written. A call of a function holds the file's lock: the functions of one file are
 * never called at once, and none may remove or replace its own file. */
typedef struct StandinHostFile {
  void* context; /* handed to each function */
  /* Copies up to count bytes from offset into buffer: the bytes given, 0 at the end, -1 on
   * failure. Null: the file cannot be opened for reading. */
  int32_t (*read)(void* context, int64_t offset, void* buffer, int32_t count);
  /* Takes the count bytes that follow the ones written before: count, or -1 when they cannot all
   * go. Null: the file cannot be opened for writing. A written file is written in order: a seek
   * only tells where it stands. */
  int32_t (*write)(void* context, const void* buffer, int32_t count);
  int64_t size; /* the bytes a reading handle finds, for a seek from the end */
} StandinHostFile;
/* Registers the host file name, replacing one of that name; the kernel keeps a copy of *file. */
XPM_STANDIN_API void standinPutHostFile(const FltChar16* name, const StandinHostFile* file);
/* Removes the host file name: once this returns, its functions are never called again, and
 * handles still open on it fail every read and write. */
XPM_STANDIN_API void standinRemoveHostFile(const FltChar16* name);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* XPMFILTER_STANDIN_H */
