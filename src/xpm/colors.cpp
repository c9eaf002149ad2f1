/*
 * Turns the colour text of an XPM entry into 8-bit red, green and blue. Text that starts with '#'
 * goes to the hexadecimal parser, the exact None spelling gets its own colour, and anything else
 * is looked up by name. A name is first normalised into a small stack buffer, then hashed and
 * probed in an index that the compiler builds from the name table, so table and index cannot drift
 * apart. Nothing here allocates or keeps state between calls.
 */
#include "src/xpm/colors.h"

#include <array>
#include <cstring>

#include "src/xpm/format.h"

namespace {

// The three lengths count the '#' itself, so they compare directly with the length of the whole
// text.
constexpr size_t XPM_HEX_SHORT_LENGTH = 4;   // #rgb
constexpr size_t XPM_HEX_MEDIUM_LENGTH = 7;  // #rrggbb
constexpr size_t XPM_HEX_LONG_LENGTH = 13;   // #rrrrggggbbbb
// A group size is also the distance between the first digits of two neighbouring components.
constexpr size_t XPM_HEX_MEDIUM_GROUP = 2;   // digits per component in the medium form
constexpr size_t XPM_HEX_LONG_GROUP = 4;     // digits per component in the long form
constexpr int XPM_GREEN_SHIFT = 8;
constexpr int XPM_BLUE_SHIFT = 16;

// Packs red into the lowest byte: rgb(0x12, 0x34, 0x56) is 0x563412. Each argument must be at most
// 0xFF, or its upper bits would spill into the next component. xpmLookupColorName unpacks with the
// same shifts.
constexpr uint32_t rgb(uint32_t red, uint32_t green, uint32_t blue) {
  return red | green << XPM_GREEN_SHIFT | blue << XPM_BLUE_SHIFT;
}

// The value of each byte as a hexadecimal digit. A byte outside 0-9, a-f, A-F counts as 0: a
// stray character never fails a colour.
constexpr std::array<uint8_t, 256> XPM_HEX_DIGIT_VALUES = [] {
  // The braces zero the whole array, which is what gives every byte that is not a digit its value
  // of 0.
  std::array<uint8_t, 256> values{};
  for (int c = 0; c < 10; ++c)
    values[static_cast<size_t>('0' + c)] = static_cast<uint8_t>(c);
  for (int c = 0; c < 6; ++c) {
    values[static_cast<size_t>('a' + c)] = static_cast<uint8_t>(10 + c);
    values[static_cast<size_t>('A' + c)] = static_cast<uint8_t>(10 + c);
  }
  return values;
}();

// The cast matters where char is signed: a byte such as 0xE9 would otherwise be a negative number
// and index outside the table.
uint8_t hexDigitValue(char c) {
  return XPM_HEX_DIGIT_VALUES[static_cast<uint8_t>(c)];
}

// Reads exactly two characters, the first as the high digit: "7E" gives 7 * 16 + 14 = 126. The
// largest result, 15 * 16 + 15 = 255, still fits the byte.
uint8_t hexPair(const char* digits) {
  return static_cast<uint8_t>(hexDigitValue(digits[0]) * 16 + hexDigitValue(digits[1]));
}

// Three components of group digits each; only the first two digits of a group count.
XpmRgb hexGroups(const char* digits, size_t group) {
  // In the long form "#123456789ABC" the groups start at digits 0, 4 and 8, so the result is 0x12,
  // 0x56, 0x9A.
  return {hexPair(digits), hexPair(digits + group), hexPair(digits + 2 * group)};
}

// Only ASCII capitals fold, so the order is the same whatever the C library's locale.
constexpr unsigned char foldAscii(unsigned char c) {
  // Bytes from 0x80 up pass through unchanged, so accented letters never match in another case.
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

}  // namespace

// The total length alone selects the form; the digits are not validated, so "#12G456" parses with
// its G as 0. Text without a leading '#', the empty text included, gives no colour. The text must
// be NUL-terminated.
std::optional<XpmRgb> xpmParseHexColor(const char* text) {
  if (text[0] != '#') return std::nullopt;
  // Counting stops past the longest form: any longer text fails the same way.
  size_t length = 0;
  // The count can reach 14, one more than the longest form, which is enough to tell a longer text
  // from a 13-character one. Testing the length first keeps the loop from reading further into a
  // long text.
  while (length <= XPM_HEX_LONG_LENGTH && text[length] != '\0')
    ++length;

  const char* digits = text + 1;
  // The digit is not repeated into the lower half: "#F80" gives F0, 80, 00, and "#FFF" gives
  // F0F0F0 rather than full white.
  if (length == XPM_HEX_SHORT_LENGTH) {
    // One digit gives the upper four bits; the lower four stay 0.
    auto high = [](char digit) { return static_cast<uint8_t>(hexDigitValue(digit) * 16); };
    return XpmRgb{high(digits[0]), high(digits[1]), high(digits[2])};
  }
  // Here a group is just its two digits, so nothing is dropped: "#FF8000" gives FF, 80, 00.
  if (length == XPM_HEX_MEDIUM_LENGTH) return hexGroups(digits, XPM_HEX_MEDIUM_GROUP);
  // Only the high two digits of each group of four matter for an 8-bit component.
  if (length == XPM_HEX_LONG_LENGTH) return hexGroups(digits, XPM_HEX_LONG_GROUP);
  // Every other length ends here, among them a lone "#" and the nine-digit form with three digits
  // per component.
  return std::nullopt;
}

// Negative, zero or positive as left sorts before, equal to or after right, with ASCII case
// ignored on both sides. "Gray1" against "gray10" compares NUL with '0' and gives -48. Spaces and
// the grey spelling are not treated here; normaliseColorName handles those beforehand.
int32_t xpmCompareColorNames(const char* left, const char* right) {
  // No bound is needed: at the first NUL the two characters either differ or are both NUL, and
  // both cases return.
  for (size_t i = 0;; ++i) {
    unsigned char l = foldAscii(static_cast<unsigned char>(left[i]));
    unsigned char r = foldAscii(static_cast<unsigned char>(right[i]));
    // The NUL ends the shorter text first, so a text that begins a longer one sorts before it.
    if (l != r || l == '\0') return static_cast<int32_t>(l) - static_cast<int32_t>(r);
  }
}

// The entries stand in the order of xpmCompareColorNames, but the lookup below goes through the
// hash index and does not depend on it. Names must stay distinct after case folding, since a probe
// stops at the first match; colours may repeat, as with burlywood and Tan. The values are not
// those of CSS: Gray is 7E7E7E and Green is 00FF00 here. Transparent is an ordinary entry with the
// colour 0, 0, 1, separate from the None value.
constexpr XpmNamedColor XPM_COLOR_NAMES[XPM_COLOR_NAME_COUNT] = {
    {"AliceBlue", rgb(0xF0, 0xF8, 0xFF)},
    {"AntiqueWhite", rgb(0xFA, 0xEB, 0xD7)},
    {"Aquamarine", rgb(0x32, 0xBF, 0xC1)},
    {"Azure", rgb(0xF0, 0xFF, 0xFF)},
    {"Beige", rgb(0xF5, 0xF5, 0xDC)},
    {"Bisque", rgb(0xFF, 0xE4, 0xC4)},
    {"Black", rgb(0x00, 0x00, 0x00)},
    {"BlanchedAlmond", rgb(0xFF, 0xEB, 0xCD)},
    {"Blue", rgb(0x00, 0x00, 0xFF)},
    {"BlueViolet", rgb(0x8A, 0x2B, 0xE2)},
    {"Brown", rgb(0xA5, 0x2A, 0x2A)},
    {"burlywood", rgb(0xDE, 0xB8, 0x87)},
    {"CadetBlue", rgb(0x5F, 0x92, 0x9E)},
    {"chartreuse", rgb(0x7F, 0xFF, 0x00)},
    {"chocolate", rgb(0xD2, 0x69, 0x1E)},
    {"Coral", rgb(0xFF, 0x72, 0x56)},
    {"CornflowerBlue", rgb(0x22, 0x22, 0x98)},
    {"cornsilk", rgb(0xFF, 0xF8, 0xDC)},
    {"Cyan", rgb(0x00, 0xFF, 0xFF)},
    {"DarkGoldenrod", rgb(0xB8, 0x86, 0x0B)},
    {"DarkGreen", rgb(0x00, 0x56, 0x2D)},
    {"DarkKhaki", rgb(0xBD, 0xB7, 0x6B)},
    {"DarkOliveGreen", rgb(0x55, 0x56, 0x2F)},
    {"DarkOrange", rgb(0xFF, 0x8C, 0x00)},
    {"DarkOrchid", rgb(0x8B, 0x20, 0x8B)},
    {"DarkSalmon", rgb(0xE9, 0x96, 0x7A)},
    {"DarkSeaGreen", rgb(0x8F, 0xBC, 0x8F)},
    {"DarkSlateBlue", rgb(0x38, 0x4B, 0x66)},
    {"DarkSlateGray", rgb(0x2F, 0x4F, 0x4F)},
    {"DarkTurquoise", rgb(0x00, 0xA6, 0xA6)},
    {"DarkViolet", rgb(0x94, 0x00, 0xD3)},
    {"DeepPink", rgb(0xFF, 0x14, 0x93)},
    {"DeepSkyBlue", rgb(0x00, 0xBF, 0xFF)},
    {"DimGray", rgb(0x54, 0x54, 0x54)},
    {"DodgerBlue", rgb(0x1E, 0x90, 0xFF)},
    {"Firebrick", rgb(0x8E, 0x23, 0x23)},
    {"FloralWhite", rgb(0xFF, 0xFA, 0xF0)},
    {"ForestGreen", rgb(0x50, 0x9F, 0x69)},
    {"gainsboro", rgb(0xDC, 0xDC, 0xDC)},
    {"GhostWhite", rgb(0xF8, 0xF8, 0xFF)},
    {"Gold", rgb(0xDA, 0xAA, 0x00)},
    {"Goldenrod", rgb(0xEF, 0xDF, 0x84)},
    {"Gray", rgb(0x7E, 0x7E, 0x7E)},
    {"Gray0", rgb(0x00, 0x00, 0x00)},
    {"Gray1", rgb(0x03, 0x03, 0x03)},
    {"Gray10", rgb(0x1A, 0x1A, 0x1A)},
    {"Gray100", rgb(0xFF, 0xFF, 0xFF)},
    {"Gray11", rgb(0x1C, 0x1C, 0x1C)},
    {"Gray12", rgb(0x1F, 0x1F, 0x1F)},
    {"Gray13", rgb(0x21, 0x21, 0x21)},
    {"Gray14", rgb(0x24, 0x24, 0x24)},
    {"Gray15", rgb(0x26, 0x26, 0x26)},
    {"Gray16", rgb(0x29, 0x29, 0x29)},
    {"Gray17", rgb(0x2B, 0x2B, 0x2B)},
    {"Gray18", rgb(0x2E, 0x2E, 0x2E)},
    {"Gray19", rgb(0x30, 0x30, 0x30)},
    {"Gray2", rgb(0x05, 0x05, 0x05)},
    {"Gray20", rgb(0x33, 0x33, 0x33)},
    {"Gray21", rgb(0x36, 0x36, 0x36)},
    {"Gray22", rgb(0x38, 0x38, 0x38)},
    {"Gray23", rgb(0x3B, 0x3B, 0x3B)},
    {"Gray24", rgb(0x3D, 0x3D, 0x3D)},
    {"Gray25", rgb(0x40, 0x40, 0x40)},
    {"Gray26", rgb(0x42, 0x42, 0x42)},
    {"Gray27", rgb(0x45, 0x45, 0x45)},
    {"Gray28", rgb(0x47, 0x47, 0x47)},
    {"Gray29", rgb(0x4A, 0x4A, 0x4A)},
    {"Gray3", rgb(0x08, 0x08, 0x08)},
    {"Gray30", rgb(0x4D, 0x4D, 0x4D)},
    {"Gray31", rgb(0x4F, 0x4F, 0x4F)},
    {"Gray32", rgb(0x52, 0x52, 0x52)},
    {"Gray33", rgb(0x54, 0x54, 0x54)},
    {"Gray34", rgb(0x57, 0x57, 0x57)},
    {"Gray35", rgb(0x59, 0x59, 0x59)},
    {"Gray36", rgb(0x5C, 0x5C, 0x5C)},
    {"Gray37", rgb(0x5E, 0x5E, 0x5E)},
    {"Gray38", rgb(0x61, 0x61, 0x61)},
    {"Gray39", rgb(0x63, 0x63, 0x63)},
    {"Gray4", rgb(0x0A, 0x0A, 0x0A)},
    {"Gray40", rgb(0x66, 0x66, 0x66)},
    {"Gray41", rgb(0x69, 0x69, 0x69)},
    {"Gray42", rgb(0x6B, 0x6B, 0x6B)},
    {"Gray43", rgb(0x6E, 0x6E, 0x6E)},
    {"Gray44", rgb(0x70, 0x70, 0x70)},
    {"Gray45", rgb(0x73, 0x73, 0x73)},
    {"Gray46", rgb(0x75, 0x75, 0x75)},
    {"Gray47", rgb(0x78, 0x78, 0x78)},
    {"Gray48", rgb(0x7A, 0x7A, 0x7A)},
    {"Gray49", rgb(0x7D, 0x7D, 0x7D)},
    {"Gray5", rgb(0x0D, 0x0D, 0x0D)},
    {"Gray50", rgb(0x7F, 0x7F, 0x7F)},
    {"Gray51", rgb(0x82, 0x82, 0x82)},
    {"Gray52", rgb(0x85, 0x85, 0x85)},
    {"Gray53", rgb(0x87, 0x87, 0x87)},
    {"Gray54", rgb(0x8A, 0x8A, 0x8A)},
    {"Gray55", rgb(0x8C, 0x8C, 0x8C)},
    {"Gray56", rgb(0x8F, 0x8F, 0x8F)},
    {"Gray57", rgb(0x91, 0x91, 0x91)},
    {"Gray58", rgb(0x94, 0x94, 0x94)},
    {"Gray59", rgb(0x96, 0x96, 0x96)},
    {"Gray6", rgb(0x0F, 0x0F, 0x0F)},
    {"Gray60", rgb(0x99, 0x99, 0x99)},
    {"Gray61", rgb(0x9C, 0x9C, 0x9C)},
    {"Gray62", rgb(0x9E, 0x9E, 0x9E)},
    {"Gray63", rgb(0xA1, 0xA1, 0xA1)},
    {"Gray64", rgb(0xA3, 0xA3, 0xA3)},
    {"Gray65", rgb(0xA6, 0xA6, 0xA6)},
    {"Gray66", rgb(0xA8, 0xA8, 0xA8)},
    {"Gray67", rgb(0xAB, 0xAB, 0xAB)},
    {"Gray68", rgb(0xAD, 0xAD, 0xAD)},
    {"Gray69", rgb(0xB0, 0xB0, 0xB0)},
    {"Gray7", rgb(0x12, 0x12, 0x12)},
    {"Gray70", rgb(0xB3, 0xB3, 0xB3)},
    {"Gray71", rgb(0xB5, 0xB5, 0xB5)},
    {"Gray72", rgb(0xB8, 0xB8, 0xB8)},
    {"Gray73", rgb(0xBA, 0xBA, 0xBA)},
    {"Gray74", rgb(0xBD, 0xBD, 0xBD)},
    {"Gray75", rgb(0xBF, 0xBF, 0xBF)},
    {"Gray76", rgb(0xC2, 0xC2, 0xC2)},
    {"Gray77", rgb(0xC4, 0xC4, 0xC4)},
    {"Gray78", rgb(0xC7, 0xC7, 0xC7)},
    {"Gray79", rgb(0xC9, 0xC9, 0xC9)},
    {"Gray8", rgb(0x14, 0x14, 0x14)},
    {"Gray80", rgb(0xCC, 0xCC, 0xCC)},
    {"Gray81", rgb(0xCF, 0xCF, 0xCF)},
    {"Gray82", rgb(0xD1, 0xD1, 0xD1)},
    {"Gray83", rgb(0xD4, 0xD4, 0xD4)},
    {"Gray84", rgb(0xD6, 0xD6, 0xD6)},
    {"Gray85", rgb(0xD9, 0xD9, 0xD9)},
    {"Gray86", rgb(0xDB, 0xDB, 0xDB)},
    {"Gray87", rgb(0xDE, 0xDE, 0xDE)},
    {"Gray88", rgb(0xE0, 0xE0, 0xE0)},
    {"Gray89", rgb(0xE3, 0xE3, 0xE3)},
    {"Gray9", rgb(0x17, 0x17, 0x17)},
    {"Gray90", rgb(0xE5, 0xE5, 0xE5)},
    {"Gray91", rgb(0xE8, 0xE8, 0xE8)},
    {"Gray92", rgb(0xEB, 0xEB, 0xEB)},
    {"Gray93", rgb(0xED, 0xED, 0xED)},
    {"Gray94", rgb(0xF0, 0xF0, 0xF0)},
    {"Gray95", rgb(0xF2, 0xF2, 0xF2)},
    {"Gray96", rgb(0xF5, 0xF5, 0xF5)},
    {"Gray97", rgb(0xF7, 0xF7, 0xF7)},
    {"Gray98", rgb(0xFA, 0xFA, 0xFA)},
    {"Gray99", rgb(0xFC, 0xFC, 0xFC)},
    {"Green", rgb(0x00, 0xFF, 0x00)},
    {"GreenYellow", rgb(0xAD, 0xFF, 0x2F)},
    {"honeydew", rgb(0xF0, 0xFF, 0xF0)},
    {"HotPink", rgb(0xFF, 0x69, 0xB4)},
    {"IndianRed", rgb(0x6B, 0x39, 0x39)},
    {"ivory", rgb(0xFF, 0xFF, 0xF0)},
    {"Khaki", rgb(0xB3, 0xB3, 0x7E)},
    {"lavender", rgb(0xE6, 0xE6, 0xFA)},
    {"LavenderBlush", rgb(0xFF, 0xF0, 0xF5)},
    {"LawnGreen", rgb(0x7C, 0xFC, 0x00)},
    {"LemonChiffon", rgb(0xFF, 0xFA, 0xCD)},
    {"LightBlue", rgb(0xB0, 0xE2, 0xFF)},
    {"LightCoral", rgb(0xF0, 0x80, 0x80)},
    {"LightCyan", rgb(0xE0, 0xFF, 0xFF)},
    {"LightGoldenrod", rgb(0xEE, 0xDD, 0x82)},
    {"LightGoldenrodYellow", rgb(0xFA, 0xFA, 0xD2)},
    {"LightGray", rgb(0xA8, 0xA8, 0xA8)},
    {"LightPink", rgb(0xFF, 0xB6, 0xC1)},
    {"LightSalmon", rgb(0xFF, 0xA0, 0x7A)},
    {"LightSeaGreen", rgb(0x20, 0xB2, 0xAA)},
    {"LightSkyBlue", rgb(0x87, 0xCE, 0xFA)},
    {"LightSlateBlue", rgb(0x84, 0x70, 0xFF)},
    {"LightSlateGray", rgb(0x77, 0x88, 0x99)},
    {"LightSteelBlue", rgb(0x7C, 0x98, 0xD3)},
    {"LightYellow", rgb(0xFF, 0xFF, 0xE0)},
    {"LimeGreen", rgb(0x00, 0xAF, 0x14)},
    {"linen", rgb(0xFA, 0xF0, 0xE6)},
    {"Magenta", rgb(0xFF, 0x00, 0xFF)},
    {"Maroon", rgb(0x8F, 0x00, 0x52)},
    {"MediumAquamarine", rgb(0x00, 0x93, 0x8F)},
    {"MediumBlue", rgb(0x32, 0x32, 0xCC)},
    {"MediumForestGreen", rgb(0x32, 0x81, 0x4B)},
    {"MediumGoldenrod", rgb(0xD1, 0xC1, 0x66)},
    {"MediumOrchid", rgb(0xBD, 0x52, 0xBD)},
    {"MediumPurple", rgb(0x93, 0x70, 0xDB)},
    {"MediumSeaGreen", rgb(0x34, 0x77, 0x66)},
    {"MediumSlateBlue", rgb(0x6A, 0x6A, 0x8D)},
    {"MediumSpringGreen", rgb(0x23, 0x8E, 0x23)},
    {"MediumTurquoise", rgb(0x00, 0xD2, 0xD2)},
    {"MediumVioletRed", rgb(0xD5, 0x20, 0x79)},
    {"MidnightBlue", rgb(0x2F, 0x2F, 0x64)},
    {"MintCream", rgb(0xF5, 0xFF, 0xFA)},
    {"MistyRose", rgb(0xFF, 0xE4, 0xE1)},
    {"moccasin", rgb(0xFF, 0xE4, 0xB5)},
    {"NavajoWhite", rgb(0xFF, 0xDE, 0xAD)},
    {"Navy", rgb(0x23, 0x23, 0x75)},
    {"NavyBlue", rgb(0x23, 0x23, 0x75)},
    {"OldLace", rgb(0xFD, 0xF5, 0xE6)},
    {"OliveDrab", rgb(0x6B, 0x8E, 0x23)},
    {"Orange", rgb(0xFF, 0x87, 0x00)},
    {"OrangeRed", rgb(0xFF, 0x45, 0x00)},
    {"Orchid", rgb(0xEF, 0x84, 0xEF)},
    {"PaleGoldenrod", rgb(0xEE, 0xE8, 0xAA)},
    {"PaleGreen", rgb(0x73, 0xDE, 0x78)},
    {"PaleTurquoise", rgb(0xAF, 0xEE, 0xEE)},
    {"PaleVioletRed", rgb(0xDB, 0x70, 0x93)},
    {"PapayaWhip", rgb(0xFF, 0xEF, 0xD5)},
    {"PeachPuff", rgb(0xFF, 0xDA, 0xB9)},
    {"peru", rgb(0xCD, 0x85, 0x3F)},
    {"Pink", rgb(0xFF, 0xB5, 0xC5)},
    {"Plum", rgb(0xC5, 0x48, 0x9B)},
    {"PowderBlue", rgb(0xB0, 0xE0, 0xE6)},
    {"purple", rgb(0xA0, 0x20, 0xF0)},
    {"Red", rgb(0xFF, 0x00, 0x00)},
    {"RosyBrown", rgb(0xBC, 0x8F, 0x8F)},
    {"RoyalBlue", rgb(0x41, 0x69, 0xE1)},
    {"SaddleBrown", rgb(0x8B, 0x45, 0x13)},
    {"Salmon", rgb(0xE9, 0x96, 0x7A)},
    {"SandyBrown", rgb(0xF4, 0xA4, 0x60)},
    {"SeaGreen", rgb(0x52, 0x95, 0x84)},
    {"seashell", rgb(0xFF, 0xF5, 0xEE)},
    {"Sienna", rgb(0x96, 0x52, 0x2D)},
    {"SkyBlue", rgb(0x72, 0x9F, 0xFF)},
    {"SlateBlue", rgb(0x7E, 0x88, 0xAB)},
    {"SlateGray", rgb(0x70, 0x80, 0x90)},
    {"snow", rgb(0xFF, 0xFA, 0xFA)},
    {"SpringGreen", rgb(0x41, 0xAC, 0x41)},
    {"SteelBlue", rgb(0x54, 0x70, 0xAA)},
    {"Tan", rgb(0xDE, 0xB8, 0x87)},
    {"Thistle", rgb(0xD8, 0xBF, 0xD8)},
    {"tomato", rgb(0xFF, 0x63, 0x47)},
    {"Transparent", rgb(0x00, 0x00, 0x01)},
    {"Turquoise", rgb(0x19, 0xCC, 0xDF)},
    {"Violet", rgb(0x9C, 0x3E, 0xCE)},
    {"VioletRed", rgb(0xF3, 0x3E, 0x96)},
    {"Wheat", rgb(0xF5, 0xDE, 0xB3)},
    {"White", rgb(0xFF, 0xFF, 0xFF)},
    {"WhiteSmoke", rgb(0xF5, 0xF5, 0xF5)},
    {"Yellow", rgb(0xFF, 0xFF, 0x00)},
    {"YellowGreen", rgb(0x32, 0xD8, 0x38)},
};

namespace {

// Measured from the table at compile time, so the name buffers grow by themselves when a longer
// name is added.
constexpr size_t longestColorName() {
  size_t longest = 0;
  for (const XpmNamedColor& entry : XPM_COLOR_NAMES) {
    size_t length = 0;
    // Counted by hand because std::strlen cannot be relied on in a constant expression.
    while (entry.name[length] != '\0')
      ++length;
    if (length > longest) longest = length;
  }
  return longest;
}

// Currently 20, from LightGoldenrodYellow, which makes each name buffer 21 bytes.
constexpr size_t XPM_COLOR_NAME_MAX_LENGTH = longestColorName();
// Lower case, because the search for it runs on text that is already folded.
constexpr char XPM_GREY[] = "grey";
constexpr size_t XPM_GREY_VOWEL = 2;  // the 'e' that becomes 'a'

// Writes the name without spaces, ASCII capitals folded and its first "grey" made "gray", into
// `out` (XPM_COLOR_NAME_MAX_LENGTH + 1 bytes). False when the result is longer than every table
// name: such a name cannot match, and the caller's text of any length needs no allocation.
bool normaliseColorName(const char* name, char* out) {
  // Counts the characters kept, not those read, so spaces never use up the buffer.
  size_t length = 0;
  for (const char* c = name; *c != '\0'; ++c) {
    if (*c == ' ') continue;
    // Tested before the write, so the last byte stays free for the NUL. Because spaces are skipped
    // first, a 20-character name followed by spaces still passes. On this return the buffer has no
    // NUL and must not be read as a string.
    if (length == XPM_COLOR_NAME_MAX_LENGTH) return false;
    out[length++] = static_cast<char>(foldAscii(static_cast<unsigned char>(*c)));
  }
  out[length] = '\0';

  // The array's size includes its NUL; without it four characters are left to match.
  constexpr size_t greyLength = sizeof(XPM_GREY) - 1;
  // The sum on the left avoids an unsigned subtraction: for "red", length - greyLength would wrap
  // round to a huge value. The search runs after the spaces are gone, so "Light Grey" has become
  // "lightgrey" and ends as "lightgray".
  for (size_t start = 0; start + greyLength <= length; ++start) {
    size_t matched = 0;
    while (matched < greyLength && out[start + matched] == XPM_GREY[matched])
      ++matched;
    if (matched == greyLength) {
      // Both spellings have the same length, so one character is replaced in place and the NUL
      // stays where it is.
      out[start + XPM_GREY_VOWEL] = 'a';
      break;
    }
  }
  return true;
}

// FNV-1a over a normalised name: its slot in the name index.
constexpr uint32_t XPM_NAME_HASH_BASIS = 2166136261u;
// The index is filled and searched with the same hash, so changing either constant moves both
// sides together.
constexpr uint32_t XPM_NAME_HASH_PRIME = 16777619u;

// Runs at compile time for the table and at run time for lookups, and must give the same result in
// both. The unsigned arithmetic wraps modulo 2^32 by definition, and the unsigned char cast keeps
// bytes from 0x80 up from being sign-extended. An empty name hashes to the basis itself.
constexpr uint32_t hashColorName(const char* normalised) {
  uint32_t hash = XPM_NAME_HASH_BASIS;
  for (const char* c = normalised; *c != '\0'; ++c)
    hash = (hash ^ static_cast<unsigned char>(*c)) * XPM_NAME_HASH_PRIME;
  return hash;
}

// The table's names as a lookup normalises them: its names have no spaces and no "grey", so
// folding is all.
constexpr std::array<char, XPM_COLOR_NAME_MAX_LENGTH + 1> foldedName(const char* name) {
  // Zero-filled and one longer than the longest name, so every folded name is followed by a NUL
  // without writing one.
  std::array<char, XPM_COLOR_NAME_MAX_LENGTH + 1> folded{};
  for (size_t i = 0; name[i] != '\0'; ++i)
    folded[i] = static_cast<char>(foldAscii(static_cast<unsigned char>(name[i])));
  return folded;
}

// An open-addressed index of the table, built at compile time: a normalised name's slot, or one
// of the slots after it, holds its entry's position + 1; 0 is an empty slot. Less than half full,
// so a lookup mostly reads one slot and one entry instead of a binary search's eight.
constexpr size_t XPM_COLOR_NAME_SLOTS = 512;
// The first condition guarantees empty slots, without which a search for an unknown name would
// never end. The second lets position + 1 fit the index's uint8_t.
static_assert(XPM_COLOR_NAME_COUNT < XPM_COLOR_NAME_SLOTS / 2 && XPM_COLOR_NAME_COUNT < 255);

constexpr std::array<uint8_t, XPM_COLOR_NAME_SLOTS> XPM_COLOR_NAME_INDEX = [] {
  std::array<uint8_t, XPM_COLOR_NAME_SLOTS> index{};
  for (size_t k = 0; k < XPM_COLOR_NAME_COUNT; ++k) {
    // The temporary array from foldedName lives until the end of this full expression, so the
    // pointer stays valid while the name is hashed.
    size_t slot = hashColorName(foldedName(XPM_COLOR_NAMES[k].name).data()) % XPM_COLOR_NAME_SLOTS;
    // On a collision the entry moves to the next free slot, from 511 round to 0. findColorName
    // must step in the same way to meet it again.
    while (index[slot] != 0)
      slot = (slot + 1) % XPM_COLOR_NAME_SLOTS;
    // AliceBlue, at position 0, is stored as 1, which keeps it distinct from an empty slot.
    index[slot] = static_cast<uint8_t>(k + 1);
  }
  return index;
}();

// The table entry for a normalised name, or null.
const XpmNamedColor* findColorName(const char* normalised) {
  // Expects the output of normaliseColorName: a name with spaces or "grey" would hash to a slot
  // unrelated to its entry.
  for (size_t slot = hashColorName(normalised) % XPM_COLOR_NAME_SLOTS;;
       slot = (slot + 1) % XPM_COLOR_NAME_SLOTS) {
    const uint8_t position = XPM_COLOR_NAME_INDEX[slot];
    // An empty slot proves the name absent: the builder would have put the entry here at the
    // latest, and entries are never removed.
    if (position == 0) return nullptr;
    const XpmNamedColor& entry = XPM_COLOR_NAMES[position - 1];
    // Different names can share a slot or a run of slots, so the text decides, not the hash. The
    // comparison also folds the table's own spelling, which still has its capitals.
    if (xpmCompareColorNames(normalised, entry.name) == 0) return &entry;
  }
}

}  // namespace

// Accepts a name of any length, in any ASCII case and with spaces anywhere: "light grey" finds
// LightGray. No match is reported as an empty optional, which leaves the choice of a substitute
// colour to the caller.
std::optional<XpmRgb> xpmLookupColorName(const char* name) {
  // Left uninitialised; it is read only after normaliseColorName returns true, when it holds a
  // terminated name.
  char normalised[XPM_COLOR_NAME_MAX_LENGTH + 1];
  const XpmNamedColor* entry =
      normaliseColorName(name, normalised) ? findColorName(normalised) : nullptr;
  if (entry == nullptr) return std::nullopt;
  // Undoes rgb(), each cast keeping the low eight bits: Gold is stored as 0x00AADA and comes back
  // as DA, AA, 00.
  return XpmRgb{static_cast<uint8_t>(entry->color),
                static_cast<uint8_t>(entry->color >> XPM_GREEN_SHIFT),
                static_cast<uint8_t>(entry->color >> XPM_BLUE_SHIFT)};
}

// Always yields a colour: a malformed '#' text and an unknown name each have their own substitute.
// An empty value counts as an unknown name.
XpmRgb xpmColorOfValue(const char* value) {
  // Text with a '#' is settled here and never tried as a name.
  if (value[0] == '#') return xpmParseHexColor(value).value_or(XPM_MALFORMED_COLOR);
  // Compared before any normalising, so only the exact spelling counts: "none" goes on to the name
  // lookup, finds no entry and gets XPM_MISSING_NAME_COLOR.
  if (std::strcmp(value, XPM_NONE_NAME) == 0) return XPM_NONE_COLOR;
  return xpmLookupColorName(value).value_or(XPM_MISSING_NAME_COLOR);
}
