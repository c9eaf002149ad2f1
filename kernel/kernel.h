// Services of the host toolkit's kernel library. The filter does all file, memory and palette
// work through them. On Windows they are imported by ordinal (see ordinals.def); on Linux they
// stay undefined in the filter and are resolved from the host process when it loads the filter.
#pragma once

#include <cstddef>
#include <cstdint>

struct FltBitmap;

extern "C" {

// Returns a handle, or -1 on failure.
int64_t kernelOpen(const char16_t* fileName, int32_t mode, int32_t permission);
int32_t kernelClose(int64_t handle);
// Returns the new position, or -1.
int64_t kernelSeek(int64_t handle, int64_t offset, int32_t origin);
// Returns the number of bytes read, 0 at the end of the file, -1 on failure.
int32_t kernelRead(int64_t handle, void* buffer, int32_t count);
// Returns the number of bytes written, or -1.
int32_t kernelWrite(int64_t handle, const void* buffer, int32_t count);
// Returns a block of count * size bytes, or null. Contents are undefined.
void* kernelAlloc(size_t count, size_t size, int32_t line, const char16_t* origin);
void kernelFree(void* block, int32_t line, const char16_t* origin);
void kernelFill(void* block, int32_t value, size_t count);
void kernelCopy(void* destination, const void* source, size_t count);
// Palette entries are 4 bytes each: blue, green, red, 0.
int32_t kernelGetPalette(FltBitmap* bitmap, int32_t first, int32_t count, uint8_t* entries);
int32_t kernelSetPalette(FltBitmap* bitmap, const uint8_t* entries, int32_t count);

}  // extern "C"

// Open modes and permission as the filter passes them.
inline constexpr int32_t KERNEL_MODE_READ = 0;
inline constexpr int32_t KERNEL_MODE_WRITE_CREATE = 0x102;
inline constexpr int32_t KERNEL_PERMISSION = 0x100;
inline constexpr int32_t KERNEL_SEEK_SET = 0;
inline constexpr int32_t KERNEL_SEEK_END = 2;
inline constexpr int64_t KERNEL_INVALID_HANDLE = -1;
