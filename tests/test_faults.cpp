// Kernel faults across the exported interface, the one place for them. For loads and saves of
// each kind, every kernel allocation is failed in turn, then every read, then every write (n = 1,
// 2, ... until a run meets no fault), then short reads and writes, the open and the close. Each run
// must end with its documented result, with no block live and no file open, and with the callback
// protocols kept: a load delivers no row after a failure, and a save calls saveEndCallback exactly
// once after a successful start and never without one.
#include <algorithm>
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

// A save's output block.
constexpr int64_t kOutputBlockBytes = 64 * 1024;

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
  host::testing::LoadProbe probe;
  host::LoadOptions options;
  options.observer = &probe;
  host::LoadResult result = filter().loadRows(file, options, fixture.rows[0].size());
  const auto height = static_cast<int32_t>(fixture.rows.size());
  const bool rowsKept = host::testing::rowCallsError(result.calls, height) == nullptr;
  Loaded loaded{result.result, {}, probe.protocolErrors + (rowsKept ? 0 : 1)};
  for (const host::RowCall& call : result.calls)
    loaded.rows.push_back(call.bytes);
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

struct AllocationFixture {
  std::string name;
  std::string text;
};

std::vector<AllocationFixture> allocationFixtures() {
  std::vector<AllocationFixture> fixtures = {
      {"palette load", kPaletteFile},
      {"direct load", directFile()},
      {"palette, an entry of two pairs",
       xpmtest::xpmText("3 2 3 1", {"a c #ff0000", "b m black c #00ff00", "c c #0000ff"},
                        {"abc", "cba"})},
      {"direct, one row", xpmtest::xpmText("2 1 257 2", xpmtest::directColors(),
                                           {xpmtest::directRow({7, 200, 255, 0})})},
      {"a second pair of an entry",
       "/* XPM */\n\"2 1 2 1\",\n\"a c #000000\",\n\"b m #000000 c #ffffff\",\n\"ab\"\n"},
      {"one pair each", "/* XPM */\n\"2 1 2 1\",\n\"a c #000000\",\n\"b c #ffffff\",\n\"ab\"\n"},
  };
  for (int length = 1; length <= 7; ++length) {
    fixtures.push_back({"code index, " + std::to_string(length) + " characters per pixel",
                        xpmtest::codeIndexFile(length).text});
  }
  int reader = 0;
  for (const std::string& text : xpmtest::readerFixtures())
    fixtures.push_back({"reader fixture " + std::to_string(++reader), text});
  return fixtures;
}

