// fltSave through the exported interface: the bytes of the written file, the callback protocol,
// every way a save can fail, and round trips through fltLoad.
#include <random>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using xpmtest::filter;
using xpmtest::KernelTest;

constexpr std::string_view kAlphabet =
    ".#abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// The complete files of the 3 x 2 example, rows 0, 1, 0 and 1, 1, 0.
constexpr std::string_view kDotHeader =
    "/* XPM */\n"
    "static char *dot[] = {\n"
    "/* width height num_colors chars_per_pixel */\n"
    "\"     3     2   2            1\",\n"
    "/* colors */\n"
    "\". c #000000000000\",\n"
    "\"# c #ff00ff00ff00\",\n"
    "/* pixels */\n";
const std::string kDotTopRowFirst = std::string(kDotHeader) + "\".#.\",\n\"##.\"\n};\n";
const std::string kDotBottomRowFirst = std::string(kDotHeader) + "\"##.\",\n\".#.\"\n};\n";

host::Image dotImage(int32_t rowOrder) {
  host::Image image = host::Image::create(3, 2, 8);
  image.rowOrder = rowOrder;
  image.colorCount = 2;
  image.setColor(0, 0, 0, 0);
  image.setColor(1, 255, 255, 255);
  image.pixels = {0, 1, 0, 1, 1, 0};
  return image;
}

// An image whose pixels come from bytes, row by row.
host::Image imageOf(int32_t width, int32_t height, int32_t bits, int32_t colorCount,
                    std::vector<uint8_t> bytes = {}) {
  host::Image image = host::Image::create(width, height, bits);
  image.colorCount = colorCount;
  if (!bytes.empty()) image.pixels = std::move(bytes);
  return image;
}

struct Saved {
  host::SaveResult call;
  host::testing::SaveProbe probe;
  std::string bytes;
  std::u16string file;
};

