/* Services of the host toolkit's kernel library. The filter does all file, memory and palette
 * work through them. On Windows the filter imports them from the kernel DLL by ordinal only (the
 * KERNEL_ORDINAL_ values); on Linux they stay undefined in the filter and are resolved from the
 * host process when it loads the filter (a program that defines them exports them, as with
 * -rdynamic). A host that implements them includes this header beside its own definitions:
 * nothing here asks for dllimport or dllexport. The filter may call them from any thread that
 * calls it. */
#ifndef XPMFILTER_KERNEL_H
#define XPMFILTER_KERNEL_H

#include <stddef.h>
#include <stdint.h>

#ifndef __cplusplus
#include <uchar.h>
#endif

/* File names are UTF-16. The bitmap is the host's record (records.h); the palette services only
 * pass it on. */
typedef char16_t FltChar16;
typedef struct FltBitmap FltBitmap;
/* A kernel palette: 256 entries of 4 bytes, blue, green, red and 0. */
#define FLT_PALETTE_ENTRIES ((int32_t)256)
#define FLT_PALETTE_ENTRY_BYTES ((int32_t)4)

#ifdef __cplusplus
extern "C" {
#endif

/* Opens the file of that name (UTF-16, NUL-terminated) and returns a handle, which is never 0 or
 * -1 (KERNEL_INVALID_HANDLE, the answer on failure). The filter passes mode KERNEL_MODE_READ to
 * read an existing file and KERNEL_MODE_WRITE_CREATE to write one, created when missing and
 * holding exactly what is then written (an existing file is cut short); permission is always
 * KERNEL_PERMISSION. */
int64_t kernelOpen(const FltChar16* fileName, int32_t mode, int32_t permission);
/* Closes the handle; returns 0, or -1 when the file could not be completed. Never given -1. */
int32_t kernelClose(int64_t handle);
/* Moves to offset from the start (KERNEL_SEEK_SET) or the end (KERNEL_SEEK_END); returns the new
 * position, or -1. The filter rewinds with it, and learns a file's size from a seek to its end
 * (a kernel that cannot tell answers -1: the filter then does without). */
int64_t kernelSeek(int64_t handle, int64_t offset, int32_t origin);
/* Reads up to count bytes at the position; returns the number read (fewer than count is no
 * end), 0 at the end of the file, -1 on failure. The filter takes 0 and -1 alike as the end of
 * the data. */
int32_t kernelRead(int64_t handle, void* buffer, int32_t count);
/* Writes the count bytes at the position; returns the number written, or -1. */
int32_t kernelWrite(int64_t handle, const void* buffer, int32_t count);
/* Returns a block of count * size bytes, or null (also when the product overflows). Its bytes
 * are undefined. line and origin (UTF-16) name the caller, for the kernel's bookkeeping only. */
void* kernelAlloc(size_t count, size_t size, int32_t line, const FltChar16* origin);
/* Releases a block that kernelAlloc returned. */
void kernelFree(void* block, int32_t line, const FltChar16* origin);
/* Sets each of the count bytes at block to value. */
void kernelFill(void* block, int32_t value, size_t count);
/* Copies exactly count bytes, NUL bytes included. */
void kernelCopy(void* destination, const void* source, size_t count);
/* Copies count entries of the bitmap's palette (its palette field), from entry first, to
 * entries; returns the count. Each entry is 4 bytes: blue, green, red, 0. A save reads all 256. */
int32_t kernelGetPalette(FltBitmap* bitmap, int32_t first, int32_t count, uint8_t* entries);
/* Gives the bitmap these count entries (4 bytes each, blue, green, red, 0) as its palette: they
 * go into its palette storage, and its colorCount becomes count. Returns the count. A load of an
 * 8-bit image calls it once, before the first row. */
int32_t kernelSetPalette(FltBitmap* bitmap, const uint8_t* entries, int32_t count);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* The ordinals under which the kernel DLL exports each service. */
#define KERNEL_ORDINAL_GET_PALETTE 74
#define KERNEL_ORDINAL_ALLOC 135
#define KERNEL_ORDINAL_FREE 137
#define KERNEL_ORDINAL_COPY 144
#define KERNEL_ORDINAL_FILL 146
#define KERNEL_ORDINAL_CLOSE 183
#define KERNEL_ORDINAL_OPEN 184
#define KERNEL_ORDINAL_READ 185
#define KERNEL_ORDINAL_SEEK 187
#define KERNEL_ORDINAL_WRITE 188
#define KERNEL_ORDINAL_SET_PALETTE 216

/* Open modes and permission as the filter passes them. */
#define KERNEL_MODE_READ ((int32_t)0)             /* read an existing file */
#define KERNEL_MODE_WRITE_CREATE ((int32_t)0x102) /* write a file, created when missing */
#define KERNEL_PERMISSION ((int32_t)0x100)
/* Origins of kernelSeek. */
#define KERNEL_SEEK_SET ((int32_t)0)
#define KERNEL_SEEK_END ((int32_t)2)
/* kernelOpen's answer for a file it cannot open. */
#define KERNEL_INVALID_HANDLE ((int64_t)-1)

#endif /* XPMFILTER_KERNEL_H */
