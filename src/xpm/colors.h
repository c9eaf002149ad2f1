// Colour values of the colour section: hexadecimal forms and the colour name table.
#pragma once

#include <cstddef>
#include <cstdint>

// 1 and red, green, blue for "#rgb", "#rrggbb" or "#rrrrggggbbbb"; 0 with the outputs untouched.
int32_t xpmParseHexColor(const char* text, int32_t* red, int32_t* green, int32_t* blue);

// Always 1; a name the table lacks gives 255, 0, 0. Spaces and letter case are ignored, the first
// "grey" counts as "gray", and the caller's text is never changed.
int32_t xpmLookupColorName(const char* name, int32_t* red, int32_t* green, int32_t* blue);

// One entry of the colour name table: red in bits 0-7, green 8-15, blue 16-23.
struct XpmNamedColor {
  const char* name;
  uint32_t color;
};

inline constexpr size_t XPM_COLOR_NAME_COUNT = 234;

// Strictly ascending under xpmCompareColorNames, which the lookup's binary search relies on.
extern const XpmNamedColor XPM_COLOR_NAMES[XPM_COLOR_NAME_COUNT];

// The lookup's order: ASCII capitals fold to small letters, then bytes compare as unsigned values
// and a text that begins a longer one comes first. Negative, 0 or positive like strcmp.
int32_t xpmCompareColorNames(const char* left, const char* right);