// Saves into an in-memory file that holds `before` until the filter opens it.
Saved saveAs(const host::Image& image, std::string_view name = "dot.xpm",
             const host::SaveOptions& options = {}, std::string_view before = "") {
  Saved saved{{}, {}, {}, xpmtest::memoryFile(name, before)};
  xpmtest::CheckedSave checked = xpmtest::checkedSave(image, saved.file, options);
  saved.call = checked.call;
  saved.probe = checked.probe;
  saved.bytes = xpmtest::memoryFileBytes(saved.file);
  return saved;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// The text after the pixel section's comment.
std::string pixelSection(const std::string& file) {
  constexpr std::string_view kPixels = "/* pixels */\n";
  size_t at = file.find(kPixels);
  return at == std::string::npos ? "<no pixel section>" : file.substr(at + kPixels.size());
}

// The text of the only row of a one-row image.
std::string onlyRow(const std::string& file) {
  std::string rows = pixelSection(file);
  constexpr std::string_view kEnd = "\"\n};\n";
  if (rows.size() < kEnd.size() + 1 || rows.front() != '"' || !rows.ends_with(kEnd)) return rows;
  return rows.substr(1, rows.size() - 1 - kEnd.size());
}

std::string pairCode(size_t k) {
  return {kAlphabet[k / 64], kAlphabet[k % 64]};
}

// The colour section's lines (between "/* colors */" and "/* pixels */").
std::vector<std::string> colorLines(const std::string& file) {
  std::vector<std::string> lines = linesOf(file);
  std::vector<std::string> colors;
  bool inside = false;
  for (const std::string& line : lines) {
    if (line == "/* pixels */") break;
    if (inside) colors.push_back(line);
    if (line == "/* colors */") inside = true;
  }
  return colors;
}

class WriterTest : public KernelTest {};

// --- Complete files and the callback protocol -------------------------------------------------

// Row 0 is the top row with rowOrder 1 and the bottom row with any other value; the file holds the
// top row first, and the rows are asked for in the file's order.
TEST_F(WriterTest, WritesTheCompleteFile) {
  struct Case {
    int32_t rowOrder;
    const std::string& file;
    std::vector<int32_t> rowIndices;
  };
  const Case cases[] = {{1, kDotTopRowFirst, {0, 1}},
                        {0, kDotBottomRowFirst, {1, 0}},
                        {7, kDotBottomRowFirst, {1, 0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rowOrder);
    standinResetCounters();
    host::SaveOptions options;
    options.saveParam = 0x1234;
    Saved saved = saveAs(dotImage(c.rowOrder), "dot.xpm", options);
    ASSERT_EQ(saved.call.result, FLT_OK);
    EXPECT_EQ(saved.bytes, c.file);
    EXPECT_EQ(saved.call.startCalls, 1);
    EXPECT_EQ(saved.call.endCalls, 1);
    EXPECT_EQ(saved.probe.protocolErrors, 0);
    EXPECT_TRUE(saved.probe.endAfterRows);
    EXPECT_EQ(saved.call.rowIndices, c.rowIndices);
    EXPECT_EQ(saved.call.saveParamAfter, 0x1234u);
    // The text goes to the kernel in whole 64 KiB blocks and once at the end: a file this small
    // is still empty at every callback. The end callback comes before the file is closed.
    EXPECT_EQ(saved.probe.fileBytesAtRow, (std::vector<size_t>{0, 0}));
    EXPECT_EQ(saved.probe.fileBytesAtEnd, 0u);
    EXPECT_EQ(saved.probe.openHandlesAtEnd, 1);
    StandinStats now = xpmtest::stats();
    EXPECT_EQ(now.writes, 1);
    EXPECT_EQ(now.lastOpenMode, 0x102);
    EXPECT_EQ(now.lastOpenPermission, 0x100);
    EXPECT_EQ(now.getPalettes, 1);
  }
}

TEST_F(WriterTest, StartCallbackStoresSaveParamAndSetsWhatIsWritten) {
  host::SaveOptions options;
  options.saveParam = 5;
  options.startResult = [](FltBitmap* bitmap, uint32_t* saveParam) {
    *saveParam = 0xBEEF;
    // What the callback leaves in the bitmap is written; the mode stays that of the depth before.
    bitmap->width = 2;
    bitmap->height = 1;
    bitmap->colorCount = 3;
    bitmap->bitsPerPixel = 24;
    auto* palette = static_cast<uint8_t*>(bitmap->palette);
    palette[8] = 0x30;  // entry 2: blue, green, red
    palette[9] = 0x20;
    palette[10] = 0x10;
    return 1;
  };
  Saved saved = saveAs(dotImage(1), "dot.xpm", options);
  ASSERT_EQ(saved.call.result, FLT_OK);
  EXPECT_EQ(saved.call.saveParamAfter, 0xBEEFu);
  EXPECT_EQ(saved.probe.protocolErrors, 0);  // row and end callbacks saw the stored copy
  EXPECT_EQ(linesOf(saved.bytes)[3], "\"     2     1   3            1\",");
  std::vector<std::string> colors = colorLines(saved.bytes);
  ASSERT_EQ(colors.size(), 3u);
  EXPECT_EQ(colors[2], "\"a c #100020003000\",");
  EXPECT_EQ(pixelSection(saved.bytes), "\".#\"\n};\n");
}

TEST_F(WriterTest, FailedStartClosesTheEmptyFileAndPassesItsResultOn) {
  for (int32_t answer : {0, -5, 2}) {
    SCOPED_TRACE(answer);
    host::SaveOptions options;
    options.saveParam = 9;
    options.startResult = [answer](FltBitmap*, uint32_t* saveParam) {
      *saveParam = 77;
      return answer;
    };
    Saved saved = saveAs(dotImage(1), "dot.xpm", options, "old text");
    EXPECT_EQ(saved.call.result, answer);
    EXPECT_EQ(saved.call.startCalls, 1);
    EXPECT_EQ(saved.call.endCalls, 0);
    EXPECT_TRUE(saved.call.rowIndices.empty());
    EXPECT_EQ(saved.call.saveParamAfter, 77u);
    EXPECT_EQ(saved.bytes, "");
    EXPECT_EQ(xpmtest::stats().openHandles, 0);
  }
}

// --- Header and colour section ----------------------------------------------------------------

TEST_F(WriterTest, ValuesLine) {
  struct Case {
    int32_t bits, width, height, colorCount;
    std::string_view line;
  };
  const Case cases[] = {
      {8, 3, 2, 2, "\"     3     2   2            1\","},
      {16, 1000, 7, 0, "\"   1000     7   65535            2\","},
      {8, -5, 0, 100, "\"    -5     0   100            2\","},
      {24, 1, 1, 0, "\"     1     1   16777215            2\","},
      {32, 12345, 1, 0, "\"   12345     1   4294967295            2\","},
      {8, 1, -3, 1, "\"     1    -3   1            1\","},
      {8, 1, 1, 64, "\"     1     1   64            1\","},
      {8, 1, 1, 65, "\"     1     1   65            2\","},
      {8, 1, 1, 256, "\"     1     1   256            2\","},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Saved saved = saveAs(imageOf(c.width, c.height, c.bits, c.colorCount));
    ASSERT_EQ(saved.call.result, FLT_OK);
    std::vector<std::string> lines = linesOf(saved.bytes);
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], "/* XPM */");
    EXPECT_EQ(lines[2], "/* width height num_colors chars_per_pixel */");
    EXPECT_EQ(lines[3], c.line);
    EXPECT_EQ(lines[4], "/* colors */");
  }
}

