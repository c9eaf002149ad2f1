/* A host in C: loads the filter by path, asks fltInfo about a file that it opened through its own
 * kernel (kernel.c), loads the file with fltLoad and prints its size, depth, colours and a
 * checksum of the rows and palette:   example_host FILTER IMAGE.xpm */
#include <stdio.h>
#include <string.h>
#include <xpmfilter/kernel.h>
#include <xpmfilter/records.h>
#ifdef _WIN32
#include <windows.h>
#define OPEN_LIBRARY(path) ((void*)LoadLibraryA(path))
typedef FARPROC Symbol;
#define FIND(library, name) GetProcAddress((HMODULE)(library), name)
#else
#include <dlfcn.h>
#define OPEN_LIBRARY(path) dlopen(path, RTLD_NOW)
typedef void* Symbol;
#define FIND(library, name) dlsym(library, name)
#endif

/* Stores the entry point's address in *entry (through memcpy: C converts no object pointer to a
 * function pointer); false when the library lacks it. */
static int findEntry(void* library, const char* name, void* entry) {
  Symbol symbol = library != NULL ? FIND(library, name) : NULL;
  memcpy(entry, &symbol, sizeof symbol);
  return symbol != NULL;
}

static uint32_t checksum = 2166136261u; /* FNV-1a over every delivered byte */
static void add(const uint8_t* bytes, size_t count) {
  while (count-- > 0)
    checksum = (checksum ^ *bytes++) * 16777619u;
}
static int32_t takeRow(void* context, FltBitmap* bitmap, uint8_t* row, uint32_t flags,
                       int32_t index, int32_t rows, void* data) {
  (void)context, (void)flags, (void)index, (void)rows, (void)data;
  add(row, (size_t)bitmap->width * (size_t)(bitmap->bitsPerPixel / 8));
  return FLT_CALLBACK_GO_ON;
}

int main(int argc, char** argv) {
  static FltImageInfo info;
  static uint8_t palette[FLT_PALETTE_ENTRIES * FLT_PALETTE_ENTRY_BYTES];
  FltInfoRequest infoRequest = {{0}, 0, &info};
  FltBitmap bitmap = {{0}, 0, 0, 0, {0}, 0, palette, FLT_ROW_ORDER_TOP_DOWN};
  FltLoadRequest load = {0};
  FltChar16 name[4096] = {0};
  void* filter = argc == 3 ? OPEN_LIBRARY(argv[1]) : NULL;
  FltInfoFunction fltInfo;
  FltLoadFunction fltLoad;
  int32_t result;
  size_t i;
  if (!findEntry(filter, "fltInfo", &fltInfo) || !findEntry(filter, "fltLoad", &fltLoad))
    return fprintf(stderr, "usage: %s FILTER IMAGE\n", argv[0]), 2;
  for (i = 0; argv[2][i] != 0 && i + 1 < 4096; ++i)
    name[i] = (FltChar16)(unsigned char)argv[2][i];
  infoRequest.fileHandle = kernelOpen(name, KERNEL_MODE_READ, KERNEL_PERMISSION);
  result = fltInfo(&infoRequest);
  if (infoRequest.fileHandle != KERNEL_INVALID_HANDLE) kernelClose(infoRequest.fileHandle);
  if (result != FLT_OK) return fprintf(stderr, "%s: fltInfo: %d\n", argv[2], (int)result), 1;
  bitmap.width = info.width, bitmap.height = info.height, bitmap.bitsPerPixel = info.bitsPerPixel;
  load.fileName = name, load.bitmap = &bitmap, load.loadRowCallback = takeRow;
  result = fltLoad(&load);
  if (result != FLT_OK) return fprintf(stderr, "%s: fltLoad: %d\n", argv[2], (int)result), 1;
  if (bitmap.palette != NULL) add(palette, (size_t)bitmap.colorCount * FLT_PALETTE_ENTRY_BYTES);
  printf("%dx%d %d bits, %d colours, checksum %08x\n", (int)info.width, (int)info.height,
         (int)info.bitsPerPixel, (int)bitmap.colorCount, (unsigned)checksum);
  return 0;
}
