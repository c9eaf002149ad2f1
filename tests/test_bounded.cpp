// Files built to buy work or memory out of proportion to their size, and the bounds that hold
// for them: kernel allocations, the largest memory held, kernel reads. Never time. Also where
// fltInfo leaves the host's handle: exactly where a probe reading one byte per call leaves it.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "src/xpm/xpm.h"
#include "tests/support/test_support.h"
#include "xpmfilter/kernel.h"

namespace {

using xpmtest::filter;
using xpmtest::KernelTest;

constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kReadBlock = XPM_READ_BLOCK_SIZE;
// Reads beyond one per 64 KiB block: the ones that meet the end of the data, a few per pass.
constexpr int64_t kReadSlack = 8;

// Kernel work of fltInfo and fltLoad as a host runs them on one file.
struct Work {
  host::LoadResult load;
  StandinStats stats;
};

Work loadFile(const std::string& bytes) {
  std::u16string file = xpmtest::memoryFile("bounded.xpm", bytes);
  standinResetCounters();
  Work work;
  work.load = filter().load(file);
  work.stats = xpmtest::stats();
  return work;
}

// A palette image whose last colour entry repeats a pair count times before its 'c' pair.
std::string flood(int width, int height, const std::vector<std::string>& codes, int pairs) {
  std::string text = "/* XPM */\nstatic char *flood[] = {\n\"" + std::to_string(width) + " " +
                     std::to_string(height) + " " + std::to_string(codes.size()) + " " +
                     std::to_string(codes[0].size()) + "\",\n";
  for (size_t m = 0; m + 1 < codes.size(); ++m)
    text += "\"" + codes[m] + " c #000000\",\n";
  text += "\"" + codes.back();
  text.reserve(text.size() + 4 * static_cast<size_t>(pairs) + 64);
  for (int i = 0; i < pairs; ++i)
    text += " m a";
  text += " c #ffffff\",\n";
  for (int y = 0; y < height; ++y) {
    text += "\"";
    for (int x = 0; x < width; ++x)
      text += codes[static_cast<size_t>(x + y) % codes.size()];
    text += y + 1 < height ? "\",\n" : "\"\n";
  }
  return text + "};\n";
}

class BoundedTest : public KernelTest {};

TEST_F(BoundedTest, PairFloodsCostOneInsertionPerEntry) {
  // Both codes share a bucket (same byte sum), so every extra copy would lengthen the chain that
  // every pixel walks.
  const std::string fourMegabytes = flood(100, 100, {"abc", "acb"}, 1'000'000);
  Work work = loadFile(fourMegabytes);
  ASSERT_EQ(work.load.result, FLT_OK);
  ASSERT_EQ(work.load.calls.size(), 100u);
  for (const host::RowCall& call : work.load.calls) {
    ASSERT_EQ(call.bytes.size(), 100u);
    for (size_t x = 0; x < 100; ++x)
      ASSERT_EQ(call.bytes[x], (x + static_cast<size_t>(call.rowIndex)) % 2) << x;
  }
  // fltInfo's block and the load's fixed blocks; no block per colour entry.
  EXPECT_LE(work.stats.allocations, 16);
  EXPECT_LE(work.stats.peakBytes, kMiB);
  auto size = static_cast<int64_t>(fourMegabytes.size());
  EXPECT_LE(work.stats.reads, size / kReadBlock + kReadSlack);

  // The latest pair of the entry still sets the colour: white.
  EXPECT_EQ(work.load.image.color(1), (host::Rgb{255, 255, 255}));

  Work single = loadFile(flood(1, 1, {"a"}, 1'000'000));
  ASSERT_EQ(single.load.result, FLT_OK);
  EXPECT_LE(single.stats.allocations, 16);
  EXPECT_LE(single.stats.peakBytes, kMiB);
}

TEST_F(BoundedTest, RowBufferFollowsTheFileNotTheHeader) {
  std::string tiny = "/* XPM */\n\"613566757 1 1 7\",\n\"abcdefg c #000000\",\n\"";
  while (tiny.size() + 8 <= 99)
    tiny += "abcdefg";
  tiny.resize(99, 'a');
  Work work = loadFile(tiny);
  // The row cannot be in the file: the data ends inside it, after the palette.
  EXPECT_EQ(work.load.result, FLT_ERR_READ);
  EXPECT_TRUE(work.load.calls.empty());
  EXPECT_TRUE(work.load.paletteAttached);
  EXPECT_LE(work.stats.peakBytes, kMiB);

  // Direct colour, four bytes per pixel: the header asks for an 8 GiB row.
  std::string direct = "/* XPM */\n\"2147483647 1 4294967295 2\",\n";
  for (int k = 0; k < 256; ++k)
    direct.append("\"")
        .append({static_cast<char>('A' + k / 16), static_cast<char>('a' + k % 16)})
        .append(" c #000000\",\n");
  direct += "\"AaAaAaAa\"\n";
  work = loadFile(direct);
  EXPECT_EQ(work.load.result, FLT_ERR_READ);
  EXPECT_TRUE(work.load.paletteCleared);
  EXPECT_LE(work.stats.peakBytes, kMiB);

  // A row that just fits the rest of the file is still delivered whole.
  std::string exact = "/* XPM */\n\"5 1 1 1\",\n\"a c #000000\",\n\"aaaaa";
  work = loadFile(exact);
  EXPECT_EQ(work.load.result, FLT_OK);
  ASSERT_EQ(work.load.calls.size(), 1u);
  EXPECT_EQ(work.load.calls[0].bytes, std::vector<uint8_t>(5, 0));
}

// The position after fltInfo, worked out as a probe does that reads one byte per kernel call:
// the signature on raw bytes, then from the start the character stream up to the values string's
// closing quote.
struct OneByteProbe {
  explicit OneByteProbe(const std::string& bytes) : bytes_(bytes) {}

