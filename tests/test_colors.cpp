// Colour values driven directly: hexadecimal forms and the colour name table are not exported.
#include <cctype>
#include <optional>
#include <string>
#include <string_view>

#include "src/xpm/xpm.h"
#include "tests/support/test_support.h"

namespace {

using xpmtest::KernelTest;

struct Rgb {
  int32_t red;
  int32_t green;
  int32_t blue;
  bool operator==(const Rgb&) const = default;
};

void PrintTo(const Rgb& c, std::ostream* os) {
  *os << "(" << c.red << ", " << c.green << ", " << c.blue << ")";
}

// What a failed parse gives, and a name that the table lacks.
constexpr Rgb UNTOUCHED{-7, -8, -9};
constexpr Rgb MISS{-1, -1, -1};

Rgb rgbOf(const std::optional<XpmRgb>& color, Rgb absent) {
  if (!color) return absent;
  return {color->red, color->green, color->blue};
}

Rgb lookup(const std::string& name) {
  const std::string before = name;
  Rgb c = rgbOf(xpmLookupColorName(name.c_str()), MISS);
  EXPECT_EQ(name, before) << "the caller's text changed";
  return c;
}

Rgb unpack(uint32_t color) {
  return {static_cast<int32_t>(color & 0xFF), static_cast<int32_t>(color >> 8 & 0xFF),
          static_cast<int32_t>(color >> 16 & 0xFF)};
}

class ColorsTest : public KernelTest {};

TEST_F(ColorsTest, HexFormsByLength) {
  struct Case {
    std::string_view text;
    int32_t result;
    Rgb expected;  // UNTOUCHED on failure
  };
  const Case cases[] = {
      {"#FFF", 1, {240, 240, 240}},
      {"#000", 1, {0, 0, 0}},
      {"#a0B", 1, {160, 0, 176}},
      {"#FF8000", 1, {255, 128, 0}},
      {"#ff8000", 1, {255, 128, 0}},
      {"#FFFF00000000", 1, {255, 0, 0}},
      {"#ff00ff00ff00", 1, {255, 255, 255}},
      {"#123456789ABC", 1, {18, 86, 154}},
      {"#12zz34zz56zz", 1, {0x12, 0x34, 0x56}},  // the low digits of each group are not read
      // Non-digits, bytes 128-255 among them, count as 0 and never fail.
      {"#GG0000", 1, {0, 0, 0}},
      {"#1Z2", 1, {16, 0, 32}},
      {"#\xE1"
       "A\xFF",
       1,
       {0, 160, 0}},
      {"# 9 9 9", 1, {9, 9, 9}},
      {"#", 0, UNTOUCHED},
      {"#12", 0, UNTOUCHED},
      {"#12345", 0, UNTOUCHED},
      {"#1234567", 0, UNTOUCHED},
      {"#123456789", 0, UNTOUCHED},
      {"#123456789ABCD", 0, UNTOUCHED},
      {"#123456789ABCDEF0123", 0, UNTOUCHED},
      {"FFFFFF", 0, UNTOUCHED},
      {"FFF#", 0, UNTOUCHED},
      {"", 0, UNTOUCHED},
  };
  for (const Case& c : cases) {
    const std::string text(c.text);
    const std::optional<XpmRgb> parsed = xpmParseHexColor(text.c_str());
    EXPECT_EQ(parsed.has_value(), c.result == 1) << text;
    EXPECT_EQ(rgbOf(parsed, UNTOUCHED), c.expected) << text;
  }
}

TEST_F(ColorsTest, ComparisonFoldsAsciiCapitalsOnly) {
  struct Case {
    const char* left;
    const char* right;
    int sign;
  };
  const Case cases[] = {
      {"gray", "GRAY", 0},
      {"Gray", "Gray0", -1},    // a text that begins a longer one comes first
      {"Gray10", "Gray2", -1},  // text order, not numeric order
      {"Gray100", "Gray11", -1},
      {"a", "B", -1},
      {"_", "Z", -1},        // capitals fold to small letters, which sort after "_"
      {"\xC1", "\xE1", -1},  // bytes 128-255 are not folded
      {"z", "\xC1", -1},     // and compare as unsigned values
      {"", "", 0},
  };
  auto sign = [](int32_t v) { return (v > 0) - (v < 0); };
  for (const Case& c : cases) {
    EXPECT_EQ(sign(xpmCompareColorNames(c.left, c.right)), c.sign) << c.left << " / " << c.right;
    EXPECT_EQ(sign(xpmCompareColorNames(c.right, c.left)), -c.sign) << c.right << " / " << c.left;
  }
}

// The table's names have no spaces and no "grey" (the lookup's index holds them only folded),
// ascend strictly, and each is found in any letter case.
TEST_F(ColorsTest, TableInvariants) {
  ASSERT_EQ(std::size(XPM_COLOR_NAMES), 234u);
  for (size_t i = 0; i < std::size(XPM_COLOR_NAMES); ++i) {
    const XpmNamedColor& entry = XPM_COLOR_NAMES[i];
    std::string folded;
    for (const char* c = entry.name; *c != '\0'; ++c) {
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(*c))) << entry.name;
      folded += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
    }
    EXPECT_FALSE(folded.empty());
    EXPECT_EQ(folded.find("grey"), std::string::npos) << entry.name;
    EXPECT_EQ(entry.color >> 24, 0u) << entry.name;
    // Strictly ascending also rules out duplicates.
    if (i > 0) {
      EXPECT_LT(xpmCompareColorNames(XPM_COLOR_NAMES[i - 1].name, entry.name), 0) << entry.name;
    }
    // Every entry is reachable by the search, in any case.
    std::string upper(entry.name);
    for (char& c : upper)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(lookup(entry.name), unpack(entry.color)) << entry.name;
    EXPECT_EQ(lookup(upper), unpack(entry.color)) << upper;
  }
  EXPECT_STREQ(XPM_COLOR_NAMES[0].name, "AliceBlue");
  EXPECT_STREQ(XPM_COLOR_NAMES[std::size(XPM_COLOR_NAMES) - 1].name, "YellowGreen");
}

