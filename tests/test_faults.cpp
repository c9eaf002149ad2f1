// Kernel faults across the exported interface. For a palette load, a direct-colour load, a palette
// save and a direct-colour save, every kernel allocation is failed in turn, then every read, then
// every write (n = 1, 2, ... until a run meets no fault), then the open and the close. Each run
// must end with its documented result, with no block live and no file open, and with the callback
// protocols kept: a load delivers no row after a failure, and a save calls saveEndCallback exactly
// once after a successful start and never without one.
#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/test_support.h"
#include "xpmfilter/kernel.h"

namespace {

using xpmtest::expectNothingHeld;
using xpmtest::filter;
using xpmtest::KernelTest;

using Row = std::vector<uint8_t>;

// Far more kernel calls than any of these small loads and saves make: a fault loop that reaches
// it has lost its way.
constexpr int64_t kMaxCalls = 100'000;

// A palette file in which every row brings in one more code ('a' in row 0, 'b' in row 1, 'c' in
// row 2) and 'd' is defined but never used: which row a missing code stops the load at tells
// which insertion failed. Each code is inserted once (an 's' pair inserts nothing).
const std::string kPaletteFile =
    "/* XPM */\nstatic char *p[] = {\n/* width height num_colors chars_per_pixel */\n"
    "\"3 3 4 1\",\n/* colors */\n\"a c #ff0000\",\n\"b s sym c #00ff00\",\n\"c c None\",\n"
    "\"d c blue\",\n/* pixels */\n\"aaa\",\n\"aba\",\n\"cba\"\n};\n";
const std::vector<Row> kPaletteRows = {{0, 0, 0}, {0, 1, 0}, {2, 1, 0}};
constexpr size_t kPaletteCodes = 4;

// A 16-bit direct-colour file, 2 x 2 pixels: row 0 holds the bytes 1 to 4, row 1 the bytes 5 to 8.
std::string directFile() {
  return xpmtest::xpmText("2 2 65535 2", xpmtest::directColors(),
                          {xpmtest::directRow({1, 2, 3, 4}), xpmtest::directRow({5, 6, 7, 8})});
}
const std::vector<Row> kDirectRows = {{1, 2, 3, 4}, {5, 6, 7, 8}};
constexpr size_t kDirectCodes = 256;

struct LoadFixture {
  std::string name;
  std::string text;
  std::vector<Row> rows;
  size_t codes;
};

std::vector<LoadFixture> loadFixtures() {
  return {{"palette load", kPaletteFile, kPaletteRows, kPaletteCodes},
          {"direct load", directFile(), kDirectRows, kDirectCodes}};
}

// A load as a host runs it, without fltInfo first, so that the faults count the load's own calls.
struct Loaded {
  int32_t result = 0;
  std::vector<Row> rows;
  int32_t protocolErrors = 0;
  bool operator==(const Loaded&) const = default;
};

Loaded load(const std::u16string& file, const LoadFixture& fixture) {
  const auto height = static_cast<int32_t>(fixture.rows.size());
  host::LoadResult result = filter().loadRows(file, {}, fixture.rows[0].size());
  Loaded loaded{result.result, {}, result.protocolErrors};
  for (const host::RowCall& call : result.calls) {
    uint32_t expectedFlags = FLT_ROW_FLAGS_ALWAYS | (call.rowIndex == 0 ? FLT_ROW_FLAG_FIRST : 0u) |
                             (call.rowIndex == height - 1 ? FLT_ROW_FLAG_LAST : 0u);
    if (call.rowCount != FLT_ROW_COUNT ||
        call.rowIndex != static_cast<int32_t>(loaded.rows.size()) || call.flags != expectedFlags) {
      ++loaded.protocolErrors;
    }
    loaded.rows.push_back(call.bytes);
  }
  return loaded;
}

// Delivered rows are the file's rows, from the first, none after a failure.
void expectRowsPrefix(const Loaded& loaded, const std::vector<Row>& rows, const std::string& what) {
  ASSERT_LE(loaded.rows.size(), rows.size()) << what;
  for (size_t i = 0; i < loaded.rows.size(); ++i)
    EXPECT_EQ(loaded.rows[i], rows[i]) << what;
  EXPECT_EQ(loaded.protocolErrors, 0) << what;
}

class FaultTest : public KernelTest {
 protected:
  void TearDown() override {
    standinLimitReads(0);
    standinLimitWrites(0);
    KernelTest::TearDown();
  }
};

TEST_F(FaultTest, LoadsSurviveEveryFailedAllocation) {
  for (const LoadFixture& fixture : loadFixtures()) {
    std::u16string file = xpmtest::memoryFile("faults.xpm", fixture.text);
    ASSERT_EQ(load(file, fixture), (Loaded{FLT_OK, fixture.rows, 0})) << fixture.name;

    // Every failed allocation is one the load cannot go on without (-1, nothing delivered) or one
    // it can do without (a buffer that only speeds it up: the complete image). The code table's
    // entries take no block of their own, so no code can be left out.
    int64_t structural = 0;
    std::map<size_t, size_t> stopsAtRow;  // row the load stopped at -> how many runs
    for (int64_t n = 1; n <= kMaxCalls; ++n) {
      std::string what = fixture.name + ", allocation " + std::to_string(n) + " fails";
      standinResetCounters();
      standinFailAllocation(n, 0);
      Loaded loaded = load(file, fixture);
      StandinStats work = xpmtest::stats();
      standinResetFaults();
      expectNothingHeld(what);
      if (work.failedAllocations == 0) {
        EXPECT_EQ(loaded, (Loaded{FLT_OK, fixture.rows, 0})) << what;
        break;
      }
      expectRowsPrefix(loaded, fixture.rows, what);
      if (loaded.result == FLT_ERR_NOMEM) {
        EXPECT_TRUE(loaded.rows.empty()) << what;
        ++structural;
        continue;
      }
      EXPECT_TRUE(loaded.result == FLT_ERR_READ || loaded.result == FLT_OK) << what;
      EXPECT_EQ(loaded.result == FLT_OK, loaded.rows.size() == fixture.rows.size()) << what;
      ++stopsAtRow[loaded.rows.size()];
    }
    EXPECT_GT(structural, 0) << fixture.name;
    stopsAtRow.erase(fixture.rows.size());
    EXPECT_TRUE(stopsAtRow.empty()) << fixture.name;
  }
}

TEST_F(FaultTest, LoadsSurviveEveryFailedRead) {
  for (const LoadFixture& fixture : loadFixtures()) {
    std::u16string file = xpmtest::memoryFile("faults.xpm", fixture.text);
    // Whole blocks, a few bytes and (for the small palette file) single bytes per read: the
    // failing read falls everywhere.
    for (int32_t readLimit : {0, 7, 1}) {
      if (readLimit == 1 && fixture.codes == kDirectCodes) continue;
      for (int32_t persistent : {1, 0}) {
        for (int64_t n = 1; n <= kMaxCalls; ++n) {
          std::string what = fixture.name + ", read " + std::to_string(n) +
                             (persistent ? " and every later one" : "") + " fails, " +
                             std::to_string(readLimit) + " bytes per read";
          standinResetCounters();
          standinLimitReads(readLimit);
          standinFailRead(n, persistent);
          Loaded loaded = load(file, fixture);
          StandinStats work = xpmtest::stats();
          standinResetFaults();
          expectNothingHeld(what);
          if (work.reads < n) {
            EXPECT_EQ(loaded, (Loaded{FLT_OK, fixture.rows, 0})) << what;
            break;
          }
          EXPECT_EQ(loaded.protocolErrors, 0) << what;
          if (persistent) {
            // The data simply ends where the reads began to fail: the load is that of the file
            // cut after the bytes it was given.
            std::u16string cut = xpmtest::memoryFile(
                "cut.xpm", fixture.text.substr(0, static_cast<size_t>(work.bytesRead)));
            Loaded ofCut = load(cut, fixture);
            EXPECT_EQ(loaded, ofCut) << what;
            expectRowsPrefix(loaded, fixture.rows, what);
            EXPECT_TRUE(loaded.result == FLT_OK || loaded.result == FLT_ERR_READ ||
                        loaded.result == FLT_ERR_PARAM)
                << what << ": " << loaded.result;
          } else {
            // One lost character may shift what follows, but the result stays a documented one.
            EXPECT_TRUE(loaded.result == FLT_OK || loaded.result == FLT_ERR_READ ||
                        loaded.result == FLT_ERR_PARAM || loaded.result == FLT_ERR_DEPTH)
                << what << ": " << loaded.result;
          }
        }
      }
    }
  }
}

TEST_F(FaultTest, LoadsWriteNothingAndSurviveFailedOpensAndCloses) {
  for (const LoadFixture& fixture : loadFixtures()) {
    std::u16string file = xpmtest::memoryFile("faults.xpm", fixture.text);
    standinResetCounters();
    standinFailWrite(1, 1);
    EXPECT_EQ(load(file, fixture), (Loaded{FLT_OK, fixture.rows, 0})) << fixture.name;
    EXPECT_EQ(xpmtest::stats().writes, 0) << fixture.name;
    standinResetFaults();

    standinFailOpens(1);
    EXPECT_EQ(load(file, fixture), (Loaded{FLT_ERR_OPEN, {}, 0})) << fixture.name;
    expectNothingHeld(fixture.name + ", open fails");

    // Everything was read: a file that then fails to close loses nothing of the image.
    standinFailCloses(1);
    EXPECT_EQ(load(file, fixture), (Loaded{FLT_OK, fixture.rows, 0})) << fixture.name;
    standinResetFaults();
    expectNothingHeld(fixture.name + ", close fails");
  }
}

struct SaveFixture {
  std::string name;
  host::Image image;
};

host::Image paletteImage(int32_t colors) {
  host::Image image = host::Image::create(5, 3, 8);
  image.colorCount = colors;
  for (int32_t i = 0; i < colors; ++i) {
    image.setColor(i, static_cast<uint8_t>(i * 3), static_cast<uint8_t>(255 - i),
                   static_cast<uint8_t>(i * 7));
  }
  for (size_t i = 0; i < image.pixels.size(); ++i) {
    image.pixels[i] = static_cast<uint8_t>(i * 37 % static_cast<size_t>(colors));
  }
  return image;
}

std::vector<SaveFixture> saveFixtures() {
  host::Image direct = host::Image::create(4, 3, 24);
  direct.rowOrder = 0;
  for (size_t i = 0; i < direct.pixels.size(); ++i)
    direct.pixels[i] = static_cast<uint8_t>(i * 53);
  return {{"palette save, one character per pixel", paletteImage(40)},
          {"palette save, two characters per pixel", paletteImage(100)},
          {"direct save", direct}};
}

// The callback protocol of a save whose start callback returned 1.
void expectSaveProtocol(const host::SaveResult& saved, const std::string& what) {
  EXPECT_EQ(saved.startCalls, 1) << what;
  EXPECT_EQ(saved.endCalls, 1) << what;
  EXPECT_TRUE(saved.endAfterRows) << what;
  EXPECT_EQ(saved.protocolErrors, 0) << what;
}

// Loads a saved file back; nothing of it may stay held, whatever the file holds.
host::LoadResult loadBack(const std::u16string& file, const std::string& what) {
  host::LoadResult loaded = filter().load(file);
  expectNothingHeld(what + ", loading what was left");
  return loaded;
}

TEST_F(FaultTest, SavesSurviveEveryFailedAllocationReadAndWrite) {
  for (const SaveFixture& fixture : saveFixtures()) {
    const std::u16string file = xpmtest::memoryFile("saved.xpm", "");
    standinResetCounters();
    host::SaveResult clean = filter().save(fixture.image, file);
    const int64_t writes = xpmtest::stats().writes;
    ASSERT_EQ(clean.result, FLT_OK) << fixture.name;
    expectSaveProtocol(clean, fixture.name);
    const std::string cleanBytes = xpmtest::memoryFileBytes(file);
    ASSERT_EQ(loadBack(file, fixture.name).result, FLT_OK) << fixture.name;

    // A save of these small images takes two blocks: the output block, which it can do without
    // (the line buffer takes its place, and the file is the same), and, with two characters per
    // pixel, the pair block, without which it ends with -1 before any row.
    int64_t withoutOutputBlock = 0, withoutPairBlock = 0;
    for (int64_t n = 1; n <= kMaxCalls; ++n) {
      std::string what = fixture.name + ", allocation " + std::to_string(n) + " fails";
      standinResetCounters();
      standinFailAllocation(n, 0);
      host::SaveResult saved = filter().save(fixture.image, file);
      StandinStats work = xpmtest::stats();
      standinResetFaults();
      expectNothingHeld(what);
      expectSaveProtocol(saved, what);
      if (work.failedAllocations == 0) {
        EXPECT_EQ(saved.result, FLT_OK) << what;
        break;
      }
      if (saved.result == FLT_OK) {
        ++withoutOutputBlock;
        EXPECT_EQ(xpmtest::memoryFileBytes(file), cleanBytes) << what;
        continue;
      }
      ++withoutPairBlock;
      EXPECT_EQ(saved.result, FLT_ERR_NOMEM) << what;
      EXPECT_TRUE(saved.rowIndices.empty()) << what;
      loadBack(file, what);
    }
    EXPECT_EQ(withoutOutputBlock, 1) << fixture.name;
    const bool pairs = fixture.image.bitsPerPixel != 8 || fixture.image.colorCount > 64;
    EXPECT_EQ(withoutPairBlock, pairs ? 1 : 0) << fixture.name;

    // A save reads nothing.
    standinResetCounters();
    standinFailRead(1, 1);
    EXPECT_EQ(filter().save(fixture.image, file).result, FLT_OK) << fixture.name;
    EXPECT_EQ(xpmtest::stats().reads, 0) << fixture.name;
    standinResetFaults();

    // A failed write, once or from then on, ends the save with -14, never with success.
    for (int32_t persistent : {0, 1}) {
      for (int64_t n = 1; n <= kMaxCalls; ++n) {
        std::string what = fixture.name + ", write " + std::to_string(n) +
                           (persistent ? " and every later one" : "") + " fails";
        standinResetCounters();
        standinFailWrite(n, persistent);
        host::SaveResult saved = filter().save(fixture.image, file);
        StandinStats work = xpmtest::stats();
        standinResetFaults();
        expectNothingHeld(what);
        expectSaveProtocol(saved, what);
        if (work.writes < n) {
          EXPECT_EQ(saved.result, FLT_OK) << what;
          EXPECT_EQ(n, writes + 1) << what << ": another number of writes than the clean save";
          EXPECT_EQ(xpmtest::memoryFileBytes(file), cleanBytes) << what;
          break;
        }
        EXPECT_EQ(saved.result, FLT_ERR_OPEN) << what;
        loadBack(file, what);
      }
    }

    // Short writes (a full disk) fail the save just the same.
    for (int32_t limit : {1, 16}) {
      std::string what = fixture.name + ", writes cut to " + std::to_string(limit) + " bytes";
      standinLimitWrites(limit);
      host::SaveResult saved = filter().save(fixture.image, file);
      standinLimitWrites(0);
      expectNothingHeld(what);
      expectSaveProtocol(saved, what);
      EXPECT_EQ(saved.result, FLT_ERR_OPEN) << what;
    }

    // A close that fails (the last buffered bytes cannot be written) fails a complete save, after
    // the end callback like any other failure.
    standinFailCloses(1);
    host::SaveResult unclosed = filter().save(fixture.image, file);
    standinResetFaults();
    EXPECT_EQ(unclosed.result, FLT_ERR_OPEN) << fixture.name;
    expectSaveProtocol(unclosed, fixture.name + ", close fails");
    expectNothingHeld(fixture.name + ", close fails");

    // A file that cannot be opened: -14 and no callback at all.
    standinFailOpens(1);
    host::SaveResult unopened = filter().save(fixture.image, file);
    EXPECT_EQ(unopened.result, FLT_ERR_OPEN) << fixture.name;
    EXPECT_EQ(unopened.startCalls + unopened.endCalls, 0) << fixture.name;
    EXPECT_TRUE(unopened.rowIndices.empty()) << fixture.name;
    expectNothingHeld(fixture.name + ", open fails");
  }
}

}  // namespace
