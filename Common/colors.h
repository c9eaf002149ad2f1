// Colour values of the colour section: hexadecimal forms and the colour name table.
#pragma once

#include <cstdint>

// 1 and red, green, blue for "#rgb", "#rrggbb" or "#rrrrggggbbbb"; 0 with the outputs untouched.
int32_t xpmParseHexColor(const char* text, int32_t* red, int32_t* green, int32_t* blue);

// Always 1; a name the table lacks gives 255, 0, 0.
int32_t xpmLookupColorName(const char* name, int32_t* red, int32_t* green, int32_t* blue);
