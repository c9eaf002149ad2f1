/* Services of the host toolkit's kernel library. The filter does all file, memory and palette
 * work through them. On Windows the filter imports them from the kernel DLL by ordinal only (the
 * KERNEL_ORDINAL_ values); on Linux they stay undefined in the filter and are resolved from the
 * host process when it loads the filter. A host that implements them includes this header beside
 * its own definitions: nothing here asks for dllimport or dllexport. */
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

/* Returns a handle, or -1 on failure. */
int64_t kernelOpen(const FltChar16* fileName, int32_t mode, int32_t permission);
int32_t kernelClose(int64_t handle);
/* Returns the new position, or -1. */
int64_t kernelSeek(int64_t handle, int64_t offset, int32_t origin);
/* Returns the number of bytes read, 0 at the end of the file, -1 on failure. */
int32_t kernelRead(int64_t handle, void* buffer, int32_t count);
/* Returns the number of bytes written, or -1. */
int32_t kernelWrite(int64_t handle, const void* buffer, int32_t count);
/* Returns a block of count * size bytes, or null. Contents are undefined. line and origin name
 * the caller, for the kernel's bookkeeping. */
void* kernelAlloc(size_t count, size_t size, int32_t line, const FltChar16* origin);
void kernelFree(void* block, int32_t line, const FltChar16* origin);
void kernelFill(void* block, int32_t value, size_t count);
void kernelCopy(void* destination, const void* source, size_t count);
/* Palette entries are 4 bytes each: blue, green, red, 0. */
int32_t kernelGetPalette(FltBitmap* bitmap, int32_t first, int32_t count, uint8_t* entries);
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
#define KERNEL_MODE_READ ((int32_t)0)
#define KERNEL_MODE_WRITE_CREATE ((int32_t)0x102)
#define KERNEL_PERMISSION ((int32_t)0x100)
#define KERNEL_SEEK_SET ((int32_t)0)
#define KERNEL_SEEK_END ((int32_t)2)
#define KERNEL_INVALID_HANDLE ((int64_t)-1)

#endif /* XPMFILTER_KERNEL_H */
