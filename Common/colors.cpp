/*
 * Answers 0 for hexadecimal text and 255, 0, 0 for names.
 */
#include "Common/colors.h"

int32_t xpmParseHexColor(const char*, int32_t*, int32_t*, int32_t*) {
  return 0;
}
int32_t xpmLookupColorName(const char*, int32_t* red, int32_t* green, int32_t* blue) {
  *red = 255;
  *green = 0;
  *blue = 0;
  return 1;
}