TEST_F(ColorsTest, NamesAgainstKnownColours) {
  struct Case {
    const char* name;
    Rgb expected;
  };
  const Case cases[] = {
      {"AliceBlue", {0xF0, 0xF8, 0xFF}},
      {"YellowGreen", {0x32, 0xD8, 0x38}},
      {"Aquamarine", {0x32, 0xBF, 0xC1}},
      {"CornflowerBlue", {0x22, 0x22, 0x98}},
      {"LightGoldenrodYellow", {0xFA, 0xFA, 0xD2}},  // the longest name
      {"Gray", {126, 126, 126}},
      {"Green", {0, 255, 0}},
      {"Red", {255, 0, 0}},  // the colour of a missing name, yet found
      {"Transparent", {0, 0, 1}},
      {"Gray50", {0x7F, 0x7F, 0x7F}},
      // The eight pairs that share a colour.
      {"Black", {0, 0, 0}},
      {"Gray0", {0, 0, 0}},
      {"burlywood", {0xDE, 0xB8, 0x87}},
      {"Tan", {0xDE, 0xB8, 0x87}},
      {"DarkSalmon", {0xE9, 0x96, 0x7A}},
      {"Salmon", {0xE9, 0x96, 0x7A}},
      {"DimGray", {0x54, 0x54, 0x54}},
      {"Gray33", {0x54, 0x54, 0x54}},
      {"Gray66", {0xA8, 0xA8, 0xA8}},
      {"LightGray", {0xA8, 0xA8, 0xA8}},
      {"Gray96", {0xF5, 0xF5, 0xF5}},
      {"WhiteSmoke", {0xF5, 0xF5, 0xF5}},
      {"Gray100", {255, 255, 255}},
      {"White", {255, 255, 255}},
      {"Navy", {35, 35, 117}},
      {"NavyBlue", {35, 35, 117}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(lookup(c.name), c.expected) << c.name;
}

// The numbered greys step through 0 to 255 in hundredths, each within rounding of n * 2.55.
TEST_F(ColorsTest, NumberedGraysFollowTheirNumber) {
  for (int n = 0; n <= 100; ++n) {
    Rgb c = lookup("Gray" + std::to_string(n));
    EXPECT_EQ(c.green, c.red) << n;
    EXPECT_EQ(c.blue, c.red) << n;
    EXPECT_LE(std::abs(c.red * 100 - n * 255), 50) << n;
  }
}

TEST_F(ColorsTest, LookupNormalisesSpacesCaseAndGrey) {
  struct Case {
    const char* name;
    Rgb expected;
  };
  const Case cases[] = {
      {"BLACK", {0, 0, 0}},
      {"black", {0, 0, 0}},
      {" B l a c k ", {0, 0, 0}},
      {"grey", {126, 126, 126}},
      {"GREY", {126, 126, 126}},
      {"gr ey", {126, 126, 126}},  // spaces go before "grey" is sought
      {"LightGrey", {168, 168, 168}},
      {"light grey", {168, 168, 168}},
      {"LIGHT GREY", {168, 168, 168}},
      {"DarkSlateGrey", {47, 79, 79}},
      {"Grey50", {127, 127, 127}},
      {"Gray100", {255, 255, 255}},
      {" R e d ", {255, 0, 0}},  // found, though its colour is a missing name's
      // Spaces do not count towards the length limit.
      {"  Light   Goldenrod   Yellow  ", {0xFA, 0xFA, 0xD2}},
      // Misses.
      {"greygrey", MISS},  // becomes "graygrey"
      {"Gray101", MISS},
      {"None", MISS},
      {"", MISS},
      {"    ", MISS},
      {"Bl\tack", MISS},  // only spaces are removed
      {"Blac", MISS},
      {"Blackk", MISS},
      {"Bl\xC1"
       "ck",
       MISS},
      {"LightGoldenrodYellowX", MISS},  // longer than every table name
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
       MISS},
  };
  for (const Case& c : cases)
    EXPECT_EQ(lookup(c.name), c.expected) << c.name;
}

// The lookup works on the stack: no kernel block, whatever the name's length.
TEST_F(ColorsTest, LookupTakesNoKernelMemory) {
  EXPECT_TRUE(xpmLookupColorName("Light Grey"));
  EXPECT_FALSE(xpmLookupColorName(std::string(100000, 'g').c_str()));
  EXPECT_EQ(xpmtest::stats().allocations, 0);
  EXPECT_EQ(xpmtest::stats().frees, 0);
}

}  // namespace
