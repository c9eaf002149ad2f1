/* Host records, callbacks and result codes exchanged across the filter's boundary.
 *
 * The host owns every record and packs it byte by byte. This is the only place that knows the
 * offsets; each is checked at compile time, in C11 and in C++. The structures describe a record
 * only up to its last field that the filter uses: the host's records may be larger, and the
 * reserved bytes between the fields belong to the host and are never read or written.
 *
 * A host calls the filter's three entry points synchronously, from any thread, each with one
 * request of its own; the filter keeps nothing between calls.
 *   1. fltInfo (FltInfoRequest): the host opens the file with its kernel (kernelOpen, mode
 *      KERNEL_MODE_READ) and passes the handle; the filter recognises the file and fills the
 *      FltImageInfo. It neither closes the handle nor restores its position.
 *   2. The host makes the bitmap from that answer: it sets the FltBitmap's width, height and
 *      bitsPerPixel and gives it palette storage. fltLoad neither reads nor sets them (a later
 *      fltSave of the same bitmap does read them: without them it gives FLT_ERR_DEPTH).
 *   3. fltLoad (FltLoadRequest): the filter opens the file by name through the kernel, gives an
 *      8-bit bitmap its palette (kernelSetPalette), and hands each decoded row to the host's
 *      loadRowCallback, which copies it where the bitmap keeps it.
 *   4. fltSave (FltSaveRequest): the filter creates the file by name through the kernel and asks
 *      the host for the bitmap's rows through saveStartCallback, saveRowCallback and
 *      saveEndCallback.
 *
 * Rows. A row is width pixels, packed, with no padding: 8 bits per pixel, one byte, an index into
 * the palette; 16 bits, two bytes, a little-endian 5-6-5 value (red in the top 5 bits, blue in
 * the low 5); 24 bits, three bytes in the order blue, green, red; 32 bits, four bytes, blue,
 * green, red, alpha. The filter gives a direct-colour pixel's bytes no meaning of its own: it
 * writes them to the file and reads them back in the order they stand in the row. The order
 * above is the host's, and the files of 16, 24 and 32 bits that xpmtool and libxpmhost write
 * hold their pixels in it.
 *
 * None. A colour entry whose colour is None reaches the palette as an ordinary colour, red 178,
 * green 192, blue 220: the palette has no mark for transparency, and a host that wants one reads
 * the file's colour section itself. */
#ifndef XPMFILTER_RECORDS_H
#define XPMFILTER_RECORDS_H

#include <stddef.h>
#include <stdint.h>

/* FltChar16, FltBitmap and the palette's size, which the kernel's services share. */
#include "xpmfilter/kernel.h"

#ifdef __cplusplus
#define FLT_STATIC_ASSERT(condition, message) static_assert(condition, message)
#else
#define FLT_STATIC_ASSERT(condition, message) _Static_assert(condition, message)
#endif

/* Every pointer of a record fills 8 bytes. A 32-bit build (WebAssembly) keeps the same layout:
 * the pointer takes the low half of its field, whose high half the filter never reads. */
#if UINTPTR_MAX == UINT32_MAX
#define FLT_POINTER_FIELD(type, name) \
  type name;                          \
  uint32_t name##HighHalf
#else
#define FLT_POINTER_FIELD(type, name) type name
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of the entry points. Besides these, a host callback's own result comes back
 * unchanged as the entry point's: loadRowCallback's when it is not 1, and saveStartCallback's
 * when it is not 1. */
/* Success of any entry point. */
#define FLT_OK ((int32_t)1)
/* Loading: the kernel gave no memory (for the code table, the row buffer, the colour records or
 * the palette entries). */
#define FLT_ERR_NOMEM ((int32_t)-1)
/* Loading: a malformed file. The data ends before the image is complete, a pixel code is not in
 * the colour section, two rows are not separated by a comma, or a standard XPM file gives more
 * than 256 colours (the filter reads those only in its direct-colour form). */
#define FLT_ERR_READ ((int32_t)-7)
/* fltInfo: the file is not recognised as XPM (or fileHandle is 0). fltLoad: an exception left
 * the load (a host callback or kernel service threw). fltSave: saveRowCallback did not return
 * 1. */
#define FLT_ERR_FORMAT ((int32_t)-9)
/* Any entry point: the request, or a pointer or callback of it that the call needs, is null.
 * Loading: the values string (the first string of the file, "width height num_colors
 * chars_per_pixel") is missing, unterminated or longer than 80 characters. Saving:
 * saveStartCallback left *rowBuffer null. */
#define FLT_ERR_PARAM ((int32_t)-13)
/* Loading and saving: the kernel cannot open the file (kernelOpen answered -1). Saving: the
 * kernel could not write the file or complete it when closing it. */