TEST_F(WriterTest, ArrayNameIsACIdentifierFromTheLastPathComponent) {
  const std::string fifty(50, 'n');
  struct Case {
    std::string path, name;
  };
  const Case cases[] = {
      {"dot.xpm", "dot"},
      {"pics/my.dir/sky.xpm", "sky"},
      {"archive.tar.xpm", "archive"},
      {".hidden.xpm", "image"},
      {fifty, fifty.substr(0, 39)},
      {"C:\\pics\\back slash-1.xpm", "back_slash_1"},
      {"drive:name.xpm", "name"},
      {"2024.xpm", "_2024"},
      {std::string(45, '7'), "_" + std::string(38, '7')},
      {"dir/", "image"},
      {"a+b=c", "a_b_c"},
      {"_ok_9", "_ok_9"},
      {"\xc3\xbcn\xc3\xaf.xpm", "_n_"},  // each non-ASCII code unit becomes '_'
      {"\xf0\x9f\x98\x80x.xpm", "__x"},  // a surrogate pair is two code units
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Saved saved = saveAs(dotImage(1), c.path);
    ASSERT_EQ(saved.call.result, FLT_OK);
    EXPECT_EQ(linesOf(saved.bytes)[1], "static char *" + c.name + "[] = {");
  }
}

TEST_F(WriterTest, PaletteColorLines) {
  host::Image image = imageOf(1, 1, 8, 3);
  image.setColor(0, 255, 128, 0);
  image.setColor(1, 1, 2, 3);
  image.setColor(2, 0xab, 0xcd, 0xef);
  image.setColor(3, 9, 9, 9);  // beyond colorCount: not written
  EXPECT_EQ(colorLines(saveAs(image).bytes),
            (std::vector<std::string>{"\". c #ff0080000000\",", "\"# c #010002000300\",",
                                      "\"a c #ab00cd00ef00\","}));
}

// The code of each entry; the colours themselves are the loader's to read back (round trips).
TEST_F(WriterTest, OneCharacterUpTo64ColorsAndPairsAbove) {
  for (int32_t colors : {1, 64, 65, 256}) {
    SCOPED_TRACE(colors);
    std::vector<std::string> lines = colorLines(saveAs(imageOf(1, 1, 8, colors)).bytes);
    ASSERT_EQ(lines.size(), static_cast<size_t>(colors));
    for (size_t k = 0; k < lines.size(); ++k) {
      std::string code = colors <= 64 ? std::string(1, kAlphabet[k]) : pairCode(k);
      EXPECT_TRUE(lines[k].starts_with("\"" + code + " c #")) << lines[k];
    }
  }
  // The pair codes spelled out.
  std::vector<std::string> lines = colorLines(saveAs(imageOf(1, 1, 8, 256)).bytes);
  const std::pair<size_t, std::string_view> codes[] = {{0, ".."},   {1, ".#"},   {63, ".9"},
                                                       {64, "#."},  {127, "#9"}, {128, "a."},
                                                       {192, "b."}, {255, "b9"}};
  for (const auto& [k, code] : codes)
    EXPECT_EQ(lines[k].substr(1, 2), code);
}

