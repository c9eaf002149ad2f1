// The writer: an image as an XPM file, its rows taken from the caller one by one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/xpm/failure.h"
#include "xpmfilter/kernel.h"

// The line that opens the colour section of a written file: hosts that mark entries None in the
// writer's output find the section by it.
inline constexpr std::string_view XPM_COLORS_COMMENT = "/* colors */\n";

// The characters of the written pixel codes. The code of index k is XPM_CODE_ALPHABET[k] with one
// character per pixel, and XPM_CODE_ALPHABET[k / 64] followed by XPM_CODE_ALPHABET[k % 64] with
// two.
inline constexpr char XPM_CODE_ALPHABET[] =
    ".#abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
inline constexpr int32_t XPM_CODE_ALPHABET_SIZE = 64;
static_assert(sizeof(XPM_CODE_ALPHABET) == XPM_CODE_ALPHABET_SIZE + 1);

// The line that declares the written array, before and after its name.
inline constexpr std::string_view XPM_ARRAY_LINE_OPEN = "static char *";
inline constexpr std::string_view XPM_ARRAY_LINE_CLOSE = "[] = {\n";

// The array name: at most XPM_ARRAY_NAME_MAX bytes and a terminating NUL.
inline constexpr size_t XPM_ARRAY_NAME_MAX = 39;

// The C identifier that names the array a save of fileName writes, since an XPM file is C source:
// the last component of fileName (after its last '/', '\\' or ':'), ended at its first '.', with
// every code unit that is not an ASCII letter, digit or '_' replaced by '_', a '_' put before a
// leading digit, and cut after XPM_ARRAY_NAME_MAX bytes; "image" when that leaves nothing.
void xpmArrayName(const char16_t* fileName, char (&name)[XPM_ARRAY_NAME_MAX + 1]);

// The output block in which the text of a save collects: it goes to the kernel whenever it is
// full, and at the end.
inline constexpr size_t XPM_OUTPUT_BLOCK_SIZE = size_t{1} << 16;

// The image as the caller's start callback leaves it.
struct XpmSaveImage {
  int32_t width = 0;
  int32_t height = 0;
  int32_t colorCount = 0;              // palette images
  bool topRowFirst = true;             // row 0 is the top row
  const uint8_t* rowBuffer = nullptr;  // where each row callback leaves its row
};

// Where a save's image comes from. The bitmap is only handed to kernelGetPalette; everything else
// the save learns of the image comes through the callbacks, with the caller's context.
struct XpmSaveSource {
  const char16_t* fileName = nullptr;
  FltBitmap* bitmap = nullptr;
  int32_t bitsPerPixel = 0;
  void* context = nullptr;
  // Once the file is open: false refuses the save; else image is filled.
  bool (*start)(void* context, XpmSaveImage* image) = nullptr;
  // Leaves the row of that bitmap row index in the row buffer; false refuses it.
  bool (*row)(void* context, int32_t rowIndex) = nullptr;
  // Called once at the end of every save that started, before the file is complete.
  void (*end)(void* context) = nullptr;
};

// Saves the image; false with the failure noted. An exception from a callback or a kernel service
// leaves the save without the end callback (a second exception from the caller would have nowhere
// to go), while the guards release the save's blocks and close its file.
bool xpmSave(const XpmSaveSource& source, XpmFailure& failure);
