// The writer's pixel codes, text limits and array name.
#pragma once

#include <cstddef>
#include <cstdint>

// The characters of the written pixel codes. The code of index k is XPM_CODE_ALPHABET[k] with one
// character per pixel, and XPM_CODE_ALPHABET[k / 64] followed by XPM_CODE_ALPHABET[k % 64] with
// two.
inline constexpr char XPM_CODE_ALPHABET[] =
    ".#abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
inline constexpr int32_t XPM_CODE_ALPHABET_SIZE = 64;
static_assert(sizeof(XPM_CODE_ALPHABET) == XPM_CODE_ALPHABET_SIZE + 1);

// A palette of at most this many colours is written with one character per pixel, else two.
inline constexpr int32_t XPM_ONE_CHAR_COLORS_MAX = XPM_CODE_ALPHABET_SIZE;

// Every piece of text is formatted into a line buffer of this many characters; without an output
// block the text also collects there on its way to the kernel.
inline constexpr size_t XPM_LINE_BUFFER_SIZE = 200;
// One character per pixel: an image of at least this many pixels is encoded two pixels at a time,
// through a table of the codes of all XPM_BYTE_PAIRS pairs of bytes.
inline constexpr size_t XPM_SINGLE_PAIRS_MIN_PIXELS = size_t{1} << 20;
inline constexpr size_t XPM_BYTE_PAIRS = size_t{1} << 16;

// The output block in which the text of a save collects: it goes to the kernel whenever it is
// full, and at the end.
inline constexpr size_t XPM_OUTPUT_BLOCK_SIZE = size_t{1} << 16;

// The array name: at most XPM_ARRAY_NAME_MAX bytes and a terminating NUL.
inline constexpr size_t XPM_ARRAY_NAME_MAX = 39;
inline constexpr char XPM_DEFAULT_ARRAY_NAME[] = "image";
static_assert(sizeof(XPM_DEFAULT_ARRAY_NAME) <= XPM_ARRAY_NAME_MAX + 1);

// The C identifier that names the written array, since an XPM file is C source: the last component
// of fileName (after its last '/', '\\' or ':'), ended at its first '.', with every code unit that
// is not an ASCII letter, digit or '_' replaced by '_', a '_' put before a leading digit, and cut
// after XPM_ARRAY_NAME_MAX bytes. An empty result becomes XPM_DEFAULT_ARRAY_NAME.
void xpmArrayName(const char16_t* fileName, char (&name)[XPM_ARRAY_NAME_MAX + 1]);