  size_t run() {
    if (!signature()) return position_;
    position_ = 0;
    int32_t c = next();
    while (c != '"' && c != -1)
      c = next();
    if (c == -1) return position_;
    for (int length = 0;; ++length) {
      c = next();
      if (c == '"' || c == -1 || length == 80) break;
    }
    return position_;
  }

 private:
  int32_t raw() {
    return position_ < bytes_.size() ? static_cast<uint8_t>(bytes_[position_++]) : -1;
  }
  int32_t rawAfterBlanks() {
    int32_t c = raw();
    while (c == ' ' || c == '\t')
      c = raw();
    return c;
  }
  static bool letter(int32_t c, char lower) { return c == lower || c == lower - 'a' + 'A'; }
  bool signature() {
    return rawAfterBlanks() == '/' && raw() == '*' && letter(rawAfterBlanks(), 'x') &&
           letter(raw(), 'p') && letter(raw(), 'm') && rawAfterBlanks() == '*' && raw() == '/';
  }
  // The character reader: comments outside strings removed, one byte of push-back.
  int32_t next() {
    if (pushedBack_ != -2) return std::exchange(pushedBack_, -2);
    int32_t c = raw();
    if (c == -1) return -1;
    if (c == '"') {
      inString_ = !inString_;
      return c;
    }
    if (inString_ || c != '/') return c;
    int32_t after = raw();
    if (after == -1) return -1;
    if (after != '*') {
      pushedBack_ = after;
      return '/';
    }
    int32_t previous = raw();
    if (previous == -1) return -1;
    for (;;) {
      int32_t current = raw();
      if (current == -1) return -1;
      if (previous == '*' && current == '/') break;
      previous = current;
    }
    return raw();
  }

  const std::string& bytes_;
  size_t position_ = 0;
  int32_t pushedBack_ = -2;
  bool inString_ = false;
};

int64_t positionAfterInfo(const std::string& bytes, int32_t* result) {
  std::u16string name = xpmtest::memoryFile("position.xpm", bytes);
  int64_t handle = kernelOpen(name.c_str(), KERNEL_MODE_READ, KERNEL_PERMISSION);
  FltImageInfo info{};
  FltInfoRequest request{};
  request.fileHandle = handle;
  request.imageInfo = &info;
  *result = filter().fltInfo(&request);
  int64_t position = kernelSeek(handle, 0, 1);  // the handle is still open: -1 when it is not
  kernelClose(handle);
  return position;
}

TEST_F(BoundedTest, InfoLeavesTheHandleWhereOneByteReadsWould) {
  const std::string valid =
      "/* XPM */\nstatic char *p[] = {\n/* width \"height\" */\n\"3 2 2 1\",\n\"a c #000\",\n"
      "\"b c #fff\",\n\"aba\",\n\"bab\"\n};\n";
  std::vector<std::string> inputs;
  for (size_t cut = 0; cut <= valid.size(); ++cut)
    inputs.push_back(valid.substr(0, cut));
  const std::string farBlanks(200'000, ' ');
  inputs.insert(inputs.end(), {
                                  "",
                                  "GIF89a",
                                  "/* XPN */\"1 1 1 1\"",
                                  " \t/*\txPm  */\"1 1 1 1\"rest",
                                  "/* XPM */\"1 1 0 1\"rest",
                                  "/* XPM */\n\"1 1 2 1\"REST",
                                  "/* XPM */\"1 1 1\"rest",
                                  "/* XPM */\"" + std::string(81, ' ') + "\"",
                                  "/* XPM */\"1 1 1 1" + std::string(73, ' ') + "\"rest",
                                  "/* XPM */ /x\"1 1 1 1\"",
                                  "/* XPM *//**/\"1 1 1 1\"",
                                  "/* XPM */\xff\"1 1 1 1\xff\"",
                                  "/* XPM */" + farBlanks + "\"1 1 1 1\"rest",
                                  farBlanks + "/* XPM */\"1 1 1 1\"rest",
                                  "/*" + farBlanks + "XPM */" + farBlanks + "\"1 1 1 1\"rest",
                                  "/* XPM */" + farBlanks + "/* never closed",
                              });
  for (int32_t readLimit : {0, 1, 3, 1000}) {
    standinLimitReads(readLimit);
    for (const std::string& bytes : inputs) {
      SCOPED_TRACE(bytes.substr(0, 60) + " (reads of at most " + std::to_string(readLimit) + ")");
      int32_t result = 0;
      int64_t position = positionAfterInfo(bytes, &result);
      EXPECT_EQ(position, static_cast<int64_t>(OneByteProbe(bytes).run()));
    }
  }
  standinLimitReads(0);
  // Without memory for a kernel block the probe reads on into its first block: the same place.
  for (const std::string& bytes : inputs) {
    SCOPED_TRACE(bytes.substr(0, 60) + " (no kernel block)");
    standinResetFaults();
    standinFailAllocation(1, 0);
    int32_t result = 0;
    int64_t position = positionAfterInfo(bytes, &result);
    EXPECT_EQ(position, static_cast<int64_t>(OneByteProbe(bytes).run()));
  }
  standinResetFaults();
}

}  // namespace
