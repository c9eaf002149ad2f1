// Hostile files through fltInfo and fltLoad, as a host meets them: each ends with its documented
// result, within a bound on the kernel memory the filter holds at its peak and on the bytes it
// reads (the file is read forwards, never again and again), and with nothing left live or open.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"
#include "xpmfilter/kernel.h"

namespace {

using xpmtest::directCode;
using xpmtest::directColors;
using xpmtest::filter;
using xpmtest::KernelTest;
using xpmtest::xpmText;

// What a load may hold besides its row buffer, whatever the file: the read block, the code table
// and an index of two-character codes, the colour records, the palette entries, and the
// code-table entries of a small colour section.
constexpr int64_t kLoadOverhead = 512 << 10;
constexpr int64_t kTenMegabytes = 10'000'000;
// Reads beyond the file's bytes: the ones that meet the end of the data, a few per pass.
constexpr int64_t kReadSlack = 64;
// Passes over the file at most: fltInfo reads the signature and then from the start again, once
// for the test and once for the host before its load; the load reads it once.
constexpr int64_t kPasses = 5;

const std::string kSmall = xpmText("3 2 2 1", {"a c #ff0000", "b c None"}, {"aba", "bba"});

struct Hostile {
  std::string name;
  std::string bytes;
  int32_t info;             // fltInfo's result
  int32_t load;             // fltLoad's result
  size_t rows;              // rows delivered
  int64_t extraMemory = 0;  // kernel memory allowed beyond kLoadOverhead (a large row buffer)
  std::vector<uint8_t> firstRow = {};  // bytes of row 0 when given
};

struct Outcome {
  int32_t info;
  host::LoadResult load;
  int32_t protocolErrors;
  StandinStats work;
};

Outcome run(const std::string& bytes) {
  std::u16string file = xpmtest::memoryFile("hostile.xpm", bytes);
  standinResetCounters();
  FltImageInfo info{};
  const int32_t infoResult = filter().info(file, &info);
  const xpmtest::CheckedLoad checked = xpmtest::checkedLoad(file);
  const int32_t errors = checked.probe.protocolErrors + (checked.rowError != nullptr ? 1 : 0);
  return {infoResult, checked.call, errors, xpmtest::stats()};
}

void expectOutcome(const Hostile& c) {
  SCOPED_TRACE(c.name);
  Outcome outcome = run(c.bytes);
  EXPECT_EQ(outcome.info, c.info);
  EXPECT_EQ(outcome.load.result, c.load);
  EXPECT_EQ(outcome.load.calls.size(), c.rows);
  EXPECT_EQ(outcome.protocolErrors, 0);
  if (!c.firstRow.empty() && !outcome.load.calls.empty()) {
    EXPECT_EQ(outcome.load.calls[0].bytes, c.firstRow);
  }
  auto size = static_cast<int64_t>(c.bytes.size());
  EXPECT_LE(outcome.work.peakBytes, kLoadOverhead + c.extraMemory);
  EXPECT_LE(outcome.work.bytesRead, kPasses * size);
  EXPECT_LE(outcome.work.reads, kPasses * (size + kReadSlack));
  EXPECT_EQ(outcome.work.liveBlocks, 0);
  EXPECT_EQ(outcome.work.openHandles, 0);
}

class HostileTest : public KernelTest {};

TEST_F(HostileTest, UnterminatedComments) {
  const Hostile cases[] = {
      {"at the start, no signature", "/* never closed \"3 2 2 1\",", FLT_ERR_FORMAT, FLT_ERR_PARAM,
       0},
      {"after the signature", "/* XPM */\n/* open " + kSmall.substr(10), FLT_ERR_FORMAT,
       FLT_ERR_PARAM, 0},
      {"inside the signature", "/* XPM \n\"3 2 2 1\",\n\"a c #000\",\n\"aaa\"", FLT_ERR_FORMAT,
       FLT_ERR_PARAM, 0},
      {"after the values", "/* XPM */\n\"3 2 2 1\",\n/* \"a c #ff0000\",\n\"aba\"", FLT_OK,
       FLT_ERR_READ, 0},
      {"between colour entries", "/* XPM */\n\"3 2 2 1\",\n\"a c #ff0000\",/*\n\"b c None\"",
       FLT_OK, FLT_ERR_READ, 0},
      {"between rows",
       "/* XPM */\n\"3 2 2 1\",\"a c #ff0000\",\"b c None\",\"aba\",/*\"bba\"",
       FLT_OK,
       FLT_ERR_READ,
       1,
       0,
       {0, 1, 0}},
      {"after the last row",
       kSmall.substr(0, kSmall.size() - 3) + "/* \n};\n",
       FLT_OK,
       FLT_OK,
       2,
       0,
       {0, 1, 0}},
      // Inside a string "/*" opens nothing: here both characters are pixel codes.
      {"inside a row string",
       xpmText("3 1 2 1", {"/ c #000", "* c #fff"}, {"/*/"}),
       FLT_OK,
       FLT_OK,
       1,
       0,
       {0, 1, 0}},
      {"a file of nothing but \"/*\"",
       [] {
         std::string text;
         for (int i = 0; i < 20'000; ++i)
           text += "/*";
         return text;
       }(),
       FLT_ERR_FORMAT, FLT_ERR_PARAM, 0},
      {"a lone \"/*\"", "/*", FLT_ERR_FORMAT, FLT_ERR_PARAM, 0},
      {"a lone '/'", "/", FLT_ERR_FORMAT, FLT_ERR_PARAM, 0},
  };
  for (const Hostile& c : cases)
    expectOutcome(c);
}

TEST_F(HostileTest, ValuesString) {
  auto padded = [](size_t length) {
    std::string values = "3 2 2 1";
    values.resize(length, ' ');
    return xpmText(values, {"a c #ff0000", "b c None"}, {"aba", "bba"});
  };
  const Hostile cases[] = {
      {"80 characters", padded(80), FLT_OK, FLT_OK, 2, 0, {0, 1, 0}},
      {"81 characters", padded(81), FLT_ERR_FORMAT, FLT_ERR_PARAM, 0},
      {"a megabyte long", padded(1 << 20), FLT_ERR_FORMAT, FLT_ERR_PARAM, 0},
      {"no quote at all", "/* XPM */\nstatic char *x[] = {\n};\n", FLT_ERR_FORMAT, FLT_ERR_PARAM,
       0},
      {"an empty file", "", FLT_ERR_FORMAT, FLT_ERR_PARAM, 0},
      {"never closed", "/* XPM */\n\"3 2 2 1", FLT_ERR_FORMAT, FLT_ERR_PARAM, 0},
  };
  for (const Hostile& c : cases)
    expectOutcome(c);
}

TEST_F(HostileTest, HugeHeaderValues) {
  const Hostile cases[] = {
      // Rows longer than the file: the row buffer holds what the file can spell, and the data
      // ends inside the first row.
      {"width and height 2147483647",
       "/* XPM */\n\"2147483647 2147483647 1 1\",\n\"a c #000\",\n\"aa", FLT_OK, FLT_ERR_READ, 0},
      {"width 2147483647 of four bytes", "/* XPM */\n\"2147483647 1 4294967295 2\",\n", FLT_OK,
       FLT_ERR_READ, 0},
      {"height 2147483647", "/* XPM */\n\"1 2147483647 1 1\",\n\"a c #000\",\n\"a\",\"a\",\"a",
       FLT_OK, FLT_ERR_READ, 3},
      {"height 2147483647 without pixels", "/* XPM */\n\"0 2147483647 1 1\",\"a c #000\",\"\",\"\"",
       FLT_OK, FLT_ERR_READ, 2},
      {"num_colors 4294967295", "/* XPM */\n\"1 1 4294967295 2\",\n\".. c #000\",\n", FLT_OK,
       FLT_ERR_READ, 0},
      {"chars_per_pixel 8",
       xpmText("1 1 2 8", {"aaaaaaaa c #000", "bbbbbbbb c #fff"}, {"aaaaaaaa"}), FLT_OK,
       FLT_ERR_DEPTH, 0},
      {"chars_per_pixel 1000000", "/* XPM */\n\"1 1 2 1000000\",\n\"a", FLT_OK, FLT_ERR_DEPTH, 0},
      // Beyond what 16-bit counters hold.
      {"width 40000",
       xpmText("40000 1 2 1", {"a c #000", "b c #fff"}, {std::string(39'999, 'a') + "b"}), FLT_OK,
       FLT_OK, 1, 40'000,
       [] {
         std::vector<uint8_t> row(40'000, 0);
         row.back() = 1;
         return row;
       }()},
      {"height 40000",
       xpmText("1 40000 2 1", {"a c #000", "b c #fff"}, std::vector<std::string>(40'000, "b")),
       FLT_OK,
       FLT_OK,
       40'000,
       0,
       {1}},
      // In direct mode the codes have two characters whatever chars_per_pixel says.
      {"chars_per_pixel 8 in direct mode",
       xpmText("2 1 65535 8", directColors(),
               {directCode(1) + directCode(2) + directCode(255) + directCode(0)}),
       FLT_OK,
       FLT_OK,
       1,
       0,
       {1, 2, 255, 0}},
  };
  for (const Hostile& c : cases)
    expectOutcome(c);
}

TEST_F(HostileTest, LongValuesAndRows) {
  const std::string tenThousand(10'000, 'x');
  const std::string tenMegabytes(static_cast<size_t>(kTenMegabytes), 'a');
  const Hostile cases[] = {
      {"a colour name of 10000 characters",
       xpmText("1 1 1 1", {"a c " + tenThousand}, {"a"}),
       FLT_OK,
       FLT_OK,
       1,
       0,
       {0}},
      {"a hexadecimal colour of 10000 characters",
       xpmText("1 1 1 1", {"a c #" + std::string(9'999, 'f')}, {"a"}),
       FLT_OK,
       FLT_OK,
       1,
       0,
       {0}},
      // After a key other than 'c' the rest of the long value is read as further pairs.
      {"a long value after another key",
       xpmText("1 1 1 1", {"a m " + tenThousand}, {"a"}),
       FLT_OK,
       FLT_OK,
       1,
       0,
       {0}},
      {"a row of 10 MB", xpmText("10000000 1 1 1", {"a c #000"}, {tenMegabytes}), FLT_OK, FLT_OK, 1,
       kTenMegabytes},
      // The rest of a row beyond its width is passed over, not held.
      {"a 10 MB row in a narrow image",
       xpmText("2 2 2 1", {"a c #000", "b c #fff"}, {tenMegabytes, "ba"}),
       FLT_OK,
       FLT_OK,
       2,
       0,
       {0, 0}},
  };
  for (const Hostile& c : cases)
    expectOutcome(c);

  Outcome name = run(xpmText("1 1 1 1", {"a c " + tenThousand}, {"a"}));
  const uint8_t* entry = name.load.image.palette.data();
  EXPECT_EQ(std::vector<int>(entry, entry + 3), (std::vector<int>{0, 0, 255}))
      << "an unknown name is red";
  Outcome hex = run(xpmText("1 1 1 1", {"a c #" + std::string(9'999, 'f')}, {"a"}));
  entry = hex.load.image.palette.data();
  EXPECT_EQ(std::vector<int>(entry, entry + 3), (std::vector<int>{128, 128, 128}))
      << "a malformed hexadecimal value is grey";
}

TEST_F(HostileTest, NulAndFfBytes) {
  using namespace std::string_literals;
  const Hostile cases[] = {
      {"NUL and 0xFF as one-character codes",
       xpmText("3 1 2 1", {"\0 c #000"s, "\xff c #fff"}, {"\0\xff\0"s}),
       FLT_OK,
       FLT_OK,
       1,
       0,
       {0, 1, 0}},
      {"NUL and 0xFF in two-character codes",
       xpmText("2 1 2 2", {"\xff\xff c #000", "a\0 c #fff"s}, {"a\0\xff\xff"s}),
       FLT_OK,
       FLT_OK,
       1,
       0,
       {1, 0}},
      {"a NUL inside a colour value",
       xpmText("1 1 1 1", {"a c #ff\0ff00"s}, {"a"}),
       FLT_OK,
       FLT_OK,
       1,
       0,
       {0}},
      // To the probe as to the loader 0xFF is an ordinary character, not the end of the data.
      {"0xFF inside the values",
       xpmText("1 1 1 1 \xff", {"a c #000"}, {"a"}),
       FLT_OK,
       FLT_OK,
       1,
       0,
       {0}},
      {"NUL inside the values", xpmText("1 1\0 1 1"s, {"a c #000"}, {"a"}), FLT_ERR_FORMAT,
       FLT_ERR_DEPTH, 0},
      {"a NUL row code that is not defined", xpmText("1 1 1 1", {"a c #000"}, {"\0"s}), FLT_OK,
       FLT_ERR_READ, 0},
  };
  for (const Hostile& c : cases)
    expectOutcome(c);
}

TEST_F(HostileTest, CrLfLineEndsLoadAsLineFeeds) {
  const std::string lf = xpmText("3 2 2 1", {"a c #ff0000", "b s x c None"}, {"aba", "bba"});
  const std::string crlf =
      xpmText("3 2 2 1", {"a c #ff0000", "b s x c None"}, {"aba", "bba"}, "};\r\n", "\r\n");
  expectOutcome({"CR LF", crlf, FLT_OK, FLT_OK, 2, 0, {0, 1, 0}});
  Outcome withLf = run(lf);
  Outcome withCrLf = run(crlf);
  ASSERT_EQ(withCrLf.load.calls.size(), 2u);
  EXPECT_EQ(withCrLf.load.calls[1].bytes, withLf.load.calls[1].bytes);
  EXPECT_EQ(withCrLf.load.image.palette, withLf.load.image.palette);
}

// A valid file cut at every byte offset: each cut gives a clean negative result, or the complete
// image where the cut falls after the last row's codes; a row is delivered exactly when its codes
// are all there.
TEST_F(HostileTest, EveryCutOfAValidFile) {
  const std::string full =
      "/* XPM */\nstatic char *cut[] = {\n/* width height num_colors chars_per_pixel */\n"
      "\"3 2 2 1\",\n/* colors */\n\"a c #ff0000\",\n\"b s sym c None\",\n/* pixels */\n"
      "\"aba\",\n\"bba\"\n};\n";
  const size_t valuesEnd = full.find("\",") + 1;  // just past the values' closing quote
  const size_t rowEnds[] = {full.find("aba\"") + 3, full.find("bba\"") + 3};
  const std::vector<uint8_t> rows[] = {{0, 1, 0}, {1, 1, 0}};

  for (size_t kept = 0; kept <= full.size(); ++kept) {
    SCOPED_TRACE("cut after " + std::to_string(kept) + " bytes");
    std::string bytes = full.substr(0, kept);
    size_t complete = static_cast<size_t>(std::count_if(
        std::begin(rowEnds), std::end(rowEnds), [kept](size_t end) { return end <= kept; }));
    int32_t load = kept < valuesEnd ? FLT_ERR_PARAM : complete == 2 ? FLT_OK : FLT_ERR_READ;
    expectOutcome({"cut", bytes, kept < valuesEnd ? FLT_ERR_FORMAT : FLT_OK, load, complete});
    host::LoadResult loaded = run(bytes).load;
    for (size_t r = 0; r < loaded.calls.size() && r < 2; ++r) {
      EXPECT_EQ(loaded.calls[r].bytes, rows[r]) << "row " << r;
    }
  }
}

}  // namespace

namespace {

// A file that holds one thing when the host asks fltInfo and another when fltLoad opens it by
// name: the host loads one version exactly, never rows sized from the other.
class ChangingFileTest : public KernelTest {};

const std::string kWide =
    xpmText("4000 1 2 1", {"a c #ff0000", "b c #0000ff"}, {std::string(3999, 'a') + "b"});
const std::string kTiny = xpmText("1 1 1 1", {"a c #00ff00"}, {"a"});

std::vector<uint8_t> wideRow() {
  std::vector<uint8_t> row(4000, 0);
  row.back() = 1;
  return row;
}

TEST_F(ChangingFileTest, InMemoryFileLoadsAsTheVersionRead) {
  struct Case {
    std::string name, first, second;
    int32_t width;
    std::vector<uint8_t> row;
  };
  const Case cases[] = {{"wide, then tiny", kWide, kTiny, 4000, wideRow()},
                        {"tiny, then wide", kTiny, kWide, 1, {0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::u16string file = xpmtest::memoryFile("changing.xpm", c.first);
    host::testing::LoadProbe change;
    change.betweenCalls = [&] { xpmtest::memoryFile("changing.xpm", c.second); };
    host::LoadOptions options;
    options.observer = &change;
    host::LoadResult loaded = filter().load(file, options);
    EXPECT_EQ(xpmtest::memoryFileBytes(file), c.second);
    EXPECT_EQ(loaded.result, FLT_OK);
    EXPECT_EQ(loaded.fileBytes, c.first.size());
    EXPECT_EQ(loaded.image.width, c.width);
    EXPECT_EQ(loaded.image.height, 1);
    ASSERT_EQ(loaded.calls.size(), 1u);
    EXPECT_EQ(loaded.calls[0].bytes, c.row);
    EXPECT_EQ(loaded.image.pixels, c.row);
  }
}

TEST_F(ChangingFileTest, DiskFileLoadsAsTheVersionRead) {
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / "xpmfilter-changing-file.xpm";
  auto write = [&path](const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  };
  write(kWide);
  host::testing::LoadProbe change;
  change.betweenCalls = [&] { write(kTiny); };
  host::LoadOptions options;
  options.observer = &change;
  host::LoadResult loaded = filter().load(host::toFileName(path.string()), options);
  std::filesystem::remove(path);
  EXPECT_EQ(loaded.result, FLT_OK);
  EXPECT_EQ(loaded.image.width, 4000);
  ASSERT_EQ(loaded.calls.size(), 1u);
  EXPECT_EQ(loaded.image.pixels, wideRow());

  EXPECT_EQ(filter().load(host::toFileName(path.string())).result, FLT_ERR_OPEN);
}

// The host copies no more of a row than the filter delivers, whatever size its bitmap has.
TEST_F(ChangingFileTest, PictureRowsNeverReadPastTheDeliveredRow) {
  std::u16string file =
      xpmtest::memoryFile("narrow.xpm", xpmText("2 1 2 1", {"a c #000", "b c #fff"}, {"ba"}));
  host::LoadOptions options;
  options.width = 4000;
  options.height = 1;
  options.bitsPerPixel = 32;
  host::LoadResult loaded = filter().load(file, options);
  EXPECT_EQ(loaded.result, FLT_OK);
  ASSERT_EQ(loaded.calls.size(), 1u);
  EXPECT_EQ(loaded.calls[0].bytes, (std::vector<uint8_t>{1, 0}));
  std::vector<uint8_t> expected(4000 * 4, 0);
  expected[0] = 1;
  EXPECT_EQ(loaded.image.pixels, expected);
}

// The host's memory follows the file: a header announcing 16384 x 16384 at 32 bits and
// delivering nothing reserves no picture beyond the file's size, and a picture grows only with
// the rows that come.
TEST_F(ChangingFileTest, PictureMemoryFollowsTheRowsDelivered) {
  // The values, the whole colour section and no row: about 4 KB.
  const std::string headerOnly = xpmText("16384 16384 4294967295 2", directColors(), {});
  ASSERT_LT(headerOnly.size(), 4500u);
  host::LoadResult claimed = filter().load(xpmtest::memoryFile("claims.xpm", headerOnly));
  EXPECT_EQ(claimed.infoResult, FLT_OK);
  EXPECT_EQ(claimed.facts.width, 16384);
  EXPECT_EQ(claimed.facts.bitsPerPixel, 32);
  EXPECT_EQ(claimed.result, FLT_ERR_READ);
  EXPECT_TRUE(claimed.calls.empty());
  EXPECT_EQ(claimed.image.height, 0);
  EXPECT_LE(claimed.image.pixels.capacity(), headerOnly.size());

  // Two of the announced thousand rows: the picture holds those two.
  std::string fewRows = xpmText("500 1000 2 1", {"a c #000", "b c #fff"},
                                {std::string(500, 'a'), std::string(500, 'b')});
  host::LoadResult partial = filter().load(xpmtest::memoryFile("few.xpm", fewRows));
  EXPECT_EQ(partial.result, FLT_ERR_READ);
  EXPECT_EQ(partial.calls.size(), 2u);
  EXPECT_EQ(partial.image.height, 2);
  EXPECT_EQ(partial.image.pixels.size(), 1000u);
  EXPECT_LE(partial.image.pixels.capacity(), fewRows.size());

  // A complete picture is reserved once, at its exact size.
  host::LoadResult whole = filter().load(xpmtest::memoryFile("whole.xpm", kSmall));
  EXPECT_EQ(whole.result, FLT_OK);
  EXPECT_EQ(whole.image.pixels, (std::vector<uint8_t>{0, 1, 0, 1, 1, 0}));
  EXPECT_EQ(whole.image.pixels.capacity(), 6u);
}

// A streaming host sees every row through its sink and keeps no picture; a row the filter
// delivers shorter than the host's bitmap row reaches the sink padded, never read past.
TEST_F(ChangingFileTest, RowsStreamToASinkWithoutAPicture) {
  struct Case {
    int32_t width;
    std::vector<std::vector<uint8_t>> rows;
  };
  const Case cases[] = {{0, {{0, 1, 0}, {1, 1, 0}}}, {5, {{0, 1, 0, 0, 0}, {1, 1, 0, 0, 0}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    std::vector<std::vector<uint8_t>> seen;
    host::LoadOptions options;
    options.width = c.width;
    options.height = c.width == 0 ? 0 : 2;
    options.bitsPerPixel = c.width == 0 ? 0 : 8;
    options.copyRows = false;
    const size_t rowBytes = c.rows[0].size();
    options.rowSink = [&seen, rowBytes](const FltBitmap&, int32_t rowIndex, const uint8_t* row) {
      EXPECT_EQ(rowIndex, static_cast<int32_t>(seen.size()));
      seen.emplace_back(row, row + rowBytes);
      return 1;
    };
    host::LoadResult loaded = filter().load(xpmtest::memoryFile("stream.xpm", kSmall), options);
    EXPECT_EQ(loaded.result, FLT_OK);
    EXPECT_EQ(seen, c.rows);
    EXPECT_EQ(loaded.image.height, 2);
    EXPECT_EQ(loaded.image.pixels.capacity(), 0u);
    ASSERT_EQ(loaded.calls.size(), 2u);
    EXPECT_TRUE(loaded.calls[0].bytes.empty());
  }
}

// Hosts may load on several threads at once: each load keeps to its own copy of its file.
TEST_F(ChangingFileTest, LoadsOnSeveralThreadsKeepTheirVersionsApart) {
  const std::string texts[] = {kWide, kTiny, kSmall};
  std::vector<std::u16string> files;
  std::vector<std::vector<uint8_t>> pictures;
  for (const std::string& text : texts) {
    files.push_back(xpmtest::memoryFile("thread" + std::to_string(files.size()) + ".xpm", text));
    pictures.push_back(filter().load(files.back()).image.pixels);
  }
  std::vector<std::thread> threads;
  for (size_t t = 0; t < files.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 100; ++round) {
        host::LoadResult loaded = filter().load(files[t]);
        EXPECT_EQ(loaded.result, FLT_OK) << t;
        EXPECT_EQ(loaded.image.pixels, pictures[t]) << t;
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
}

}  // namespace
