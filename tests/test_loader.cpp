// fltLoad through the exported interface, on in-memory files: the colour section, the modes, the
// rows and their protocol, every failure and what it releases.
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "xpmfilter/kernel.h"

namespace {

using xpmtest::directColors;
using xpmtest::directRow;
using xpmtest::expectNothingHeld;
using xpmtest::filter;
using xpmtest::KernelTest;
using xpmtest::xpmText;

using Bytes = std::vector<uint8_t>;

// Room for every block of these small loads but the 64 KiB read block.
constexpr int64_t kNoReadBlockMemory = 60 * 1024;

host::LoadResult load(std::string_view text, const host::LoadOptions& options = {}) {
  return filter().load(xpmtest::memoryFile("load.xpm", text), options);
}

using host::Rgb;

Rgb paletteColor(const host::LoadResult& loaded, int32_t index) {
  return loaded.image.color(index);
}

class LoaderTest : public KernelTest {};

TEST_F(LoaderTest, ColorEntryGrammar) {
  struct Case {
    std::string entry;  // the colour entry of code "a"
    Rgb color;
  };
  const Case cases[] = {
      {"a c #ff0000 m black", {255, 0, 0}},
      {"a m black c #ff0000", {255, 0, 0}},
      {"a m black", {0, 0, 0}},
      {"a m black g4 white", {255, 255, 255}},
      {"a s sym c #0000ff", {0, 0, 255}},
      {"a sx #00ff00 c #0000ff", {0, 0, 255}},  // any key beginning with 's' is skipped
      {"a c None", {178, 192, 220}},
      {"a c none", {255, 0, 0}},  // "None" is case-sensitive; a missing name is red
      {"a c #12345", {128, 128, 128}},
      {"a c #FFF", {240, 240, 240}},
      {"a c light blue", {255, 0, 0}},         // the value ends at the blank
      {"a abc #00ff00", {0, 255, 0}},          // key "ab"; its 'c' is dropped
      {"a c #ff0000 m #00ff00", {255, 0, 0}},  // a 'c' key ends the entry
      {"a\tc\t#00ff00", {0, 255, 0}},
      {"a m \t #00ff00 \t ", {0, 255, 0}},
      // A value keeps 39 characters; the 40th begins the next key.
      {"a m " + std::string(39, 'x') + "c #0000ff", {0, 0, 255}},
  };
  StandinStats before = xpmtest::stats();
  ASSERT_EQ(load(xpmText("1 1 1 1", {"a c #000000"}, {"a"})).result, FLT_OK);
  const int64_t onePairAllocations = xpmtest::stats().allocations - before.allocations;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    before = xpmtest::stats();
    host::LoadResult loaded = load(xpmText("1 1 1 1", {c.entry}, {"a"}));
    ASSERT_EQ(loaded.result, FLT_OK);
    ASSERT_EQ(loaded.calls.size(), 1u);
    EXPECT_EQ(loaded.calls[0].bytes, Bytes{0});
    EXPECT_TRUE(loaded.paletteAttached);
    EXPECT_EQ(loaded.image.colorCount, 1);
    EXPECT_EQ(paletteColor(loaded, 0), c.color);
    // No block of its own for a code-table entry, however many pairs define the code: as many
    // blocks as for one pair.
    EXPECT_EQ(xpmtest::stats().allocations - before.allocations, onePairAllocations);
  }
}

