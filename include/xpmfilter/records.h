/* Host records, callbacks and result codes exchanged across the filter's boundary.
 *
 * The host owns every record and packs it byte by byte. This is the only place that knows the
 * offsets; each is checked at compile time, in C11 and in C++. The structures describe a record
 * only up to its last field that the filter uses: the host's records may be larger, and the
 * reserved bytes between the fields belong to the host and are never read or written. */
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

/* Result codes of the entry points. */
#define FLT_OK ((int32_t)1)
#define FLT_ERR_NOMEM ((int32_t)-1)
#define FLT_ERR_READ ((int32_t)-7)
#define FLT_ERR_FORMAT ((int32_t)-9)
#define FLT_ERR_PARAM ((int32_t)-13)
#define FLT_ERR_OPEN ((int32_t)-14)
#define FLT_ERR_DEPTH ((int32_t)-27)

/* Format identifier reported in FltImageInfo. */
#define XPM_FORMAT_ID ((int32_t)109)

/* Flags of loadRowCallback: both low bits on every row, plus the first and the last row's marks. */
#define FLT_ROW_FLAGS_ALWAYS ((uint32_t)3)
#define FLT_ROW_FLAG_FIRST ((uint32_t)4)
#define FLT_ROW_FLAG_LAST ((uint32_t)8)
/* Rows handed over per loadRowCallback call. */
#define FLT_ROW_COUNT ((int32_t)1)
/* The result by which a host callback lets the load or save go on. */
#define FLT_CALLBACK_GO_ON ((int32_t)1)
/* fltLoad's result for an image with no rows. */
#define FLT_NO_ROWS ((int32_t)0)
/* FltBitmap.rowOrder when row 0 is the top row; any other value puts row 0 at the bottom. */
#define FLT_ROW_ORDER_TOP_DOWN ((int32_t)1)
typedef int32_t (*FltLoadRowCallback)(void* userContext, FltBitmap* bitmap, uint8_t* row,
                                      uint32_t flags, int32_t rowIndex, int32_t rowCount,
                                      void* userData);
/* `one` is always 1. */
typedef int32_t (*FltSaveStartCallback)(FltBitmap* bitmap, void** saveContext, int32_t bitsPerPixel,
                                        uint32_t* saveParam, uint8_t** rowBuffer, int32_t one,
                                        void* userData, void* userData2, void** saveExtra);
typedef int32_t (*FltSaveRowCallback)(FltBitmap* bitmap, void* saveContext, uint8_t* rowBuffer,
                                      int32_t rowIndex, int32_t one, uint32_t saveParam,
                                      void* userData, void* userData2, void* saveExtra);
typedef int32_t (*FltSaveEndCallback)(FltBitmap* bitmap, void** saveContext, uint32_t* saveParam,
                                      uint8_t** rowBuffer, void** saveExtra);

#pragma pack(push, 1)

typedef struct FltImageInfo {
  uint8_t reserved0[4];
  int32_t formatId; /* 4 */
  uint8_t reserved8[1024];
  int32_t width;        /* 1032 */
  int32_t height;       /* 1036 */
  int32_t bitsPerPixel; /* 1040 */
  uint8_t reserved1044[8];
  uint64_t imageSize; /* 1052 */
  uint8_t reserved1060[40];
  int32_t fixedOne;  /* 1100: the filter writes 1, as the host expects */
  int32_t fixedZero; /* 1104: the filter writes 0 */
} FltImageInfo;

typedef struct FltInfoRequest {
  uint8_t reserved0[12];
  int64_t fileHandle;                          /* 12: kernel handle owned by the host, 0 for none */
  FLT_POINTER_FIELD(FltImageInfo*, imageInfo); /* 20 */
} FltInfoRequest;

typedef struct FltLoadRequest {
  FLT_POINTER_FIELD(const FltChar16*, fileName); /* 0: UTF-16, NUL-terminated */
  FLT_POINTER_FIELD(FltBitmap*, bitmap);         /* 8 */
  uint8_t reserved16[4];
  FLT_POINTER_FIELD(FltLoadRowCallback, loadRowCallback); /* 20 */
  FLT_POINTER_FIELD(void*, userData);                     /* 28 */
  uint8_t reserved36[36];
  FLT_POINTER_FIELD(void*, userContext); /* 72 */
} FltLoadRequest;

typedef struct FltSaveRequest {
  FLT_POINTER_FIELD(const FltChar16*, fileName); /* 0: UTF-16, NUL-terminated */
  FLT_POINTER_FIELD(FltBitmap*, bitmap);         /* 8 */
  uint8_t reserved16[8];
  uint32_t saveParam;                  /* 24 */
  FLT_POINTER_FIELD(void*, userData);  /* 28 */
  FLT_POINTER_FIELD(void*, userData2); /* 36 */
  uint8_t reserved44[916];
  FLT_POINTER_FIELD(FltSaveStartCallback, saveStartCallback); /* 960 */
  FLT_POINTER_FIELD(FltSaveEndCallback, saveEndCallback);     /* 968 */
  FLT_POINTER_FIELD(FltSaveRowCallback, saveRowCallback);     /* 976 */
} FltSaveRequest;

struct FltBitmap {
  uint8_t reserved0[20];
  int32_t width;        /* 20 */
  int32_t height;       /* 24 */
  int32_t bitsPerPixel; /* 28 */
  uint8_t reserved32[20];
  int32_t colorCount;                /* 52 */
  FLT_POINTER_FIELD(void*, palette); /* 56: the host's palette storage, null for none */
  int32_t rowOrder;                  /* 64: 1 when row 0 is the top row */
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
