// Colour values of the colour section: hexadecimal forms and the colour name table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

struct XpmRgb {
  uint8_t red;
  uint8_t green;
  uint8_t blue;
  friend bool operator==(const XpmRgb&, const XpmRgb&) = default;
};

// What the loader makes of a value: None, a name the table lacks, a '#' form it cannot read.
inline constexpr XpmRgb XPM_NONE_COLOR{178, 192, 220};
inline constexpr XpmRgb XPM_MISSING_NAME_COLOR{255, 0, 0};
inline constexpr XpmRgb XPM_MALFORMED_COLOR{128, 128, 128};

// The colour of "#rgb", "#rrggbb" or "#rrrrggggbbbb"; nothing for any other text.
std::optional<XpmRgb> xpmParseHexColor(const char* text);

// The colour the loader gives a colour value: None's key colour for "None" (exactly that spelling),
// a '#' form's colour or XPM_MALFORMED_COLOR, a name's colour in the table or
// XPM_MISSING_NAME_COLOR.
XpmRgb xpmColorOfValue(const char* value);

// The colour the table gives the name; nothing when the table lacks it. Spaces and letter case
// are ignored, the first "grey" counts as "gray", and the caller's text is never changed.
std::optional<XpmRgb> xpmLookupColorName(const char* name);

// One entry of the colour name table: red in bits 0-7, green 8-15, blue 16-23.
struct XpmNamedColor {
  const char* name;
  uint32_t color;
};

inline constexpr size_t XPM_COLOR_NAME_COUNT = 234;

// Strictly ascending under xpmCompareColorNames.
extern const XpmNamedColor XPM_COLOR_NAMES[XPM_COLOR_NAME_COUNT];

// The lookup's order: ASCII capitals fold to small letters, then bytes compare as unsigned values
// and a text that begins a longer one comes first. Negative, 0 or positive like strcmp.
int32_t xpmCompareColorNames(const char* left, const char* right);