TEST_F(LoaderTest, CodeTableAnswers) {
  // The later of two entries with the same code wins.
  host::LoadResult loaded = load(xpmText("2 1 2 1", {"a c #ff0000", "a c #00ff00"}, {"aa"}));
  ASSERT_EQ(loaded.result, FLT_OK);
  EXPECT_EQ(loaded.calls[0].bytes, (Bytes{1, 1}));

  // An entry of 's' pairs only defines no code and leaves its palette position black.
  loaded = load(xpmText("1 1 2 1", {"a s sym", "b c #ffffff"}, {"b"}));
  ASSERT_EQ(loaded.result, FLT_OK);
  EXPECT_EQ(loaded.calls[0].bytes, Bytes{1});
  EXPECT_EQ(paletteColor(loaded, 0), (Rgb{0, 0, 0}));
  EXPECT_EQ(paletteColor(loaded, 1), (Rgb{255, 255, 255}));
  EXPECT_EQ(load(xpmText("1 1 2 1", {"a s sym", "b c #ffffff"}, {"a"})).result, FLT_ERR_READ);

  // Codes that share a bucket are told apart ("ab" and "ba" have the same byte sum).
  loaded = load(xpmText("3 1 3 2", {"ab c #ff0000", "ba c #00ff00", "aa c #0000ff"}, {"baabaa"}));
  ASSERT_EQ(loaded.result, FLT_OK);
  EXPECT_EQ(loaded.calls[0].bytes, (Bytes{1, 0, 2}));
  // The latest insertion of a text wins, whatever follows its NUL.
  loaded = load(xpmtest::nulCodes());
  ASSERT_EQ(loaded.result, FLT_OK);
  EXPECT_EQ(loaded.calls[0].bytes, (Bytes{0, 2, 2}));

  // The same through the table's chains (codes of three characters have no index).
  loaded = load(xpmText("4 1 4 3", {"abc c #ff0000", "acb c #00ff00", "bca c #0000ff", "abc m red"},
                        {"acbbcaabcabc"}));
  ASSERT_EQ(loaded.result, FLT_OK);
  EXPECT_EQ(loaded.calls[0].bytes, (Bytes{1, 2, 3, 3}));
}

TEST_F(LoaderTest, PaletteModeWithOneToSevenCharactersPerPixel) {
  for (int length = 1; length <= 7; ++length) {
    SCOPED_TRACE(length);
    // Codes that differ in the last character only, and one that differs in the first.
    std::string prefix(static_cast<size_t>(length - 1), ' ');
    std::vector<std::string> codes = {prefix + "a", prefix + "b"};
    if (length > 1) codes.push_back("b" + prefix);
    std::vector<std::string> colors;
    std::string row;
    Bytes expected;
    for (size_t k = 0; k < codes.size(); ++k)
      colors.push_back(codes[k] + " c #0" + std::to_string(k) + "0000");
    for (size_t k = codes.size(); k-- > 0;) {
      row += codes[k] + codes[k];
      expected.insert(expected.end(), 2, static_cast<uint8_t>(k));
    }
    std::string values = std::to_string(expected.size()) + " 1 " + std::to_string(codes.size()) +
                         " " + std::to_string(length);
    host::LoadResult loaded = load(xpmText(values, colors, {row}));
    ASSERT_EQ(loaded.result, FLT_OK);
    EXPECT_EQ(loaded.calls[0].bytes, expected);
    EXPECT_EQ(loaded.image.colorCount, static_cast<int32_t>(codes.size()));
  }
  // Longer codes than a record holds are refused.
  EXPECT_EQ(load(xpmText("1 1 1 8", {"aaaaaaaa c #000000"}, {"aaaaaaaa"})).result, FLT_ERR_DEPTH);
}

// Every code length through the index the loader builds for it, against answers worked out
// here: the text of a code ends at its first NUL, the latest entry of a text wins, a code never
// defined ends the load. Rows long enough that most codes are decoded in runs from the block.
// (test_faults runs the same files without the index's blocks: the table's answers alone.)
TEST_F(LoaderTest, CodeIndexAnswersAsTheTableDoes) {
  for (int length = 1; length <= 7; ++length) {
    SCOPED_TRACE(length);
    const xpmtest::CodeIndexFile file = xpmtest::codeIndexFile(length);
    host::LoadResult loaded = load(file.text);
    EXPECT_EQ(loaded.result, FLT_ERR_READ);
    ASSERT_EQ(loaded.calls.size(), 1u);
    EXPECT_EQ(loaded.calls[0].bytes, file.firstRow);
  }
}

