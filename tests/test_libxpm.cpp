// Loads compared with another decoder: libXpm reads the same bytes as the filter, generated files
// and the samples. Every pixel's colour entry must agree, and so must the colour where the two
// colour rules agree: hexadecimal values as X11 reads them (#rgb, #rrggbb, #rrrrggggbbbb), and the
// X11 colour names (rgb.txt) that the filter's table gives the same colour.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "tests/support/libxpm.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using host::Rgb;
using xpmtest::filter;

// Characters of the generated codes: no quote, backslash or comment characters, which neither
// decoder reads as part of a code the same way in every place.
constexpr std::string_view kCodeCharacters =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .#@$%&+=-:;<>?!~^|()[]{}";

std::string lower(std::string text) {
  for (char& c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// X11's colour names, one word each (the filter ends a value at a blank), by lower-case name.
const std::map<std::string, Rgb>& x11Names() {
  static const std::map<std::string, Rgb> names = [] {
    std::map<std::string, Rgb> table;
    std::ifstream in(XPM_X11_RGB_TXT);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      int red = 0, green = 0, blue = 0;
      std::string name, extra;
      if (!(fields >> red >> green >> blue >> name) || fields >> extra) continue;
      table.emplace(lower(name), Rgb{static_cast<uint8_t>(red), static_cast<uint8_t>(green),
                                     static_cast<uint8_t>(blue)});
    }
    return table;
  }();
  return names;
}

int hexDigit(char c) {
  return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

// X11's reading of "#" followed by 3, 6 or 12 hexadecimal digits: each component's digits are the
// high bits of a 16-bit value, of which an 8-bit colour keeps the top 8.
std::optional<Rgb> x11Hex(const std::string& value) {
  const size_t digits = value.size() - 1;
  if (value[0] != '#' || (digits != 3 && digits != 6 && digits != 12)) return std::nullopt;
  const size_t group = digits / 3;
  Rgb c{};
  for (size_t k = 0; k < 3; ++k) {
    unsigned v = 0;
    for (size_t d = 0; d < group; ++d) {
      if (!std::isxdigit(static_cast<unsigned char>(value[1 + k * group + d]))) return std::nullopt;
      v = v << 4 | static_cast<unsigned>(hexDigit(value[1 + k * group + d]));
    }
    c[k] = static_cast<uint8_t>(v << (16 - 4 * group) >> 8);
  }
  return c;
}

Rgb paletteColor(const host::LoadResult& loaded, size_t index) {
  return loaded.image.color(static_cast<int32_t>(index));
}

host::LoadResult loadText(const std::string& text) {
  return filter().load(xpmtest::memoryFile("oracle.xpm", text));
}

// The X11 names that the filter's table gives X11's colour, as the filter reads them in a file.
const std::map<std::string, Rgb>& agreeingNames() {
  static const std::map<std::string, Rgb> names = [] {
    std::map<std::string, Rgb> agreeing;
    for (const auto& [name, color] : x11Names()) {
      host::LoadResult loaded = loadText(xpmtest::xpmText("1 1 1 1", {"a c " + name}, {"a"}));
      if (loaded.result == FLT_OK && paletteColor(loaded, 0) == color) agreeing[name] = color;
    }
    return agreeing;
  }();
  return names;
}

// The colour X11 gives a 'c' value where the filter's rule agrees; none where they differ.
std::optional<Rgb> agreedColor(const std::string& value) {
  if (value.starts_with("#")) return x11Hex(value);
  auto found = agreeingNames().find(lower(value));
  if (found == agreeingNames().end()) return std::nullopt;
  return found->second;
}

// A file in the test's own folder, removed at the end.
class TextFile {
 public:
  explicit TextFile(const std::string& text)
      : path_(fs::temp_directory_path() / ("xpm_oracle_" + std::to_string(::getpid()) + ".xpm")) {
    std::ofstream(path_, std::ios::binary) << text;
  }
  ~TextFile() { fs::remove(path_); }
  std::string path() const { return path_.string(); }

 private:
  fs::path path_;
};

struct Compared {
  size_t pixels = 0;
  size_t colors = 0;  // entries whose colour was compared
};

// Loads text through the filter and libXpm and compares what both can say.
Compared compare(const std::string& text, const std::string& what) {
  Compared compared;
  TextFile file(text);
  const libxpm::Reading reading = libxpm::read(file.path());
  const host::LoadResult loaded = loadText(text);
  EXPECT_TRUE(reading.ok) << what << ": libXpm cannot read it";
  EXPECT_EQ(loaded.result, FLT_OK) << what;
  if (!reading.ok || loaded.result != FLT_OK) return compared;
  EXPECT_EQ(loaded.image.bitsPerPixel, 8) << what;
  EXPECT_EQ(loaded.image.width, reading.width) << what;
  EXPECT_EQ(loaded.image.height, reading.height) << what;
  EXPECT_EQ(loaded.image.colorCount, static_cast<int32_t>(reading.entryColors.size())) << what;
  if (loaded.image.width != reading.width || loaded.image.height != reading.height) return compared;
  size_t differing = 0;
  for (int y = 0; y < reading.height; ++y) {
    for (int x = 0; x < reading.width; ++x) {
      const size_t i =
          static_cast<size_t>(y) * static_cast<size_t>(reading.width) + static_cast<size_t>(x);
      if (loaded.image.row(y)[x] != reading.indices[i] && differing++ == 0) {
        ADD_FAILURE() << what << ": pixel " << x << ", " << y << " is entry "
                      << int{loaded.image.row(y)[x]} << ", libXpm reads " << reading.indices[i];
      }
      ++compared.pixels;
    }
  }
  EXPECT_EQ(differing, 0u) << what;
  for (size_t k = 0; k < reading.entryColors.size(); ++k) {
    std::optional<Rgb> color = agreedColor(reading.entryColors[k]);
    if (!color) continue;
    EXPECT_EQ(paletteColor(loaded, k), *color)
        << what << ": entry " << k << " " << reading.entryColors[k];
    ++compared.colors;
  }
  return compared;
}

// A random palette file: codes of cpp characters, each entry a 'c' value (hexadecimal in the
// three forms in either case, an agreeing name, or None) among other keys, comments between
// strings.
std::string randomFile(std::mt19937& random, int cpp) {
  auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  size_t distinct = 1;
  for (int i = 0; i < cpp && distinct < 256; ++i)
    distinct *= kCodeCharacters.size();
  const size_t colors = 1 + pick(std::min<size_t>(distinct, cpp == 1 ? 60 : 256));
  std::vector<std::string> codes;
  while (codes.size() < colors) {
    std::string code;
    for (int i = 0; i < cpp; ++i)
      code += kCodeCharacters[pick(kCodeCharacters.size())];
    if (std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(code);
  }
  std::vector<std::string> names;
  for (const auto& entry : agreeingNames())
    names.push_back(entry.first);
  std::vector<std::string> entries;
  for (const std::string& code : codes) {
    std::string value;
    char hex[16];
    switch (pick(5)) {
      case 0:
        std::snprintf(hex, sizeof hex, "#%03X", static_cast<unsigned>(pick(0x1000)));
        value = hex;
        break;
      case 1:
        std::snprintf(hex, sizeof hex, "#%06x", static_cast<unsigned>(random() & 0xFFFFFF));
        value = hex;
        break;
      case 2:
        std::snprintf(hex, sizeof hex, "#%04x%04X%04x", static_cast<unsigned>(pick(0x10000)),
                      static_cast<unsigned>(pick(0x10000)), static_cast<unsigned>(pick(0x10000)));
        value = hex;
        break;
      case 3:
        value = names[pick(names.size())];
        break;
      default:
        value = pick(4) == 0 ? "None" : names[pick(names.size())];
    }
    // Other keys before and after the 'c' pair, never one key twice (libXpm loses the first).
    const std::string others[] = {"", " s sym" + std::to_string(entries.size()), " m black",
                                  " g4 white", " g #808080"};
    const size_t before = pick(5), after = (before + 1 + pick(4)) % 5;
    entries.push_back(code + others[before] + " c " + value + others[after]);
  }
  const int width = 1 + static_cast<int>(pick(40));
  const int height = 1 + static_cast<int>(pick(20));
  std::vector<std::string> rows;
  for (int y = 0; y < height; ++y) {
    std::string row;
    for (int x = 0; x < width; ++x)
      row += codes[pick(codes.size())];
    rows.push_back(row);
  }
  std::string values = std::to_string(width) + " " + std::to_string(height) + " " +
                       std::to_string(colors) + " " + std::to_string(cpp);
  std::string text = xpmtest::xpmText(values, entries, rows);
  // A comment between two strings, where both decoders skip it.
  const size_t afterValues = text.find("\",\n") + 3;
  return text.insert(afterValues, "/* colors */\n");
}

class LibxpmTest : public xpmtest::KernelTest {};

// The X11 names to which the filter's table gives X11's colour.
TEST_F(LibxpmTest, TheFilterSharesMostX11Names) {
  ASSERT_GT(x11Names().size(), 400u) << XPM_X11_RGB_TXT;
  // 286 of the 658 one-word names when this was written: fewer means a name lost its colour.
  EXPECT_GE(agreeingNames().size(), 286u);
}

TEST_F(LibxpmTest, GeneratedFilesDecodeAsLibxpmReadsThem) {
  std::mt19937 random(1996);
  Compared total;
  for (int n = 0; n < 120; ++n) {
    const int cpp = 1 + n % 3;
    const std::string text = randomFile(random, cpp);
    SCOPED_TRACE(text.substr(0, 200));
    Compared compared = compare(text, "file " + std::to_string(n));
    total.pixels += compared.pixels;
    total.colors += compared.colors;
  }
  EXPECT_GT(total.pixels, 10'000u);
  EXPECT_GT(total.colors, 1'000u);
}

TEST_F(LibxpmTest, SamplesDecodeAsLibxpmReadsThem) {
  size_t compared = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(XPM_SAMPLES_DIR)) {
    if (entry.path().extension() != ".xpm") continue;
    const std::string name = entry.path().filename().string();
    const std::string text = xpmtest::diskFileBytes(entry.path().string());
    // The direct-colour samples announce more colours than libXpm reads entries for.
    if (loadText(text).image.bitsPerPixel != 8) continue;
    SCOPED_TRACE(name);
    Compared sample = compare(text, name);
    EXPECT_GT(sample.colors, 0u);
    compared += sample.pixels > 0;
  }
  EXPECT_GE(compared, 3u);
}

}  // namespace