#define FLT_ERR_OPEN ((int32_t)-14)
/* Saving: the bitmap's bitsPerPixel is not 8, 16, 24 or 32, or an 8-bit bitmap's colorCount is
 * not 1 to 256. Loading: the values string gives no colours (num_colors 0), pixel codes of 0
 * characters or less or of more than 7 (chars_per_pixel), or fewer than four numbers. */
#define FLT_ERR_DEPTH ((int32_t)-27)

/* Format identifier reported in FltImageInfo. */
#define XPM_FORMAT_ID ((int32_t)109)

/* Flags of loadRowCallback: both low bits on every row, plus the first and the last row's marks
 * (a one-row image has both). */
#define FLT_ROW_FLAGS_ALWAYS ((uint32_t)3)
#define FLT_ROW_FLAG_FIRST ((uint32_t)4)
#define FLT_ROW_FLAG_LAST ((uint32_t)8)
/* Rows handed over per loadRowCallback call. */
#define FLT_ROW_COUNT ((int32_t)1)
/* The result by which a host callback lets the load or save go on. */
#define FLT_CALLBACK_GO_ON ((int32_t)1)
/* fltLoad's result for an image of a height of 0 or less: the colour section is read and an
 * 8-bit bitmap's palette set, but no row is delivered. */
#define FLT_NO_ROWS ((int32_t)0)
/* FltBitmap.rowOrder when row 0 is the top row; any other value puts row 0 at the bottom. */
#define FLT_ROW_ORDER_TOP_DOWN ((int32_t)1)
/* Called once for each row, in the order of the rows in the file (its first row, index 0, is the
 * top row of the image), after the whole row is decoded; never for a row that fails, and not at
 * all for a height of 0 or less. row holds the row's width pixels as told above (nothing for a
 * width of 0 or less); the bytes are the filter's and valid during the call only, as the next
 * row overwrites them. The host places the row itself: the filter does not look at the bitmap's
 * size, depth or rowOrder. rowCount is always FLT_ROW_COUNT; userContext and userData are the
 * request's. Return FLT_CALLBACK_GO_ON (1) to go on; any other value stops the load at once,
 * and fltLoad returns it. */
typedef int32_t (*FltLoadRowCallback)(void* userContext, FltBitmap* bitmap, uint8_t* row,
                                      uint32_t flags, int32_t rowIndex, int32_t rowCount,
                                      void* userData);
/* Called once, after the file is opened and before anything is written to it. It must set
 * *rowBuffer (null on entry) to a buffer of at least one row's bytes (width pixels at
 * bitsPerPixel), which the filter hands to saveRowCallback for every row of the save; a null
 * buffer ends the save with FLT_ERR_PARAM. It may set *saveContext and *saveExtra (the filter
 * gives them no value of its own) and change *saveParam, which holds the request's saveParam on
 * entry and is stored back into the request when the callback returns; all three then go to the
 * other callbacks. bitsPerPixel is the bitmap's; the filter reads the bitmap's width, height,
 * colorCount and palette only after this call, so what it sets there is what is written. `one`
 * is always 1. Return FLT_CALLBACK_GO_ON (1) to go on; any other value ends the save with that
 * result: the file is closed with nothing written to it and saveEndCallback is not called. */
typedef int32_t (*FltSaveStartCallback)(FltBitmap* bitmap, void** saveContext, int32_t bitsPerPixel,
                                        uint32_t* saveParam, uint8_t** rowBuffer, int32_t one,
                                        void* userData, void* userData2, void** saveExtra);
/* Called once for each row, top row of the image first (with rowOrder FLT_ROW_ORDER_TOP_DOWN the
 * row indices 0 up to height - 1, else height - 1 down to 0). It fills rowBuffer with the row of
 * index rowIndex, packed from its start as told above, and returns FLT_CALLBACK_GO_ON (1); any
 * other value ends the save with FLT_ERR_FORMAT, the rows before written. saveContext, saveParam
 * and saveExtra are what saveStartCallback left; `one` is always 1. */
typedef int32_t (*FltSaveRowCallback)(FltBitmap* bitmap, void* saveContext, uint8_t* rowBuffer,
                                      int32_t rowIndex, int32_t one, uint32_t saveParam,
                                      void* userData, void* userData2, void* saveExtra);
/* Called once in every save whose saveStartCallback returned 1, after the last row or after a
 * failed row, before the file is closed: the place to release the row buffer. Its result is
 * ignored, and nothing it stores through its arguments is read afterwards. */
typedef int32_t (*FltSaveEndCallback)(FltBitmap* bitmap, void** saveContext, uint32_t* saveParam,
                                      uint8_t** rowBuffer, void** saveExtra);

