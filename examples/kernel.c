/* The eleven kernel services over stdio and malloc: enough kernel for the filter. File names are
 * taken as UTF-16 of ASCII. On Windows this is built as hostkernel.dll with lib/hostkernel.def,
 * which exports the services under the ordinals the filter imports. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <xpmfilter/kernel.h>
#include <xpmfilter/records.h>

int64_t kernelOpen(const FltChar16* fileName, int32_t mode, int32_t permission) {
  char name[4096];
  size_t i = 0;
  FILE* file;
  (void)permission;
  for (; fileName[i] != 0 && i + 1 < sizeof name; ++i)
    name[i] = (char)fileName[i];
  name[i] = 0;
  file = fopen(name, mode == KERNEL_MODE_READ ? "rb" : "wb");
  return file != NULL ? (int64_t)(intptr_t)file : KERNEL_INVALID_HANDLE;
}
int32_t kernelClose(int64_t handle) {
  return fclose((FILE*)(intptr_t)handle) == 0 ? 0 : -1;
}
int64_t kernelSeek(int64_t handle, int64_t offset, int32_t origin) {
  FILE* file = (FILE*)(intptr_t)handle;
  return fseek(file, (long)offset, origin) == 0 ? (int64_t)ftell(file) : -1;
}
int32_t kernelRead(int64_t handle, void* buffer, int32_t count) {
  return (int32_t)fread(buffer, 1, (size_t)count, (FILE*)(intptr_t)handle);
}
int32_t kernelWrite(int64_t handle, const void* buffer, int32_t count) {
  return (int32_t)fwrite(buffer, 1, (size_t)count, (FILE*)(intptr_t)handle);
}
void* kernelAlloc(size_t count, size_t size, int32_t line, const FltChar16* origin) {
  (void)line, (void)origin;
  return size != 0 && count > SIZE_MAX / size ? NULL : malloc(count * size + 1);
}
void kernelFree(void* block, int32_t line, const FltChar16* origin) {
  (void)line, (void)origin;
  free(block);
}
void kernelFill(void* block, int32_t value, size_t count) {
  memset(block, value, count);
}
void kernelCopy(void* destination, const void* source, size_t count) {
  memmove(destination, source, count);
}
int32_t kernelGetPalette(FltBitmap* bitmap, int32_t first, int32_t count, uint8_t* entries) {
  memcpy(entries, (uint8_t*)bitmap->palette + first * 4, (size_t)count * 4);
  return count;
}
int32_t kernelSetPalette(FltBitmap* bitmap, const uint8_t* entries, int32_t count) {
  memcpy(bitmap->palette, entries, (size_t)count * 4);
  bitmap->colorCount = count;
  return count;
}