// Direct colour: the entry of byte value k is the grey k, k, k.
TEST_F(WriterTest, DirectColorWritesTheGreyOfEveryByteValue) {
  const std::pair<size_t, std::string_view> spelled[] = {{0, "\".. c #000000000000\","},
                                                         {1, "\".# c #010001000100\","},
                                                         {0x7f, "\"#9 c #7f007f007f00\","},
                                                         {0xa5, "\"aJ c #a500a500a500\","},
                                                         {255, "\"b9 c #ff00ff00ff00\","}};
  for (int32_t bits : {16, 24, 32}) {
    SCOPED_TRACE(bits);
    std::vector<std::string> lines = colorLines(saveAs(imageOf(1, 1, bits, 0)).bytes);
    ASSERT_EQ(lines.size(), 256u);
    for (const auto& [k, line] : spelled)
      EXPECT_EQ(lines[k], line);
    for (size_t k = 0; k < 256; ++k) {
      EXPECT_TRUE(lines[k].starts_with("\"" + pairCode(k) + " c #")) << lines[k];
    }
    EXPECT_EQ(xpmtest::stats().getPalettes, 0);
  }
}

// --- Pixel rows -------------------------------------------------------------------------------

TEST_F(WriterTest, PixelCodes) {
  struct Case {
    int32_t bits, width, colorCount;
    std::vector<uint8_t> bytes;
    std::string_view row;
  };
  const Case cases[] = {
      {16, 1, 0, {0x34, 0x12}, ".Y.q"},
      {24, 2, 0, {0x10, 0x20, 0xFF, 0x00, 0x80, 0x41}, ".o.Eb9..a.##"},
      {32, 1, 0, {0, 1, 2, 3}, "...#.a.b"},
      // Bytes at or above colorCount fold back by the remainder, with one or two characters.
      {8, 4, 2, {5, 0, 1, 255}, "#.##"},
      {8, 4, 100, {99, 100, 250, 255}, "#H...W.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    Saved saved = saveAs(imageOf(c.width, 1, c.bits, c.colorCount, c.bytes));
    ASSERT_EQ(saved.call.result, FLT_OK);
    EXPECT_EQ(onlyRow(saved.bytes), c.row);
  }
}

// Rows of 1400 code characters: with the output block the whole file is written at once; without
// it (a kernel with memory for the pair block only) every row is split over many fillings of the
// line buffer, and the text is the same.
TEST_F(WriterTest, LongRowsWithAndWithoutTheOutputBlock) {
  host::Image image = imageOf(700, 3, 8, 256);
  std::string expected;
  for (int32_t y = 0; y < 3; ++y) {
    expected += '"';
    for (int32_t x = 0; x < 700; ++x) {
      auto v = static_cast<uint8_t>(x * 3 + y);
      image.row(y)[x] = v;
      expected += pairCode(v);
    }
    expected += y < 2 ? "\",\n" : "\"\n};\n";
  }
  for (int64_t memory : {int64_t{0}, xpmtest::PAIR_BLOCK_MEMORY}) {
    SCOPED_TRACE(memory);
    standinSetMemoryLimit(memory);
    standinResetCounters();
    Saved saved = saveAs(image);
    ASSERT_EQ(saved.call.result, FLT_OK);
    EXPECT_EQ(pixelSection(saved.bytes), expected);
    const int64_t lineBufferWrites = static_cast<int64_t>(saved.bytes.size() / 200);
    if (memory == 0) {
      EXPECT_EQ(xpmtest::stats().writes, 1);
    } else {
      EXPECT_GE(xpmtest::stats().writes, lineBufferWrites);
    }
  }
}

// Rows of every length up to a few pixels past the encoders' steps (two or four pixels at once),
// and a large image with one character per pixel, which is encoded two pixels at a time: the text
// is that of one code per byte, in buffer order, folded by the remainder.
TEST_F(WriterTest, EveryRowLengthAndALargeImageEncodeAlike) {
  struct Case {
    int32_t bits, colorCount, width, height;
  };
  std::vector<Case> cases;
  for (int32_t width = 1; width <= 9; ++width) {
    cases.push_back({8, 40, width, 2});
    cases.push_back({8, 200, width, 2});
    cases.push_back({16, 0, width, 2});
  }
  cases.push_back({8, 40, 1025, 1024});  // an odd width, over a million pixels
  std::mt19937 random(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bits << " bits, " << c.colorCount << " colours, "
                                    << c.width << " x " << c.height);
    host::Image image = imageOf(c.width, c.height, c.bits, c.colorCount);
    for (uint8_t& byte : image.pixels)
      byte = static_cast<uint8_t>(random());
    const size_t codes = c.bits == 8 ? static_cast<size_t>(c.colorCount) : 256;
    std::string expected;
    for (int32_t y = 0; y < c.height; ++y) {
      expected += '"';
      for (size_t i = 0; i < image.rowBytes(); ++i) {
        const size_t k = image.row(y)[i] % codes;
        expected += codes <= 64 ? std::string(1, kAlphabet[k]) : pairCode(k);
      }
      expected += y + 1 < c.height ? "\",\n" : "\"\n};\n";
    }
    Saved saved = saveAs(image);
    ASSERT_EQ(saved.call.result, FLT_OK);
    EXPECT_TRUE(pixelSection(saved.bytes) == expected);
  }
}