// Each failed allocation, once or from then on, is one the load cannot go on without (-1, before
// any row and before the palette) or one it can do without (a buffer or index that only speeds
// it up): then the load is the same to the last byte. The code table's entries take no block of
// their own, so no code can be left out, however many entries or pairs.
TEST_F(FaultTest, LoadsSurviveEveryFailedAllocation) {
  for (const AllocationFixture& fixture : allocationFixtures()) {
    const std::u16string file = xpmtest::memoryFile("faults.xpm", fixture.text);
    const xpmtest::CheckedLoad checkedClean = xpmtest::checkedLoad(file);
    const host::LoadResult& clean = checkedClean.call;
    const std::string cleanText = xpmtest::describe(clean);
    ASSERT_EQ(checkedClean.probe.protocolErrors, 0) << fixture.name;
    ASSERT_EQ(checkedClean.rowError, nullptr) << fixture.name;
    for (int32_t persistent : {0, 1}) {
      int64_t structural = 0, optional = 0;
      for (int64_t n = 1; n <= kMaxCalls; ++n) {
        const std::string what = fixture.name + ", allocation " + std::to_string(n) +
                                 (persistent ? " and every later one" : "") + " fails";
        standinResetCounters();
        standinFailAllocation(n, persistent);
        const xpmtest::CheckedLoad checked = xpmtest::checkedLoad(file);
        const host::LoadResult& loaded = checked.call;
        const int64_t failed = xpmtest::stats().failedAllocations;
        standinResetFaults();
        expectNothingHeld(what);
        EXPECT_EQ(checked.probe.protocolErrors, 0) << what;
        EXPECT_EQ(checked.rowError, nullptr) << what;
        if (failed == 0) {
          EXPECT_EQ(xpmtest::describe(loaded), cleanText) << what;
          break;
        }
        if (loaded.result == FLT_ERR_NOMEM) {
          ++structural;
          EXPECT_TRUE(loaded.calls.empty()) << what;
          EXPECT_FALSE(loaded.paletteAttached) << what;
          continue;
        }
        ++optional;
        EXPECT_EQ(xpmtest::describe(loaded), cleanText) << what;
      }
      EXPECT_GT(structural, 0) << fixture.name;
      if (!persistent) {
        EXPECT_GT(optional, 0) << fixture.name << ": no block the load can do without";
      }
    }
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
  int64_t memoryLimit = 0;  // the kernel's limit on live bytes; 0: the default
};

host::Image paletteImage(int32_t width, int32_t height, int32_t colors) {
  host::Image image = host::Image::create(width, height, 8);
  image.colorCount = colors;
  for (int32_t i = 0; i < colors; ++i) {
    image.setColor(i, static_cast<uint8_t>(i * 3), static_cast<uint8_t>(255 - i),
                   static_cast<uint8_t>(i * 7));
  }
  for (size_t i = 0; i < image.pixels.size(); ++i)
    image.pixels[i] = static_cast<uint8_t>(i * 37 % static_cast<size_t>(colors));
  return image;
}

host::Image directImage(int32_t width, int32_t height, int32_t bits) {
  host::Image image = host::Image::create(width, height, bits);
  image.rowOrder = 0;
  for (size_t i = 0; i < image.pixels.size(); ++i)
    image.pixels[i] = static_cast<uint8_t>(i * 53);
  return image;
}

// Small images of each kind; rows of 300 and 900 characters, longer than the line buffer, with
// and without the output block (with memory for the pair block only, the save also writes inside
// rows).
std::vector<SaveFixture> saveFixtures() {
  return {
      {"palette save, one character per pixel", paletteImage(5, 3, 40)},
      {"palette save, two characters per pixel", paletteImage(5, 3, 100)},
      {"palette save, one colour", paletteImage(4, 2, 1)},
      {"direct save", directImage(4, 3, 24)},
      {"long rows, two characters per pixel", paletteImage(150, 3, 100)},
      {"long rows without the output block", paletteImage(150, 3, 100), xpmtest::PAIR_BLOCK_MEMORY},
      {"long direct rows", directImage(150, 3, 24)}};
}

// The callback protocol of a save whose start callback returned 1.
void expectSaveProtocol(const xpmtest::CheckedSave& saved, const std::string& what) {
  EXPECT_EQ(saved.call.startCalls, 1) << what;
  EXPECT_EQ(saved.call.endCalls, 1) << what;
  EXPECT_TRUE(saved.probe.endAfterRows) << what;
  EXPECT_EQ(saved.probe.protocolErrors, 0) << what << ": " << saved.probe.firstError;
}

// A failed save leaves the beginning of the complete file, and loading it holds nothing after.
void expectBeginningOf(const std::string& bytes, const std::string& complete,
                       const std::u16string& file, const std::string& what) {
  EXPECT_LT(bytes.size(), complete.size()) << what;
  EXPECT_TRUE(complete.starts_with(bytes)) << what;
  filter().load(file);
  expectNothingHeld(what + ", loading what was left");
}

class SaveFaultTest : public FaultTest {
 protected:
  void TearDown() override {
    standinSetMemoryLimit(0);
    FaultTest::TearDown();
  }

  // The save of a fixture into the test's file, with the fixture's memory limit.
  xpmtest::CheckedSave save(const SaveFixture& fixture) {
    standinSetMemoryLimit(fixture.memoryLimit);
    xpmtest::CheckedSave saved = xpmtest::checkedSave(fixture.image, file_);
    standinSetMemoryLimit(0);
    return saved;
  }
  std::string bytes() const { return xpmtest::memoryFileBytes(file_); }
  // The file and the number of writes of the save without faults.
  std::string cleanSave(const SaveFixture& fixture, int64_t* writes = nullptr) {
    standinResetCounters();
    const xpmtest::CheckedSave clean = save(fixture);
    if (writes) *writes = xpmtest::stats().writes;
    EXPECT_EQ(clean.call.result, FLT_OK) << fixture.name;
    expectSaveProtocol(clean, fixture.name);
    return bytes();
  }

  const std::u16string file_ = xpmtest::memoryFile("saved.xpm", "");
};

// The blocks of a save are the output block and the table of byte pairs, which it can do without
// (the line buffer takes the place of the one, the text is the same), and with two characters per
// pixel the block of codes, without which it ends with -1 after the colour comment, before any
// row. A large image at one character per pixel takes the output block and the pair table.
TEST_F(SaveFaultTest, SavesSurviveEveryFailedAllocation) {
  std::vector<SaveFixture> fixtures = saveFixtures();
  fixtures.push_back({"large, one character per pixel", paletteImage(1025, 1024, 50)});
  for (const SaveFixture& fixture : fixtures) {
    const std::string clean = cleanSave(fixture);
    const std::string header = clean.substr(0, clean.find("/* colors */\n") + 13);
    const bool codeBlock = fixture.image.bitsPerPixel != 8 || fixture.image.colorCount > 64;
    int64_t optional = 0, structural = 0;
    for (int64_t n = 1; n <= kMaxCalls; ++n) {
      const std::string what = fixture.name + ", allocation " + std::to_string(n) + " fails";
      standinResetCounters();
      standinFailAllocation(n, 0);
      xpmtest::CheckedSave saved = save(fixture);
      const StandinStats work = xpmtest::stats();
      standinResetFaults();
      expectNothingHeld(what);
      expectSaveProtocol(saved, what);
      if (work.failedAllocations == 0) {
        EXPECT_EQ(saved.call.result, FLT_OK) << what;
        break;
      }
      if (saved.call.result == FLT_OK) {
        ++optional;
        EXPECT_TRUE(bytes() == clean) << what;
        continue;
      }
      ++structural;
      EXPECT_EQ(saved.call.result, FLT_ERR_NOMEM) << what;
      EXPECT_TRUE(saved.call.rowIndices.empty()) << what;
      EXPECT_EQ(bytes(), header) << what;
      expectBeginningOf(bytes(), clean, file_, what);
    }
    EXPECT_GT(optional, 0) << fixture.name;
    EXPECT_EQ(structural > 0, codeBlock) << fixture.name;
  }
}

// A kernel that grants the block of codes or the output block but not both: the save takes the
// block it needs first and goes on in the line buffer, with the same file as with all its memory.
TEST_F(SaveFaultTest, SavesWithRoomForOneBlock) {
  for (int32_t bits : {8, 16, 24, 32}) {
    SCOPED_TRACE(bits);
    host::Image image = paletteImage(300, 5, 256);
    image.bitsPerPixel = bits;
    image.pixels.resize(image.rowBytes() * 5);
    for (size_t i = 0; i < image.pixels.size(); ++i)
      image.pixels[i] = static_cast<uint8_t>(i * 7);
    const SaveFixture fixture{"", image, kOutputBlockBytes + 256};
    const std::string clean = cleanSave({"", image});
    standinResetCounters();
    EXPECT_EQ(save(fixture).call.result, FLT_OK);
    EXPECT_TRUE(bytes() == clean);
    EXPECT_EQ(xpmtest::stats().failedAllocations, 1);  // the output block
  }
}

// A kernel with no memory at all: no output block and no block of codes.
TEST_F(SaveFaultTest, SavesWithoutAnyMemory) {
  const SaveFixture fixtures[] = {{"one character per pixel", paletteImage(3, 2, 40)},
                                  {"two characters per pixel", paletteImage(3, 2, 100)},
                                  {"16 bits", directImage(3, 2, 16)}};
  for (const SaveFixture& fixture : fixtures) {
    const std::string clean = cleanSave(fixture);
    standinSetMemoryLimit(1);
    xpmtest::CheckedSave saved = xpmtest::checkedSave(fixture.image, file_);
    standinSetMemoryLimit(0);
    expectSaveProtocol(saved, fixture.name);
    if (fixture.image.bitsPerPixel == 8 && fixture.image.colorCount <= 64) {
      EXPECT_EQ(saved.call.result, FLT_OK) << fixture.name;
      EXPECT_TRUE(bytes() == clean) << fixture.name;
      continue;
    }
    EXPECT_EQ(saved.call.result, FLT_ERR_NOMEM) << fixture.name;
    EXPECT_TRUE(saved.call.rowIndices.empty()) << fixture.name;
    EXPECT_EQ(bytes(), clean.substr(0, clean.find("/* colors */\n") + 13)) << fixture.name;
  }
}

TEST_F(SaveFaultTest, SavesReadNothing) {
  for (const SaveFixture& fixture : saveFixtures()) {
    standinResetCounters();
    standinFailRead(1, 1);
    EXPECT_EQ(save(fixture).call.result, FLT_OK) << fixture.name;
    EXPECT_EQ(xpmtest::stats().reads, 0) << fixture.name;
    standinResetFaults();
  }
}

// A failed write, once or from then on, ends the save with -14 at once (nothing is written after
// it), never with success; the file keeps what was written before.
TEST_F(SaveFaultTest, SavesEndAtEveryFailedWrite) {
  for (const SaveFixture& fixture : saveFixtures()) {
    int64_t writes = 0;
    const std::string clean = cleanSave(fixture, &writes);
    if (fixture.memoryLimit != 0) {
      EXPECT_GT(writes, fixture.image.height + 2) << fixture.name << ": no write inside a row";
    }
    for (int32_t persistent : {0, 1}) {
      for (int64_t n = 1; n <= kMaxCalls; ++n) {
        const std::string what = fixture.name + ", write " + std::to_string(n) +
                                 (persistent ? " and every later one" : "") + " fails";
        standinResetCounters();
        standinFailWrite(n, persistent);
        xpmtest::CheckedSave saved = save(fixture);
        const StandinStats work = xpmtest::stats();
        standinResetFaults();
        expectNothingHeld(what);
        expectSaveProtocol(saved, what);
        if (work.writes < n) {
          EXPECT_EQ(saved.call.result, FLT_OK) << what;
          EXPECT_EQ(n, writes + 1) << what << ": another number of writes than the clean save";
          EXPECT_TRUE(bytes() == clean) << what;
          break;
        }
        EXPECT_EQ(saved.call.result, FLT_ERR_OPEN) << what;
        EXPECT_EQ(work.writes, n) << what;
        expectBeginningOf(bytes(), clean, file_, what);
      }
    }
  }
}

// Short writes (a full disk) fail the save just the same.
TEST_F(SaveFaultTest, SavesEndAtAShortWrite) {
  for (const SaveFixture& fixture : saveFixtures()) {
    const std::string clean = cleanSave(fixture);
    for (int32_t limit : {1, 16, 50, 199}) {
      if (clean.size() <= static_cast<size_t>(limit)) continue;  // no write is cut
      const std::string what = fixture.name + ", writes cut to " + std::to_string(limit) + " bytes";
      standinLimitWrites(limit);
      xpmtest::CheckedSave saved = save(fixture);
      standinLimitWrites(0);
      expectNothingHeld(what);
      expectSaveProtocol(saved, what);
      EXPECT_EQ(saved.call.result, FLT_ERR_OPEN) << what;
      expectBeginningOf(bytes(), clean, file_, what);
    }
  }
}

// A kernel that buffers writes may only learn at the close that the disk is full: that fails a
// complete save, after the end callback like any other failure. A file that cannot be opened
// gives -14 and no callback at all.
TEST_F(SaveFaultTest, SavesFailAtAFailedOpenOrClose) {
  for (const SaveFixture& fixture : saveFixtures()) {
    standinFailCloses(1);
    xpmtest::CheckedSave unclosed = save(fixture);
    standinResetFaults();
    EXPECT_EQ(unclosed.call.result, FLT_ERR_OPEN) << fixture.name;
    expectSaveProtocol(unclosed, fixture.name + ", close fails");
    expectNothingHeld(fixture.name + ", close fails");

    standinFailOpens(1);
    xpmtest::CheckedSave unopened = save(fixture);
    standinResetFaults();
    EXPECT_EQ(unopened.call.result, FLT_ERR_OPEN) << fixture.name;
    EXPECT_EQ(unopened.call.startCalls + unopened.call.endCalls, 0) << fixture.name;
    EXPECT_TRUE(unopened.call.rowIndices.empty()) << fixture.name;
    expectNothingHeld(fixture.name + ", open fails");
  }
}

}  // namespace
