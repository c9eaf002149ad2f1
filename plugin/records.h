// Host records, callbacks and result codes exchanged across the filter's boundary.
//
// The host owns every record and packs it byte by byte. This is the only place that knows the
// offsets; each is checked at compile time. The structures describe a record only up to its last
// field that the filter uses: the host's records may be larger, and the reserved bytes between the
// fields belong to the host and are never read or written.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Result codes of the entry points.
enum : int32_t {
  FLT_OK = 1,
  FLT_ERR_NOMEM = -1,
  FLT_ERR_READ = -7,
  FLT_ERR_FORMAT = -9,
  FLT_ERR_PARAM = -13,
  FLT_ERR_OPEN = -14,
  FLT_ERR_DEPTH = -27,
};

// Format identifier reported in FltImageInfo.
inline constexpr int32_t XPM_FORMAT_ID = 109;

// Flags of loadRowCallback: both low bits on every row, plus the first and the last row's marks.
inline constexpr uint32_t FLT_ROW_FLAGS_ALWAYS = 1u | 2u;
inline constexpr uint32_t FLT_ROW_FLAG_FIRST = 4u;
inline constexpr uint32_t FLT_ROW_FLAG_LAST = 8u;
// Rows handed over per loadRowCallback call.
inline constexpr int32_t FLT_ROW_COUNT = 1;
// The result by which a host callback lets the load or save go on.
inline constexpr int32_t FLT_CALLBACK_GO_ON = 1;
// The constant argument that saveStartCallback and saveRowCallback take.
inline constexpr int32_t FLT_SAVE_CALLBACK_ONE = 1;
// fltLoad's result for an image with no rows.
inline constexpr int32_t FLT_NO_ROWS = 0;
// FltBitmap::rowOrder when row 0 is the top row; any other value puts row 0 at the bottom.
inline constexpr int32_t FLT_ROW_ORDER_TOP_DOWN = 1;
// What fltInfo writes at the two fixed fields of FltImageInfo.
inline constexpr int32_t FLT_IMAGE_INFO_FIELD1100 = 1;
inline constexpr int32_t FLT_IMAGE_INFO_FIELD1104 = 0;
// A kernel palette: 256 entries of 4 bytes, blue, green, red and 0.
inline constexpr int32_t FLT_PALETTE_ENTRIES = 256;
inline constexpr int32_t FLT_PALETTE_ENTRY_BYTES = 4;

struct FltBitmap;

using FltLoadRowCallback = int32_t (*)(void* userContext, FltBitmap* bitmap, uint8_t* row,
                                       uint32_t flags, int32_t rowIndex, int32_t rowCount,
                                       void* userData);
using FltSaveStartCallback = int32_t (*)(FltBitmap* bitmap, void** saveContext,
                                         int32_t bitsPerPixel, uint32_t* saveParam,
                                         uint8_t** rowBuffer, int32_t one, void* userData,
                                         void* userData2, void** saveExtra);
using FltSaveRowCallback = int32_t (*)(FltBitmap* bitmap, void* saveContext, uint8_t* rowBuffer,
                                       int32_t rowIndex, int32_t one, uint32_t saveParam,
                                       void* userData, void* userData2, void* saveExtra);
using FltSaveEndCallback = int32_t (*)(FltBitmap* bitmap, void** saveContext, uint32_t* saveParam,
                                       uint8_t** rowBuffer, void** saveExtra);

#pragma pack(push, 1)

struct FltImageInfo {
  uint8_t reserved0[4];
  int32_t formatId;  // 4
  uint8_t reserved8[1024];
  int32_t width;         // 1032
  int32_t height;        // 1036
  int32_t bitsPerPixel;  // 1040
  uint8_t reserved1044[8];
  uint64_t imageSize;  // 1052
  uint8_t reserved1060[40];
  int32_t field1100;  // 1100: the filter writes 1
  int32_t field1104;  // 1104: the filter writes 0
};

struct FltInfoRequest {
  uint8_t reserved0[12];
  int64_t fileHandle;       // 12: kernel handle owned by the host, 0 for none
  FltImageInfo* imageInfo;  // 20
};

struct FltLoadRequest {
  const char16_t* fileName;            // 0
  FltBitmap* bitmap;                   // 8
  uint8_t reserved16[4];               //
  FltLoadRowCallback loadRowCallback;  // 20
  void* userData;                      // 28
  uint8_t reserved36[36];              //
  void* userContext;                   // 72
};

struct FltSaveRequest {
  const char16_t* fileName;                // 0
  FltBitmap* bitmap;                       // 8
  uint8_t reserved16[8];                   //
  uint32_t saveParam;                      // 24
  void* userData;                          // 28
  void* userData2;                         // 36
  uint8_t reserved44[916];                 //
  FltSaveStartCallback saveStartCallback;  // 960
  FltSaveEndCallback saveEndCallback;      // 968
  FltSaveRowCallback saveRowCallback;      // 976
};

struct FltBitmap {
  uint8_t reserved0[20];
  int32_t width;         // 20
  int32_t height;        // 24
  int32_t bitsPerPixel;  // 28
  uint8_t reserved32[20];
  int32_t colorCount;  // 52
  void* palette;       // 56: the host's palette storage, null for none
  int32_t rowOrder;    // 64: 1 when row 0 is the top row
};

#pragma pack(pop)

}  // extern "C"

static_assert(offsetof(FltImageInfo, formatId) == 4);
static_assert(offsetof(FltImageInfo, width) == 1032);
static_assert(offsetof(FltImageInfo, height) == 1036);
static_assert(offsetof(FltImageInfo, bitsPerPixel) == 1040);
static_assert(offsetof(FltImageInfo, imageSize) == 1052);
static_assert(offsetof(FltImageInfo, field1100) == 1100);
static_assert(offsetof(FltImageInfo, field1104) == 1104);

static_assert(offsetof(FltInfoRequest, fileHandle) == 12);
static_assert(offsetof(FltInfoRequest, imageInfo) == 20);

static_assert(offsetof(FltLoadRequest, fileName) == 0);
static_assert(offsetof(FltLoadRequest, bitmap) == 8);
static_assert(offsetof(FltLoadRequest, loadRowCallback) == 20);
static_assert(offsetof(FltLoadRequest, userData) == 28);
static_assert(offsetof(FltLoadRequest, userContext) == 72);

static_assert(offsetof(FltSaveRequest, fileName) == 0);
static_assert(offsetof(FltSaveRequest, bitmap) == 8);
static_assert(offsetof(FltSaveRequest, saveParam) == 24);
static_assert(offsetof(FltSaveRequest, userData) == 28);
static_assert(offsetof(FltSaveRequest, userData2) == 36);
static_assert(offsetof(FltSaveRequest, saveStartCallback) == 960);
static_assert(offsetof(FltSaveRequest, saveEndCallback) == 968);
static_assert(offsetof(FltSaveRequest, saveRowCallback) == 976);

static_assert(offsetof(FltBitmap, width) == 20);
static_assert(offsetof(FltBitmap, height) == 24);
static_assert(offsetof(FltBitmap, bitsPerPixel) == 28);
static_assert(offsetof(FltBitmap, colorCount) == 52);
static_assert(offsetof(FltBitmap, palette) == 56);
static_assert(offsetof(FltBitmap, rowOrder) == 64);

static_assert(sizeof(void*) == 8, "the host records hold 8-byte pointers");
