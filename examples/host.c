/* A host in C: loads the filter by path, asks fltInfo about a file that it opened through its own
 * kernel (kernel.c), loads the file with fltLoad and prints its size, depth, colours and a
 * checksum of the rows and palette; given OUT, it then saves the picture there with fltSave.
 *   example_host FILTER IMAGE.xpm [OUT.xpm]
 * Every depth loads and saves: 8 bits (palette), 16, 24 and 32 (direct colour). */
#include <stdio.h>
#include <stdlib.h>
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

#define NAME_UNITS 4096

/* Stores the entry point's address in *entry (through memcpy: C converts no object pointer to a
 * function pointer); false when the library lacks it. */
static int findEntry(void* library, const char* name, void* entry) {
  Symbol symbol = library != NULL ? FIND(library, name) : NULL;
  memcpy(entry, &symbol, sizeof symbol);
  return symbol != NULL;
}

/* The host's picture: the bitmap record the filter sees, and the rows it describes, top row
 * first, each rowBytes long; capacity bytes are held for them. */
typedef struct Picture {
  FltBitmap bitmap;
  uint8_t palette[FLT_PALETTE_ENTRIES * FLT_PALETTE_ENTRY_BYTES];
  uint8_t* pixels;
  size_t rowBytes;
  size_t capacity;
} Picture;

static uint8_t* rowOf(Picture* picture, int32_t index) {
  return picture->pixels + picture->rowBytes * (size_t)index;
}

/* Room for the rows up to index. It grows with the rows that arrive, not with the size the
 * file's header claims: a short file that claims a huge image costs little. */
static int holdRow(Picture* picture, int32_t index) {
  size_t needed = picture->rowBytes * ((size_t)index + 1);
  size_t whole = picture->rowBytes * (size_t)picture->bitmap.height;
  size_t grown = picture->capacity * 2 > needed ? picture->capacity * 2 : needed;
  uint8_t* pixels;
  if (needed <= picture->capacity) return 1;
  pixels = (uint8_t*)realloc(picture->pixels, grown < whole ? grown : whole);
  if (pixels == NULL) return 0;
  picture->pixels = pixels;
  picture->capacity = grown < whole ? grown : whole;
  return 1;
}

/* loadRowCallback: the row's bytes are the filter's until the call returns, so they are copied
 * to the row of that index. The rows come in order, row 0 first. */
static int32_t takeRow(void* context, FltBitmap* bitmap, uint8_t* row, uint32_t flags,
                       int32_t index, int32_t rows, void* data) {
  Picture* picture = (Picture*)data;
  (void)context, (void)bitmap, (void)flags, (void)rows;
  if (index < 0 || index >= picture->bitmap.height) return FLT_ERR_READ;
  if (!holdRow(picture, index)) return FLT_ERR_NOMEM;
  memcpy(rowOf(picture, index), row, picture->rowBytes);
  return FLT_CALLBACK_GO_ON;
}

/* saveStartCallback: hands the filter the buffer that saveRowCallback fills row by row. */
static int32_t startSave(FltBitmap* bitmap, void** saveContext, int32_t bitsPerPixel,
                         uint32_t* saveParam, uint8_t** rowBuffer, int32_t one, void* userData,
                         void* userData2, void** saveExtra) {
  Picture* picture = (Picture*)userData;
  (void)bitmap, (void)bitsPerPixel, (void)saveParam, (void)one, (void)userData2;
  *saveContext = picture;
  *saveExtra = NULL;
  *rowBuffer = (uint8_t*)malloc(picture->rowBytes);
  return *rowBuffer != NULL ? FLT_CALLBACK_GO_ON : FLT_ERR_NOMEM;
}
static int32_t giveRow(FltBitmap* bitmap, void* saveContext, uint8_t* rowBuffer, int32_t index,
                       int32_t one, uint32_t saveParam, void* userData, void* userData2,
                       void* saveExtra) {
  Picture* picture = (Picture*)saveContext;
  (void)bitmap, (void)one, (void)saveParam, (void)userData, (void)userData2, (void)saveExtra;
  if (index < 0 || index >= picture->bitmap.height) return 0;
  memcpy(rowBuffer, rowOf(picture, index), picture->rowBytes);
  return FLT_CALLBACK_GO_ON;
}
static int32_t endSave(FltBitmap* bitmap, void** saveContext, uint32_t* saveParam,
                       uint8_t** rowBuffer, void** saveExtra) {
  (void)bitmap, (void)saveContext, (void)saveParam, (void)saveExtra;
  free(*rowBuffer);
  *rowBuffer = NULL;
  return FLT_CALLBACK_GO_ON;
}

static uint32_t checksum = 2166136261u; /* FNV-1a over the rows and the palette */
static void add(const uint8_t* bytes, size_t count) {
  while (count-- > 0)
    checksum = (checksum ^ *bytes++) * 16777619u;
}

