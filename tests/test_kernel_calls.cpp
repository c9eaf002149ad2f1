// Kernel calls bounded by the work, whatever the kernel: a save makes one kernelWrite per 64 KiB of
// text and one for the rest, whatever its rows, and fltInfo and a load read the file in blocks.
// Counted through the stand-in kernel, never timed. Also the stand-in kernel's two ways with disk
// files: the buffering one, which hands the file system whole 64 KiB blocks, and the unbuffered
// one, in which every kernelRead and kernelWrite is one system call.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using xpmtest::filter;
using xpmtest::KernelTest;

constexpr int64_t kBlockBytes = 1 << 16;
// Reads besides one per block: the end of the data, and a block read again after a seek.
constexpr int64_t kReadsBesideBlocks = 4;
// What fltInfo may hold, whatever the file: its read block, far below this.
constexpr int64_t kInfoMemoryMax = int64_t{1} << 20;

struct Subject {
  std::string name;
  host::Image image;
};

host::Image patterned(int32_t width, int32_t height, int32_t bits, int32_t colors) {
  host::Image image = host::Image::create(width, height, bits);
  image.colorCount = colors;
  for (int32_t k = 0; k < colors; ++k)
    image.setColor(k, static_cast<uint8_t>(k), static_cast<uint8_t>(k * 5), 3);
  for (size_t i = 0; i < image.pixels.size(); ++i) {
    const auto value = static_cast<uint32_t>(i * 2654435761u >> 7);
    image.pixels[i] =
        static_cast<uint8_t>(bits == 8 ? value % static_cast<uint32_t>(colors) : value);
  }
  return image;
}

std::vector<Subject> subjects() {
  host::Image bottomFirst = patterned(40, 30, 8, 200);
  bottomFirst.rowOrder = 0;
  return {
      {"64 colours", patterned(333, 40, 8, 64)},
      {"256 colours, bottom row first", bottomFirst},
      {"16 bits", patterned(50, 20, 16, 0)},
      // 8 characters per pixel: rows of 96,000 characters, longer than 64 KiB.
      {"32 bits, wide", patterned(12000, 3, 32, 0)},
      {"no pixels", patterned(0, 5, 8, 2)},
      {"no rows", patterned(7, 0, 24, 0)},
  };
}

struct Saved {
  host::SaveResult call;
  std::string bytes;
  int64_t writes;
};

Saved save(const host::Image& image, int64_t memoryLimit) {
  standinSetMemoryLimit(memoryLimit);
  standinResetCounters();
  const std::u16string file = xpmtest::memoryFile("calls.xpm", "");
  Saved saved{filter().save(image, file), xpmtest::memoryFileBytes(file), xpmtest::stats().writes};
  standinSetMemoryLimit(0);
  return saved;
}

class KernelCallTest : public KernelTest {};

// The writes of a save whose text fills the output block: every one but the last a whole block.
int64_t blockWrites(size_t bytes) {
  return (static_cast<int64_t>(bytes) + kBlockBytes - 1) / kBlockBytes;
}

// One write per 64 KiB of text and one for the rest, however many rows (many short ones, a few
// longer than a block, none); through the line buffer the same file in many more writes.
TEST_F(KernelCallTest, SaveWritesOncePer64KiB) {
  std::vector<Subject> all = subjects();
  all.push_back({"many short rows", patterned(3, 20000, 8, 2)});
  all.push_back({"rows of 1.5 blocks", patterned(49152, 4, 8, 100)});
  for (const Subject& subject : all) {
    SCOPED_TRACE(subject.name);
    const Saved block = save(subject.image, 0);
    ASSERT_EQ(block.call.result, FLT_OK);
    EXPECT_EQ(block.writes, blockWrites(block.bytes.size()));

    const Saved line = save(subject.image, xpmtest::PAIR_BLOCK_MEMORY);
    ASSERT_EQ(line.call.result, FLT_OK);
    EXPECT_TRUE(block.bytes == line.bytes);
    if (subject.image.width > 100) {
      EXPECT_GT(line.writes, block.writes * 2);
    }
  }
}

// A disk file in the test's working folder, removed at the end.
class DiskFile {
 public:
  explicit DiskFile(std::string name) : name_(std::move(name)) {}
  ~DiskFile() { std::remove(name_.c_str()); }
  std::u16string fileName() const { return host::toFileName(name_); }
  std::string bytes() const { return xpmtest::diskFileBytes(name_); }