// A large one-character image is decoded two codes at a time: the same bytes, odd widths and an
// undefined code in the last row included.
TEST_F(LoaderTest, LargeOneCharacterImages) {
  using namespace std::string_literals;
  const std::string codes = "\0ab\xff."s;
  std::vector<std::string> colors;
  for (char c : codes)
    colors.push_back(std::string(1, c) + " c #000000");
  for (size_t width : {size_t{1023}, size_t{1024}}) {
    SCOPED_TRACE(width);
    const size_t height = 300;
    std::vector<std::string> rows;
    std::vector<Bytes> expected;
    for (size_t y = 0; y < height; ++y) {
      std::string row;
      Bytes bytes;
      for (size_t x = 0; x < width; ++x) {
        size_t k = (x * 3 + y * 5 + x / 7) % codes.size();
        row += codes[k];
        bytes.push_back(static_cast<uint8_t>(k));
      }
      rows.push_back(row);
      expected.push_back(bytes);
    }
    rows.back()[width / 2] = 'z';
    std::string values = std::to_string(width) + " " + std::to_string(height) + " 5 1";
    host::LoadResult loaded = load(xpmText(values, colors, rows));
    EXPECT_EQ(loaded.result, FLT_ERR_READ);
    ASSERT_EQ(loaded.calls.size(), height - 1);
    for (size_t y = 0; y + 1 < height; ++y)
      ASSERT_EQ(loaded.calls[y].bytes, expected[y]) << "row " << y;
  }
}

TEST_F(LoaderTest, DirectColorModes) {
  struct Case {
    std::string_view values;
    int bytesPerPixel;
  };
  const Case cases[] = {
      {"2 2 257 2", 2},        {"2 2 65535 9", 2},      {"2 2 65536 2", 3},
      {"2 2 16777215 2", 3},   {"2 2 2147483646 2", 3}, {"2 2 2147483647 2", 4},
      {"2 2 4294967295 2", 4}, {"2 2 -1 2", 4},
  };
  const Bytes pattern = {52, 18, 0, 255, 7, 200, 128, 1};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values);
    size_t rowBytes = 2u * static_cast<size_t>(c.bytesPerPixel);
    Bytes row0(pattern.begin(), pattern.begin() + static_cast<ptrdiff_t>(rowBytes));
    Bytes row1(row0.rbegin(), row0.rend());
    StandinStats before = xpmtest::stats();
    // Exactly 256 entries are read, whatever num_colors says.
    host::LoadResult loaded =
        load(xpmText(c.values, directColors(), {directRow(row0), directRow(row1)}));
    ASSERT_EQ(loaded.result, FLT_OK);
    ASSERT_EQ(loaded.calls.size(), 2u);
    EXPECT_EQ(loaded.calls[0].bytes, row0);
    EXPECT_EQ(loaded.calls[1].bytes, row1);
    EXPECT_TRUE(loaded.paletteCleared);
    EXPECT_FALSE(loaded.paletteAttached);
    EXPECT_EQ(xpmtest::stats().setPalettes, before.setPalettes);
  }
}

TEST_F(LoaderTest, RowFlagsAndIndices) {
  const std::vector<std::vector<uint32_t>> flagsByHeight = {{15}, {7, 11}, {7, 3, 11}};
  for (size_t height = 1; height <= flagsByHeight.size(); ++height) {
    std::vector<std::string> rows(height, "ab");
    const xpmtest::CheckedLoad checked = xpmtest::checkedLoad(xpmtest::memoryFile(
        "load.xpm",
        xpmText("2 " + std::to_string(height) + " 2 1", {"a c #000000", "b c #ffffff"}, rows)));
    const host::LoadResult& loaded = checked.call;
    ASSERT_EQ(loaded.result, FLT_OK);
    ASSERT_EQ(loaded.calls.size(), height);
    for (size_t r = 0; r < height; ++r) {
      EXPECT_EQ(loaded.calls[r].flags, flagsByHeight[height - 1][r]);
      EXPECT_EQ(loaded.calls[r].rowIndex, static_cast<int32_t>(r));
      EXPECT_EQ(loaded.calls[r].rowCount, 1);
      EXPECT_EQ(loaded.calls[r].bytes, (Bytes{0, 1}));
    }
    EXPECT_EQ(checked.probe.protocolErrors, 0) << checked.probe.firstError;
  }
}