/* The name as the kernel takes it: UTF-16 (of ASCII here, as kernel.c reads it back). */
static void toName(const char* text, FltChar16* name) {
  size_t i;
  for (i = 0; text[i] != 0 && i + 1 < NAME_UNITS; ++i)
    name[i] = (FltChar16)(unsigned char)text[i];
  name[i] = 0;
}

/* fltInfo on the file, through a handle of the host's own; FLT_OK or the refusal. */
static int32_t askInfo(FltInfoFunction fltInfo, const FltChar16* name, FltImageInfo* info) {
  FltInfoRequest request;
  int32_t result;
  memset(&request, 0, sizeof request);
  request.fileHandle = kernelOpen(name, KERNEL_MODE_READ, KERNEL_PERMISSION);
  if (request.fileHandle == KERNEL_INVALID_HANDLE) return FLT_ERR_OPEN;
  request.imageInfo = info;
  result = fltInfo(&request);
  kernelClose(request.fileHandle);
  return result;
}

/* Why a picture of what fltInfo reported cannot be held, or NULL when it can. The filter reports
 * the size as the file writes it, 0 or less included. */
static const char* sizeFault(const FltImageInfo* info, size_t* rowBytes) {
  int32_t depth = info->bitsPerPixel;
  if (info->width <= 0 || info->height <= 0) return "the image has no pixels";
  if (depth != 8 && depth != 16 && depth != 24 && depth != 32) return "an unknown depth";
  *rowBytes = (size_t)info->width * (size_t)(depth / 8);
  if ((size_t)info->height > (size_t)-1 / *rowBytes) return "too large to hold";
  return NULL;
}

static int save(FltSaveFunction fltSave, Picture* picture, const char* out) {
  static FltChar16 name[NAME_UNITS];
  FltSaveRequest request;
  int32_t result;
  memset(&request, 0, sizeof request);
  toName(out, name);
  request.fileName = name;
  request.bitmap = &picture->bitmap;
  request.userData = picture;
  request.saveStartCallback = startSave;
  request.saveRowCallback = giveRow;
  request.saveEndCallback = endSave;
  result = fltSave(&request);
  if (result != FLT_OK) return fprintf(stderr, "%s: fltSave: %d\n", out, (int)result), 1;
  return 0;
}

int main(int argc, char** argv) {
  static FltImageInfo info;
  static FltChar16 name[NAME_UNITS];
  static Picture picture;
  FltLoadRequest load;
  void* filter = argc == 3 || argc == 4 ? OPEN_LIBRARY(argv[1]) : NULL;
  FltInfoFunction fltInfo;
  FltLoadFunction fltLoad;
  FltSaveFunction fltSave;
  const char* fault;
  int32_t result;
  int status;
  if (!findEntry(filter, "fltInfo", &fltInfo) || !findEntry(filter, "fltLoad", &fltLoad) ||
      !findEntry(filter, "fltSave", &fltSave))
    return fprintf(stderr, "usage: %s FILTER IMAGE [OUT]\n", argv[0]), 2;
  toName(argv[2], name);
  result = askInfo(fltInfo, name, &info);
  if (result != FLT_OK) return fprintf(stderr, "%s: fltInfo: %d\n", argv[2], (int)result), 1;
  fault = sizeFault(&info, &picture.rowBytes);
  if (fault != NULL) {
    fprintf(stderr, "%s: refused: %s (%d x %d, %d bits per pixel)\n", argv[2], fault,
            (int)info.width, (int)info.height, (int)info.bitsPerPixel);
    return 1;
  }

  /* The host makes the bitmap from fltInfo's answer before fltLoad, which neither reads nor sets
   * its size and depth (fltSave does read them). */
  picture.bitmap.width = info.width;
  picture.bitmap.height = info.height;
  picture.bitmap.bitsPerPixel = info.bitsPerPixel;
  picture.bitmap.palette = picture.palette;
  picture.bitmap.rowOrder = FLT_ROW_ORDER_TOP_DOWN;
  memset(&load, 0, sizeof load);
  load.fileName = name;
  load.bitmap = &picture.bitmap;
  load.loadRowCallback = takeRow;
  load.userData = &picture;
  result = fltLoad(&load);
  if (result != FLT_OK) {
    free(picture.pixels);
    return fprintf(stderr, "%s: fltLoad: %d\n", argv[2], (int)result), 1;
  }
  add(picture.pixels, picture.rowBytes * (size_t)info.height);
  /* A direct-colour load clears the palette field; a palette load leaves it and the count. */
  if (picture.bitmap.palette != NULL) {
    add(picture.palette, (size_t)picture.bitmap.colorCount * FLT_PALETTE_ENTRY_BYTES);
  }
  printf("%dx%d %d bits, %d colours, checksum %08x\n", (int)info.width, (int)info.height,
         (int)info.bitsPerPixel, (int)picture.bitmap.colorCount, (unsigned)checksum);
  status = argc == 4 ? save(fltSave, &picture, argv[3]) : 0;
  free(picture.pixels);
  return status;
}