TEST_F(WriterTest, NoPixelsWritesEmptyRows) {
  for (int32_t width : {0, -5}) {
    SCOPED_TRACE(width);
    Saved saved = saveAs(imageOf(width, 3, 8, 2));
    ASSERT_EQ(saved.call.result, FLT_OK);
    EXPECT_EQ(pixelSection(saved.bytes), "\"\",\n\"\",\n\"\"\n};\n");
    EXPECT_EQ(saved.call.rowIndices, (std::vector<int32_t>{0, 1, 2}));
  }
}

TEST_F(WriterTest, NoRowsClosesThePixelSectionAlone) {
  for (int32_t height : {0, -3}) {
    SCOPED_TRACE(height);
    Saved saved = saveAs(imageOf(4, height, 8, 70));
    ASSERT_EQ(saved.call.result, FLT_OK);
    EXPECT_EQ(pixelSection(saved.bytes), "};\n");
    EXPECT_TRUE(saved.call.rowIndices.empty());
    EXPECT_EQ(saved.call.endCalls, 1);
    // No more than the save's blocks (output, codes, byte pairs) at the end callback.
    EXPECT_LE(saved.probe.liveBlocksAtEnd, 3);
    // The file still loads: no rows.
    EXPECT_EQ(filter().load(saved.file).result, 0);
  }
}

// --- Failures ---------------------------------------------------------------------------------

TEST_F(WriterTest, UnsupportedDepthOpensNothing) {
  for (int32_t bits : {0, 1, 4, 15, 12, 64, -8}) {
    SCOPED_TRACE(bits);
    host::Image image = dotImage(1);
    image.bitsPerPixel = bits;
    Saved saved = saveAs(image, "dot.xpm", {}, "old text");
    EXPECT_EQ(saved.call.result, FLT_ERR_DEPTH);
    EXPECT_EQ(saved.call.startCalls, 0);
    EXPECT_EQ(saved.bytes, "old text");
    EXPECT_EQ(xpmtest::stats().opens, 0);
  }
}