TEST_F(LoaderTest, CallbackResultEndsTheLoad) {
  const std::string text = xpmText("1 3 1 1", {"a c #000000"}, {"a", "a", "a"});
  for (int32_t answer : {0, -5, 7}) {
    host::LoadOptions options;
    options.rowResult = [answer](int32_t) { return answer; };
    host::LoadResult loaded = load(text, options);
    EXPECT_EQ(loaded.result, answer);
    EXPECT_EQ(loaded.calls.size(), 1u);
    expectNothingHeld("callback answer " + std::to_string(answer));
  }
}

TEST_F(LoaderTest, CallbackExceptionGivesFormatErrorAndReleasesEverything) {
  for (int32_t throwingRow : {0, 1}) {
    host::LoadOptions options;
    options.rowResult = [throwingRow](int32_t row) -> int32_t {
      if (row == throwingRow) throw std::runtime_error("host failure");
      return 1;
    };
    host::LoadResult loaded = load(xpmText("1 3 1 1", {"a c #000000"}, {"a", "a", "a"}), options);
    EXPECT_EQ(loaded.result, FLT_ERR_FORMAT);
    EXPECT_EQ(loaded.calls.size(), static_cast<size_t>(throwingRow) + 1);
    expectNothingHeld("exception on row " + std::to_string(throwingRow));
  }
}