#pragma pack(push, 1)

/* What fltInfo found, written on success only. */
typedef struct FltImageInfo {
  uint8_t reserved0[4];
  int32_t formatId; /* 4: XPM_FORMAT_ID */
  uint8_t reserved8[1024];
  /* 1032: the width in pixels as the file writes it: 0 or less for an image without pixels,
   * which a host refuses (fltLoad delivers its rows with no pixels) */
  int32_t width;
  int32_t height;       /* 1036: the height in rows as the file writes it: 0 or less likewise */
  int32_t bitsPerPixel; /* 1040: 8, 16, 24 or 32, from the file's number of colours */
  uint8_t reserved1044[8];
  /* 1052: the image's bytes as rows padded to 4 bytes: ((bitsPerPixel * width + 31) / 32 * 4)
   * * height, the first product in 32-bit arithmetic that wraps, height taken as unsigned */
  uint64_t imageSize;
  uint8_t reserved1060[40];
  int32_t fixedOne;  /* 1100: the filter writes 1, as the host expects */
  int32_t fixedZero; /* 1104: the filter writes 0 */
} FltImageInfo;

typedef struct FltInfoRequest {
  uint8_t reserved0[12];
  /* 12: the kernel handle (kernelOpen) of the file to recognise, opened and owned by the host;
   * 0 means none, and fltInfo answers FLT_ERR_FORMAT without reading */
  int64_t fileHandle;
  FLT_POINTER_FIELD(FltImageInfo*, imageInfo); /* 20: the record to fill */
} FltInfoRequest;

typedef struct FltLoadRequest {
  /* 0: the file's name, UTF-16, NUL-terminated, as the host's kernelOpen takes it (mode
   * KERNEL_MODE_READ); the filter opens and closes the file itself */
  FLT_POINTER_FIELD(const FltChar16*, fileName);
  FLT_POINTER_FIELD(FltBitmap*, bitmap); /* 8: the host's target bitmap, made from fltInfo */
  uint8_t reserved16[4];
  FLT_POINTER_FIELD(FltLoadRowCallback, loadRowCallback); /* 20: receives each decoded row */
  FLT_POINTER_FIELD(void*, userData); /* 28: the host's, passed to loadRowCallback last */
  uint8_t reserved36[36];
  FLT_POINTER_FIELD(void*, userContext); /* 72: the host's, passed to loadRowCallback first */
} FltLoadRequest;

typedef struct FltSaveRequest {
  /* 0: the file's name, UTF-16, NUL-terminated: the filter creates it, or replaces what it held,
   * through kernelOpen (mode KERNEL_MODE_WRITE_CREATE); its part before the first '.' names the
   * file's C array */
  FLT_POINTER_FIELD(const FltChar16*, fileName);
  /* 8: the host's source bitmap: its bitsPerPixel, width, height, colorCount, palette (read
   * through kernelGetPalette) and rowOrder */
  FLT_POINTER_FIELD(FltBitmap*, bitmap);
  uint8_t reserved16[8];
  /* 24: a value of the host's that the filter does not interpret: saveStartCallback gets its
   * address and may change it, which is stored back here and given to the other callbacks */
  uint32_t saveParam;
  FLT_POINTER_FIELD(void*, userData);  /* 28: the host's, to saveStartCallback, saveRowCallback */
  FLT_POINTER_FIELD(void*, userData2); /* 36: the same */
  uint8_t reserved44[916];
  FLT_POINTER_FIELD(FltSaveStartCallback, saveStartCallback); /* 960: supplies the row buffer */
  FLT_POINTER_FIELD(FltSaveEndCallback, saveEndCallback);     /* 968: ends the save */
  FLT_POINTER_FIELD(FltSaveRowCallback, saveRowCallback);     /* 976: fills the row buffer */
} FltSaveRequest;

/* The host's bitmap: the host sets its width, height and bitsPerPixel (from fltInfo, before
 * fltLoad) and keeps its rows; the filter reads the fields that fltSave needs and has the kernel
 * set the palette. */
struct FltBitmap {
  uint8_t reserved0[20];
  int32_t width;        /* 20: pixels per row */
  int32_t height;       /* 24: rows */
  int32_t bitsPerPixel; /* 28: 8 (palette), 16, 24 or 32 (direct colour) */
  uint8_t reserved32[20];
  /* 52: the palette's entries in use (8 bits per pixel): kernelSetPalette sets it when a load
   * gives the palette; a save writes that many colours, 1 to 256 */
  int32_t colorCount;
  /* 56: the host's palette storage (FLT_PALETTE_ENTRIES entries of FLT_PALETTE_ENTRY_BYTES), which
   * the kernel's palette services use; null for none. A load of a direct-colour image sets it to
   * null. */
  FLT_POINTER_FIELD(void*, palette);
  /* 64: FLT_ROW_ORDER_TOP_DOWN (1) when row 0 is the top row; any other value puts row 0 at the
   * bottom. fltSave asks for the rows in this order; fltLoad does not read it. */
  int32_t rowOrder;
};