TEST_F(WriterTest, FailedRowEndsAfterItsOpeningQuote) {
  // Three rows of two characters per pixel; the second row fails.
  host::Image image = imageOf(2, 3, 8, 65, {0, 64, 1, 2, 3, 4});
  const std::string header = [&] {
    std::string full = saveAs(image).bytes;
    return full.substr(0, full.find("/* pixels */\n") + 13);
  }();
  for (int32_t answer : {0, 7, -1}) {
    SCOPED_TRACE(answer);
    host::SaveOptions options;
    options.rowResult = [answer](int32_t row) { return row == 1 ? answer : 1; };
    Saved saved = saveAs(image, "dot.xpm", options);
    EXPECT_EQ(saved.call.result, FLT_ERR_FORMAT);
    EXPECT_EQ(saved.bytes, header + "\"..#.\",\n\"");
    EXPECT_EQ(saved.call.rowIndices, (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(saved.call.endCalls, 1);
    EXPECT_TRUE(saved.probe.endAfterRows);
    EXPECT_EQ(saved.probe.openHandlesAtEnd, 1);
  }
}

TEST_F(WriterTest, ColorCountOutsideThePaletteIsRefused) {
  for (int32_t colors : {0, -1, 257, 100000}) {
    SCOPED_TRACE(colors);
    Saved saved = saveAs(imageOf(3, 2, 8, colors));
    EXPECT_EQ(saved.call.result, FLT_ERR_DEPTH);
    EXPECT_EQ(saved.call.startCalls, 1);
    EXPECT_EQ(saved.call.endCalls, 1);
    EXPECT_TRUE(saved.call.rowIndices.empty());
    EXPECT_EQ(saved.bytes, "");
  }
}

TEST_F(WriterTest, MissingRowBufferIsRefusedWhenThereArePixels) {
  host::SaveOptions options;
  options.nullRowBuffer = true;
  for (int32_t bits : {8, 24}) {
    Saved saved = saveAs(imageOf(3, 2, bits, 2), "dot.xpm", options);
    EXPECT_EQ(saved.call.result, FLT_ERR_PARAM);
    EXPECT_EQ(saved.call.endCalls, 1);
    EXPECT_TRUE(saved.call.rowIndices.empty());
    EXPECT_EQ(saved.bytes, "");
  }
  // Without pixels to write no buffer is needed.
  Saved empty = saveAs(imageOf(0, 2, 8, 2), "dot.xpm", options);
  EXPECT_EQ(empty.call.result, FLT_OK);
  EXPECT_EQ(pixelSection(empty.bytes), "\"\",\n\"\"\n};\n");
}

// --- Round trips ------------------------------------------------------------------------------

TEST_F(WriterTest, RoundTripsThroughTheLoader) {
  struct Case {
    int32_t bits, colorCount;
  };
  const Case cases[] = {{8, 1}, {8, 2}, {8, 64}, {8, 65}, {8, 256}, {16, 0}, {24, 0}, {32, 0}};
  std::mt19937 random(20240611);
  for (const Case& c : cases) {
    for (int32_t rowOrder : {1, 0}) {
      SCOPED_TRACE(testing::Message()
                   << c.bits << " bits, " << c.colorCount << " colours, rowOrder " << rowOrder);
      host::Image image = imageOf(117, 9, c.bits, c.colorCount);
      image.rowOrder = rowOrder;
      for (uint8_t& byte : image.pixels) {
        auto value = static_cast<uint32_t>(random());
        byte =
            static_cast<uint8_t>(c.bits == 8 ? value % static_cast<uint32_t>(c.colorCount) : value);
      }
      for (int32_t k = 0; k < c.colorCount; ++k) {
        auto value = static_cast<uint32_t>(random());
        image.setColor(k, static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                       static_cast<uint8_t>(value >> 16));
      }
      Saved saved = saveAs(image, "round.xpm");
      ASSERT_EQ(saved.call.result, FLT_OK);

      host::LoadResult loaded = filter().load(saved.file);
      ASSERT_EQ(loaded.result, FLT_OK);
      ASSERT_EQ(loaded.image.width, image.width);
      ASSERT_EQ(loaded.image.height, image.height);
      ASSERT_EQ(loaded.image.bitsPerPixel, image.bitsPerPixel);
      // The file holds the top row first; the loader delivers it as row 0.
      for (int32_t y = 0; y < image.height; ++y) {
        const uint8_t* expected = image.row(rowOrder == 1 ? y : image.height - 1 - y);
        EXPECT_EQ(std::vector<uint8_t>(loaded.image.row(y), loaded.image.row(y) + image.rowBytes()),
                  std::vector<uint8_t>(expected, expected + image.rowBytes()))
            << "row " << y;
      }
      if (c.bits == 8) {
        EXPECT_EQ(loaded.image.colorCount, c.colorCount);
        const size_t paletteBytes = static_cast<size_t>(c.colorCount) * 4;
        EXPECT_EQ(
            std::vector<uint8_t>(loaded.image.palette.begin(),
                                 loaded.image.palette.begin() + paletteBytes),
            std::vector<uint8_t>(image.palette.begin(), image.palette.begin() + paletteBytes));
      } else {
        EXPECT_TRUE(loaded.paletteCleared);
      }
    }
  }
}

}  // namespace