TEST_F(LoaderTest, ResultsOfMalformedFiles) {
  const std::string colorAndRow = ",\n\"a c #000000\",\n\"a\"\n};\n";
  struct Case {
    std::string name;
    std::string text;
    int32_t result;
  };
  const Case cases[] = {
      {"no double quote", "/* XPM */\nstatic char *x[] = {};\n", FLT_ERR_PARAM},
      {"unterminated values", "/* XPM */\n\"1 1 1 1", FLT_ERR_PARAM},
      {"81 characters", "\"1 1 1 1" + std::string(74, ' ') + "\"" + colorAndRow, FLT_ERR_PARAM},
      {"80 characters", "\"1 1 1 1" + std::string(73, ' ') + "\"" + colorAndRow, FLT_OK},
      {"no signature", "\"1 1 1 1\"" + colorAndRow, FLT_OK},
      {"num_colors 0", "\"16 16 0 1\"", FLT_ERR_DEPTH},
      {"chars_per_pixel 0", "\"16 16 2 0\"", FLT_ERR_DEPTH},
      {"chars_per_pixel -1", "\"16 16 2 -1\"", FLT_ERR_DEPTH},
      {"three numbers", "\"16 16 2\"", FLT_ERR_DEPTH},
      {"no numbers", "\"abc\"", FLT_ERR_DEPTH},
      {"no colour entry", "\"1 1 1 1\",\n", FLT_ERR_READ},
      {"end after the code", "\"1 1 1 1\",\n\"a", FLT_ERR_READ},
      {"end in the blanks after the code", "\"1 1 1 1\",\n\"a \t ", FLT_ERR_READ},
      {"end after the key", "\"1 1 1 1\",\n\"a c", FLT_ERR_READ},
      {"end in the blanks after the key", "\"1 1 1 1\",\n\"a c   ", FLT_ERR_READ},
      {"end in a value ends at the next read", "\"1 1 1 1\",\n\"a c #fff", FLT_ERR_READ},
      {"end before the second entry", "\"1 1 2 1\",\n\"a c #fff\",\n", FLT_ERR_READ},
      {"end before a row", "\"1 2 1 1\",\n\"a c #fff\",\n\"a\",\n", FLT_ERR_READ},
      {"end inside a pixel", "\"3 1 1 1\",\n\"a c #fff\",\n\"aa", FLT_ERR_READ},
      {"end inside a direct pixel", xpmText("1 1 257 2", directColors(), {}, "") + "\" a ",
       FLT_ERR_READ},
      {"unknown code", xpmText("2 1 1 1", {"a c #fff"}, {"ax"}), FLT_ERR_READ},
      {"unknown direct pair", xpmText("1 1 257 2", directColors(), {" a!!"}), FLT_ERR_READ},
      {"short row reads its closing quote", xpmText("2 1 2 1", {"a c #fff", "b c #000"}, {"a"}),
       FLT_ERR_READ},
      {"last row without comma or end", "\"2 1 1 1\",\n\"a c #fff\",\n\"aa\"", FLT_OK},
      {"last row without closing quote", "\"2 1 1 1\",\n\"a c #fff\",\n\"aa", FLT_OK},
      // Rows that the file is too short to spell: the data ends inside the first one.
      {"width 2 billion", xpmText("2000000000 1 1 1", {"a c #fff"}, {"a"}), FLT_ERR_READ},
      {"row of 8 GiB", xpmText("2147483647 1 -1 2", directColors(), {"  "}), FLT_ERR_READ},
  };
  for (const Case& c : cases) {
    // Files without a usable header: the host's bitmap is 1 x 1 at 8 bits.
    host::LoadOptions options;
    options.width = 1;
    options.height = 1;
    options.bitsPerPixel = 8;
    EXPECT_EQ(load(c.text, options).result, c.result) << c.name;
    expectNothingHeld(c.name);
  }
  EXPECT_EQ(filter().load(u"mem:no such file.xpm").result, FLT_ERR_OPEN);
}

TEST_F(LoaderTest, RowsBeforeAFailureStayDelivered) {
  host::LoadResult loaded =
      load(xpmText("2 3 2 1", {"a c #000000", "b c #ffffff"}, {"ab", "ax", "ab"}));
  EXPECT_EQ(loaded.result, FLT_ERR_READ);
  ASSERT_EQ(loaded.calls.size(), 1u);
  EXPECT_EQ(loaded.calls[0].bytes, (Bytes{0, 1}));
  EXPECT_TRUE(loaded.paletteAttached);
}

TEST_F(LoaderTest, NoRowsForHeightZeroOrLess) {
  for (std::string_view values : {"2 0 2 1", "2 -4 2 1"}) {
    StandinStats before = xpmtest::stats();
    // The rows are never read: the data may end right after the colour section.
    host::LoadResult loaded =
        load(std::string("\"").append(values).append("\",\n\"a c #ff0000\",\n\"b c #0000ff\",\n"));
    EXPECT_EQ(loaded.result, 0) << values;
    EXPECT_TRUE(loaded.calls.empty());
    EXPECT_EQ(xpmtest::stats().setPalettes - before.setPalettes, 1);
    EXPECT_EQ(paletteColor(loaded, 0), (Rgb{255, 0, 0}));
    EXPECT_EQ(paletteColor(loaded, 1), (Rgb{0, 0, 255}));
  }
  // An unfinished last entry is no failure when no row follows.
  EXPECT_EQ(load("\"1 0 1 1\",\n\"a c #fff").result, 0);
}