 private:
  std::string name_;
};

// Restores the buffering kernel when the test ends.
struct Unbuffered {
  explicit Unbuffered(bool on) { standinSetUnbuffered(on ? 1 : 0); }
  ~Unbuffered() { standinSetUnbuffered(0); }
};

TEST_F(KernelCallTest, DiskFilesThroughBothKernels) {
  // About 1.5 MB of text: many blocks.
  host::Image image = patterned(1000, 700, 8, 256);
  // The same last name, so that the array names agree.
  const std::u16string memory = xpmtest::memoryFile("kernel_calls_disk.xpm", "");
  ASSERT_EQ(filter().save(image, memory).result, FLT_OK);
  const std::string reference = xpmtest::memoryFileBytes(memory);
  const auto blocks = static_cast<int64_t>(reference.size()) / kBlockBytes;

  for (bool unbuffered : {false, true}) {
    SCOPED_TRACE(unbuffered ? "unbuffered kernel" : "buffering kernel");
    Unbuffered mode(unbuffered);
    DiskFile disk("kernel_calls_disk.xpm");

    standinResetCounters();
    ASSERT_EQ(filter().save(image, disk.fileName()).result, FLT_OK);
    StandinStats work = xpmtest::stats();
    EXPECT_TRUE(disk.bytes() == reference);
    EXPECT_EQ(work.writes, blockWrites(reference.size()));
    // Unbuffered: each kernelWrite one write(). Buffering: whole 64 KiB blocks and the rest.
    EXPECT_EQ(work.diskWrites, unbuffered ? work.writes : blocks + 1);

    standinResetCounters();
    // fltLoad alone, on the disk file itself.
    host::LoadOptions options;
    options.width = image.width;
    options.height = image.height;
    options.bitsPerPixel = image.bitsPerPixel;
    host::LoadResult loaded = filter().loadRows(disk.fileName(), options, image.rowBytes());
    work = xpmtest::stats();
    ASSERT_EQ(loaded.result, FLT_OK);
    EXPECT_EQ(loaded.image.pixels, image.pixels);
    // Its first block holds a whole row: no seek to learn the file's size.
    EXPECT_EQ(work.seeks, 0);
    if (unbuffered) {
      EXPECT_EQ(work.diskReads, work.reads);
    }
  }
}

// fltInfo and fltLoad read the file in blocks: reads follow its size, not its characters, also
// through a long comment or megabytes of blanks before the values string. fltInfo reads the
// signature and then the file from the start: where the signature does not end in the first
// block, those blocks are read twice. fltInfo holds no more than its read block.
TEST_F(KernelCallTest, InfoAndLoadReadInBlocks) {
  struct File {
    std::string name;
    std::string text;
    std::optional<host::Image> image;  // what loads from it; none: not loaded
    int32_t infoResult = FLT_OK;
    int64_t passes = 1;  // times fltInfo may read each block
  };
  std::vector<File> files;
  for (const Subject& subject : subjects()) {
    const std::u16string file = xpmtest::memoryFile("blocks.xpm", "");
    ASSERT_EQ(filter().save(subject.image, file).result, FLT_OK);
    files.push_back({subject.name, xpmtest::memoryFileBytes(file), subject.image});
  }
  files.push_back({"a long comment first",
                   "/* XPM */\n/*" + std::string(300'000, 'c') +
                       "*/\nstatic char *x[] = {\n\"1 1 1 1\",\n\". c #000\",\n\".\"\n};\n",
                   host::Image::create(1, 1, 8)});
  const std::string signature = "/* XPM */\n";
  const std::string blanks(8 << 20, ' ');
  files.push_back({"blanks, then the values", signature + blanks + "\"4 4 2 1\"", std::nullopt});
  files.push_back({"blanks to the end", signature + blanks, std::nullopt, FLT_ERR_FORMAT});
  files.push_back(
      {"blanks before the signature", blanks + signature + "\"4 4 2 1\"", std::nullopt, FLT_OK, 2});
  files.push_back({"blanks inside the signature", "/*" + blanks + "XPM */\"4 4 2 1\"", std::nullopt,
                   FLT_OK, 2});
  for (const File& f : files) {
    SCOPED_TRACE(f.name);
    const std::u16string file = xpmtest::memoryFile("blocks.xpm", f.text);
    const auto blocks = static_cast<int64_t>(f.text.size()) / kBlockBytes;

    FltImageInfo info{};
    standinResetCounters();
    ASSERT_EQ(filter().info(file, &info), f.infoResult);
    EXPECT_LE(xpmtest::stats().reads, f.passes * blocks + kReadsBesideBlocks);
    EXPECT_LE(xpmtest::stats().peakBytes, kInfoMemoryMax);
    if (!f.image) continue;

    host::LoadOptions options;
    options.width = f.image->width;
    options.height = f.image->height;
    options.bitsPerPixel = f.image->bitsPerPixel;
    options.copyRows = false;
    standinResetCounters();
    host::LoadResult loaded = filter().loadRows(file, options, f.image->rowBytes());
    ASSERT_EQ(loaded.result, f.image->height > 0 ? FLT_OK : 0);
    EXPECT_LE(xpmtest::stats().reads, blocks + kReadsBesideBlocks);
  }
}

}  // namespace