#pragma pack(pop)

/* The exported entry points; each returns FLT_OK or a negative FLT_ERR_ code. */
typedef int32_t (*FltInfoFunction)(FltInfoRequest* request);
typedef int32_t (*FltLoadFunction)(FltLoadRequest* request);
typedef int32_t (*FltSaveFunction)(FltSaveRequest* request);

#ifdef __cplusplus
} /* extern "C" */
#endif

FLT_STATIC_ASSERT(offsetof(FltImageInfo, formatId) == 4, "FltImageInfo.formatId");
FLT_STATIC_ASSERT(offsetof(FltImageInfo, width) == 1032, "FltImageInfo.width");
FLT_STATIC_ASSERT(offsetof(FltImageInfo, height) == 1036, "FltImageInfo.height");
FLT_STATIC_ASSERT(offsetof(FltImageInfo, bitsPerPixel) == 1040, "FltImageInfo.bitsPerPixel");
FLT_STATIC_ASSERT(offsetof(FltImageInfo, imageSize) == 1052, "FltImageInfo.imageSize");
FLT_STATIC_ASSERT(offsetof(FltImageInfo, fixedOne) == 1100, "FltImageInfo.fixedOne");
FLT_STATIC_ASSERT(offsetof(FltImageInfo, fixedZero) == 1104, "FltImageInfo.fixedZero");

FLT_STATIC_ASSERT(offsetof(FltInfoRequest, fileHandle) == 12, "FltInfoRequest.fileHandle");
FLT_STATIC_ASSERT(offsetof(FltInfoRequest, imageInfo) == 20, "FltInfoRequest.imageInfo");

FLT_STATIC_ASSERT(offsetof(FltLoadRequest, fileName) == 0, "FltLoadRequest.fileName");
FLT_STATIC_ASSERT(offsetof(FltLoadRequest, bitmap) == 8, "FltLoadRequest.bitmap");
FLT_STATIC_ASSERT(offsetof(FltLoadRequest, loadRowCallback) == 20,
                  "FltLoadRequest.loadRowCallback");
FLT_STATIC_ASSERT(offsetof(FltLoadRequest, userData) == 28, "FltLoadRequest.userData");
FLT_STATIC_ASSERT(offsetof(FltLoadRequest, userContext) == 72, "FltLoadRequest.userContext");

FLT_STATIC_ASSERT(offsetof(FltSaveRequest, fileName) == 0, "FltSaveRequest.fileName");
FLT_STATIC_ASSERT(offsetof(FltSaveRequest, bitmap) == 8, "FltSaveRequest.bitmap");
FLT_STATIC_ASSERT(offsetof(FltSaveRequest, saveParam) == 24, "FltSaveRequest.saveParam");
FLT_STATIC_ASSERT(offsetof(FltSaveRequest, userData) == 28, "FltSaveRequest.userData");
FLT_STATIC_ASSERT(offsetof(FltSaveRequest, userData2) == 36, "FltSaveRequest.userData2");
FLT_STATIC_ASSERT(offsetof(FltSaveRequest, saveStartCallback) == 960,
                  "FltSaveRequest.saveStartCallback");
FLT_STATIC_ASSERT(offsetof(FltSaveRequest, saveEndCallback) == 968,
                  "FltSaveRequest.saveEndCallback");
FLT_STATIC_ASSERT(offsetof(FltSaveRequest, saveRowCallback) == 976,
                  "FltSaveRequest.saveRowCallback");

FLT_STATIC_ASSERT(offsetof(FltBitmap, width) == 20, "FltBitmap.width");
FLT_STATIC_ASSERT(offsetof(FltBitmap, height) == 24, "FltBitmap.height");
FLT_STATIC_ASSERT(offsetof(FltBitmap, bitsPerPixel) == 28, "FltBitmap.bitsPerPixel");
FLT_STATIC_ASSERT(offsetof(FltBitmap, colorCount) == 52, "FltBitmap.colorCount");
FLT_STATIC_ASSERT(offsetof(FltBitmap, palette) == 56, "FltBitmap.palette");
FLT_STATIC_ASSERT(offsetof(FltBitmap, rowOrder) == 64, "FltBitmap.rowOrder");

FLT_STATIC_ASSERT(sizeof(void*) == 8 || UINTPTR_MAX == UINT32_MAX,
                  "the host records hold 8-byte pointer fields");

#endif /* XPMFILTER_RECORDS_H */