TEST_F(LoaderTest, RowsWithoutPixelsForWidthZeroOrLess) {
  for (std::string_view values : {"0 2 1 1", "-3 2 1 1"}) {
    host::LoadOptions options;
    options.width = 1;
    options.height = 2;
    options.bitsPerPixel = 8;
    host::LoadResult loaded = load(xpmText(values, {"a c #000000"}, {"", "anything"}), options);
    EXPECT_EQ(loaded.result, FLT_OK) << values;
    ASSERT_EQ(loaded.calls.size(), 2u);
    EXPECT_EQ(loaded.calls[0].flags, 7u);
    EXPECT_EQ(loaded.calls[1].flags, 11u);
  }
}

TEST_F(LoaderTest, PixelCharactersAreTakenAsTheyCome) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<Bytes> rows;
  };
  const Case cases[] = {
      // A comma is a code like any other, and a row string passes over what follows its codes.
      {"comma as a code",
       xpmText("3 2 2 1", {"a c #000000", ", c #ffffff"}, {"a,a", "aaaa,rest"}),
       {{0, 1, 0}, {0, 0, 0}}},
      // The rest of a row ends at its first comma, even inside the string: the next row then
      // begins at this row's closing quote.
      {"comma after the codes",
       xpmText("1 2 3 1", {"a c #000000", "b c #ffffff", ", c #ff0000"}, {"a,b", "b"}),
       {{0}, {2}}},
      {"quote as a code", std::string(xpmtest::QUOTE_AS_CODE), {{0, 1, 0}}},
      {"slashes and comments", std::string(xpmtest::SLASHES_AND_COMMENTS), {{0, 1}, {1, 0}}},
      {"quote ends the row string", std::string(xpmtest::QUOTE_ENDS_THE_ROW_STRING), {{3, 0}}},
      {"quote code ends the row string",
       std::string(xpmtest::QUOTE_CODE_ENDS_THE_ROW_STRING),
       {{0, 4, 0}}},
      {"slash before a quote", std::string(xpmtest::SLASH_BEFORE_QUOTE), {{0, 1}, {0, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host::LoadResult loaded = load(c.text);
    ASSERT_EQ(loaded.result, FLT_OK);
    ASSERT_EQ(loaded.calls.size(), c.rows.size());
    for (size_t r = 0; r < c.rows.size(); ++r)
      EXPECT_EQ(loaded.calls[r].bytes, c.rows[r]) << "row " << r;
  }
}

TEST_F(LoaderTest, ImagesBeyond32767RowsOrPixels) {
  const int32_t kLong = 40000;
  std::string row;
  for (int32_t x = 0; x < kLong; ++x)
    row += x % 3 == 0 ? 'b' : 'a';
  host::LoadResult wide =
      load(xpmText(std::to_string(kLong) + " 1 2 1", {"a c #000000", "b c #ffffff"}, {row}));
  ASSERT_EQ(wide.result, FLT_OK);
  ASSERT_EQ(wide.calls.size(), 1u);
  ASSERT_EQ(wide.calls[0].bytes.size(), static_cast<size_t>(kLong));
  EXPECT_EQ(wide.calls[0].bytes[kLong - 1], (kLong - 1) % 3 == 0 ? 1 : 0);
  EXPECT_EQ(wide.calls[0].bytes[kLong - 2], (kLong - 2) % 3 == 0 ? 1 : 0);

  host::LoadResult tall = load(xpmText("1 " + std::to_string(kLong) + " 1 1", {"a c #000000"},
                                       std::vector<std::string>(kLong, "a")));
  ASSERT_EQ(tall.result, FLT_OK);
  ASSERT_EQ(tall.calls.size(), static_cast<size_t>(kLong));
  EXPECT_EQ(tall.calls.back().rowIndex, kLong - 1);
  EXPECT_EQ(tall.calls.back().flags, 11u);
}

// The request as a host builds it, without the stand-in host's conveniences.
struct RawHost {
  FltBitmap bitmap{};
  host::Palette palette{};
  std::vector<const uint8_t*> rowAddresses;
  std::vector<Bytes> rows;
  int32_t wrongArguments = 0;
  size_t rowBytes = 0;
};

int32_t rawRow(void* userContext, FltBitmap* bitmap, uint8_t* row, uint32_t, int32_t rowIndex,
               int32_t rowCount, void* userData) {
  auto* host = static_cast<RawHost*>(userContext);
  if (bitmap != &host->bitmap || userData != &host->rows || rowCount != 1 ||
      rowIndex != static_cast<int32_t>(host->rows.size())) {
    ++host->wrongArguments;
  }
  host->rowAddresses.push_back(row);
  host->rows.emplace_back(row, row + host->rowBytes);
  return 1;
}

int32_t rawLoad(RawHost& host, std::string_view text, size_t rowBytes) {
  std::u16string name = xpmtest::memoryFile("raw.xpm", text);
  host.bitmap.palette = host.palette.data();
  host.rowBytes = rowBytes;
  FltLoadRequest request{};
  std::memset(&request, 0x5A, sizeof request);  // bytes the filter must not need
  request.fileName = name.c_str();
  request.bitmap = &host.bitmap;
  request.loadRowCallback = rawRow;
  request.userData = &host.rows;
  request.userContext = &host;
  return filter().fltLoad(&request);
}

TEST_F(LoaderTest, RawRequestProtocol) {
  RawHost palette;
  ASSERT_EQ(rawLoad(palette, xpmText("2 2 2 1", {"a c #102030", "b c #405060"}, {"ab", "ba"}), 2),
            FLT_OK);
  StandinStats now = xpmtest::stats();
  EXPECT_EQ(now.lastOpenMode, 0);
  EXPECT_EQ(now.lastOpenPermission, 0x100);
  EXPECT_EQ(palette.wrongArguments, 0);
  ASSERT_EQ(palette.rows.size(), 2u);
  EXPECT_EQ(palette.rows[0], (Bytes{0, 1}));
  EXPECT_EQ(palette.rows[1], (Bytes{1, 0}));
  EXPECT_EQ(palette.rowAddresses[0], palette.rowAddresses[1]);  // one buffer for every row
  EXPECT_EQ(palette.bitmap.colorCount, 2);
  EXPECT_EQ(Bytes(palette.palette.begin(), palette.palette.begin() + 8),
            (Bytes{0x30, 0x20, 0x10, 0, 0x60, 0x50, 0x40, 0}));

  RawHost direct;
  ASSERT_EQ(rawLoad(direct, xpmText("1 1 65536 2", directColors(), {directRow({1, 2, 3})}), 3),
            FLT_OK);
  EXPECT_EQ(direct.bitmap.palette, nullptr);
  ASSERT_EQ(direct.rows.size(), 1u);
  EXPECT_EQ(direct.rows[0], (Bytes{1, 2, 3}));
}

TEST_F(LoaderTest, BlockReadsGiveTheCharactersOfOneByteReads) {
  for (const std::string& text : xpmtest::readerFixtures()) {
    SCOPED_TRACE(text.substr(0, 40));
    StandinStats before = xpmtest::stats();
    const std::string blocked = xpmtest::describe(load(text));
    const int64_t blockReads = xpmtest::stats().reads - before.reads;
    EXPECT_EQ(blocked.rfind("result 1", 0), 0u) << blocked;

    // A kernel with no room for a read block: one byte per read.
    standinSetMemoryLimit(kNoReadBlockMemory);
    before = xpmtest::stats();
    EXPECT_EQ(xpmtest::describe(load(text)), blocked);
    EXPECT_GT(xpmtest::stats().reads - before.reads, blockReads);
    standinSetMemoryLimit(0);

    // Short reads put the end of the block anywhere, inside codes and comments too.
    for (int32_t limit : {1, 2, 3, 5, 64}) {
      standinLimitReads(limit);
      EXPECT_EQ(xpmtest::describe(load(text)), blocked) << "reads of at most " << limit;
      standinLimitReads(0);
    }
  }
}

}  // namespace