namespace {

// A palette icon of width x height pixels with colors one- or two-character codes (of the
// writer's alphabet), followed by tail.
std::string icon(int32_t width, int32_t height, int32_t colors, const std::string& tail = "};\n") {
  const std::string alphabet = ".#abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const bool pairs = colors > 64;
  auto code = [&](int32_t k) {
    return pairs ? std::string{alphabet[static_cast<size_t>(k / 64)],
                               alphabet[static_cast<size_t>(k % 64)]}
                 : std::string(1, alphabet[static_cast<size_t>(k)]);
  };
  std::string text = "/* XPM */\nstatic char *icon[] = {\n\"" + std::to_string(width) + " " +
                     std::to_string(height) + " " + std::to_string(colors) + " " +
                     (pairs ? "2" : "1") + "\",\n";
  for (int32_t k = 0; k < colors; ++k)
    text.append("\"")
        .append(code(k))
        .append(" c #")
        .append(k % 2 == 0 ? "ff0000" : "00ff00")
        .append("\",\n");
  for (int32_t y = 0; y < height; ++y) {
    text += "\"";
    for (int32_t x = 0; x < width; ++x)
      text += code((x + y) % colors);
    text += y + 1 < height ? "\",\n" : "\"\n";
  }
  return text + tail;
}

// Kernel calls of a host's load (fltInfo on its own handle, then fltLoad by name) of a memory file.
StandinStats loadCalls(const std::string& text) {
  const std::u16string file = xpmtest::memoryFile("icon.xpm", text);
  standinResetCounters();
  host::LoadResult loaded = filter().load(file);
  EXPECT_EQ(loaded.result, FLT_OK);
  return xpmtest::stats();
}

}  // namespace

// A small load is the protocol's calls and a few more, whatever the number of colour entries:
// the host's open, fltInfo's seek to the start, its read (into a block on the stack) and its seek
// back to the values string, then fltLoad's open and one read that holds the whole file (no read
// to find its end and no seek to learn its size: a row fits in what was read), and fltLoad's
// blocks: the read block and the tables, which hold the code index of one-character codes, and
// the index of two-character codes.
TEST_F(KernelCallTest, SmallLoadsMakeAFewCallsWhateverTheirColours) {
  for (int32_t colors : {1, 2, 16, 64, 65, 256}) {
    SCOPED_TRACE(colors);
    const StandinStats calls = loadCalls(icon(48, 48, colors));
    EXPECT_EQ(calls.opens, 2);
    EXPECT_EQ(calls.reads, 2);
    EXPECT_EQ(calls.seeks, 2);
    EXPECT_EQ(calls.allocations, colors <= 64 ? 2 : 3);
  }
}

// Once the last row is complete nothing after it can change the load: with 89 KB of NUL bytes
// after it, a load reads its first block and the end of the data, not the rest.
TEST_F(KernelCallTest, ReadsStopAfterTheLastRow) {
  const std::string text = icon(16, 16, 4, std::string(89 * 1024, '\0'));
  const std::u16string file = xpmtest::memoryFile("trailing.xpm", text);
  host::LoadOptions options;
  options.width = options.height = 16;
  options.bitsPerPixel = 8;
  standinResetCounters();
  host::LoadResult loaded = filter().loadRows(file, options, 16);
  ASSERT_EQ(loaded.result, FLT_OK);
  EXPECT_EQ(loaded.calls.size(), 16u);
  EXPECT_LE(xpmtest::stats().bytesRead, kBlockBytes);
}
