// The host kit's XPM file interface (host/xpm_file.h) and what it stands on, through the calls
// its front ends make: the stand-in kernel's files of the host's own, one version of an input
// (memory, or a private copy on disk) whatever happens to the file, None put into the text as
// the filter writes it, and colours counted in fixed memory. The figures and words of each kind
// of input are the table of inputs' (tests/xpmtool/test_inputs.cpp).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "host/colors.h"
#include "host/file_version.h"
#include "host/memory_sink.h"
#include "host/none_entries.h"
#include "host/xpm_file.h"
#include "tests/support/libxpm.h"
#include "tests/support/test_support.h"
#include "xpmfilter/kernel.h"

namespace {

namespace fs = std::filesystem;
using xpmtest::KernelTest;

class XpmFileTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    dir_ = fs::temp_directory_path() / ("xpm-file-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    KernelTest::TearDown();
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

// A host file's bytes through the kernel services, as the filter reads them: in blocks, with
// seeks from either end, counted as any file's; and once removed, no handle reaches the host.
struct Served {
  std::string bytes;
  int calls = 0;
  static int32_t read(void* context, int64_t offset, void* buffer, int32_t count) {
    auto* served = static_cast<Served*>(context);
    ++served->calls;
    if (offset >= int64_t(served->bytes.size())) return 0;
    const size_t given = std::min(size_t(count), served->bytes.size() - size_t(offset));
    std::memcpy(buffer, served->bytes.data() + offset, given);
    return int32_t(given);
  }
};

TEST_F(XpmFileTest, HostFilesServeAndTakeBytesThroughTheKernel) {
  Served served{"0123456789", 0};
  const std::u16string name = u"\x01test: a host file";
  const StandinHostFile file{&served, Served::read, nullptr, int64_t(served.bytes.size())};
  standinPutHostFile(name.c_str(), &file);
  int64_t handle = kernelOpen(name.c_str(), KERNEL_MODE_READ, KERNEL_PERMISSION);
  ASSERT_NE(handle, KERNEL_INVALID_HANDLE);
  EXPECT_EQ(kernelOpen(name.c_str(), KERNEL_MODE_WRITE_CREATE, KERNEL_PERMISSION),
            KERNEL_INVALID_HANDLE)
      << "a file the host only serves is written";
  char block[4];
  EXPECT_EQ(kernelRead(handle, block, 4), 4);
  EXPECT_EQ(std::string(block, 4), "0123");
  EXPECT_EQ(kernelSeek(handle, -3, KERNEL_SEEK_END), 7);
  EXPECT_EQ(kernelRead(handle, block, 4), 3);
  EXPECT_EQ(std::string(block, 3), "789");
  EXPECT_EQ(kernelRead(handle, block, 4), 0);
  EXPECT_EQ(xpmtest::stats().bytesRead, 7);
  standinRemoveHostFile(name.c_str());
  const int calls = served.calls;
  EXPECT_EQ(kernelSeek(handle, 0, KERNEL_SEEK_SET), -1);
  EXPECT_EQ(kernelRead(handle, block, 4), -1);
  EXPECT_EQ(served.calls, calls) << "the host was called after the file went";
  EXPECT_EQ(kernelClose(handle), 0);

  // Written: the bytes go to the host in order; a seek only tells where the file stands.
  host::MemorySink taken;
  const StandinHostFile sink{
      &taken, nullptr,
      [](void* context, const void* data, int32_t count) {
        auto* out = static_cast<host::MemorySink*>(context);
        return out->write(static_cast<const uint8_t*>(data), size_t(count)) ? count : -1;
      },
      0};
  standinPutHostFile(name.c_str(), &sink);
  handle = kernelOpen(name.c_str(), KERNEL_MODE_WRITE_CREATE, KERNEL_PERMISSION);
  ASSERT_NE(handle, KERNEL_INVALID_HANDLE);
  EXPECT_EQ(kernelWrite(handle, "abc", 3), 3);
  EXPECT_EQ(kernelSeek(handle, 0, KERNEL_SEEK_END), 3);
  EXPECT_EQ(kernelSeek(handle, 0, KERNEL_SEEK_SET), -1);
  EXPECT_EQ(kernelWrite(handle, "de", 2), 2);
  EXPECT_EQ(kernelClose(handle), 0);
  standinRemoveHostFile(name.c_str());
  EXPECT_EQ(std::string(taken.bytes.begin(), taken.bytes.end()), "abcde");
}

// A large regular file becomes a private copy on disk, a small one a memory file: either way the
// reader reads the version taken, whatever the file holds once it has been taken, and the copy
// goes with the version.
TEST_F(XpmFileTest, OneVersionOfAFileWhateverHappensToIt) {
  std::mt19937 random(3);
  std::vector<std::string> rows(2400, std::string(2000, 'a'));
  for (std::string& row : rows) {
    for (char& c : row)
      c = random() % 2 == 0 ? 'a' : 'b';
  }
  const std::string large = xpmtest::xpmText("2000 2400 2 1", {"a c red", "b c None"}, rows);
  ASSERT_GT(large.size(), host::MEMORY_VERSION_MAX);
  const std::string small = xpmtest::xpmText("2 1 1 1", {"a c blue"}, {"aa"});
  for (const std::string* text : {&large, &small}) {
    SCOPED_TRACE(text->size());
    std::ofstream(path("in.xpm"), std::ios::binary) << *text;
    host::FileVersion version;
    host::FileFailure failure;
    ASSERT_TRUE(host::FileVersion::ofPath(path("in.xpm"), {}, &version, &failure)) << failure.words;
    EXPECT_EQ(version.onDisk(), text == &large);
    EXPECT_EQ(version.size(), text->size());
    // The file is cut to nothing, then replaced: the version read stays whole.
    std::ofstream(path("in.xpm"), std::ios::binary | std::ios::trunc) << "";
    std::ofstream(path("next.xpm"), std::ios::binary) << small;
    fs::rename(path("next.xpm"), path("in.xpm"));
    const host::XpmReader reader(xpmtest::filter(), version);
    host::FileFacts facts;
    ASSERT_TRUE(reader.facts(&facts, &failure)) << failure.words;
    std::vector<host::Rgba> palette;
    int32_t rowsRead = 0;
    auto start = [&](const std::vector<host::Rgba>& given, std::string*) {
      palette = given;
      return true;
    };
    auto onRow = [&](const uint8_t*, int32_t, std::string*) { return ++rowsRead > 0; };
    ASSERT_TRUE(reader.rows(facts, start, onRow, &failure)) << failure.words;
    EXPECT_EQ(rowsRead, text == &large ? 2400 : 1);
    if (text == &large) {
      ASSERT_EQ(palette.size(), 2u);
      EXPECT_EQ(palette[1].alpha, host::ALPHA_TRANSPARENT);
    }
  }
  // Beyond the input limit, in the limit's words, before anything is copied.
  host::FileVersion version;
  host::FileFailure failure;
  const host::Limits tight{1000, "--max-pixels"};
  std::ofstream(path("in.xpm"), std::ios::binary) << large;
  EXPECT_FALSE(host::FileVersion::ofPath(path("in.xpm"), tight, &version, &failure));
  EXPECT_EQ(failure.words, "larger than the input limit of 1064576 bytes (--max-pixels raises it)");
  EXPECT_FALSE(host::FileVersion::ofPath(path("absent.xpm"), {}, &version, &failure));
  EXPECT_EQ(failure.systemError, ENOENT);
  EXPECT_EQ(failure.words, "No such file or directory");
}

// A sink that fails from a given byte on, with the system's error.
class FailingSink : public host::ByteSink {
 public:
  FailingSink(size_t room, int error) : room_(room), failure_(error) {}
  bool write(const uint8_t* data, size_t size) override {
    if (size > room_) {
      error_ = failure_;
      return false;
    }
    room_ -= size;
    bytes.insert(bytes.end(), data, data + size);
    return true;
  }
  int error() const override { return error_; }
  std::vector<uint8_t> bytes;

 private:
  size_t room_;
  int failure_;
  int error_ = 0;
};

host::XpmImage paletteImage(int32_t width, int32_t height, int32_t colors) {
  host::XpmImage image{width, height, 8, {}};
  for (int32_t i = 0; i < colors; ++i) {
    image.palette.push_back(host::Rgba{uint8_t(i), uint8_t(3 * i), uint8_t(255 - i),
                                       i % 5 == 2 ? host::ALPHA_TRANSPARENT : host::ALPHA_OPAQUE});
  }
  return image;
}

// None is put into the text as the filter writes it: libXpm reads None at every transparent
// entry, the rows are the filter's, and the text is the same in one piece or in any pieces; a
// sink that fails gives its system error, and a row source's reason is the failure's.
TEST_F(XpmFileTest, NoneGoesIntoTheTextAsItIsWritten) {
  const host::XpmImage image = paletteImage(300, 200, 70);
  auto rows = [&](int32_t index, uint8_t* row, std::string*) {
    for (int32_t x = 0; x < image.width; ++x)
      row[x] = uint8_t((x + index) % 70);
    return true;
  };
  host::MemorySink text;
  host::FileFailure failure;
  ASSERT_TRUE(host::writeXpm(xpmtest::filter(), image, "dir/marked.xpm", rows, text, &failure))
      << failure.words;
  const std::string written(text.bytes.begin(), text.bytes.end());
  EXPECT_NE(written.find("static char *marked[]"), std::string::npos);
  std::ofstream(path("marked.xpm"), std::ios::binary) << written;
  libxpm::Reading reading = libxpm::read(path("marked.xpm"));
  ASSERT_TRUE(reading.ok);
  for (int32_t x = 0; x < 70; ++x)
    EXPECT_EQ(reading.colors[size_t(x)] == "None", x % 5 == 2) << x;

  // The marker in front of a sink, fed the text in pieces of every size the filter might use.
  std::vector<bool> transparent;
  for (const host::Rgba& entry : image.palette)
    transparent.push_back(entry.alpha == host::ALPHA_TRANSPARENT);
  std::string plain = written;
  for (size_t at = 0; (at = plain.find(" c None\"", at)) != std::string::npos; ++at)
    plain.replace(at, 8, " c #000000000000\"");
  for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, plain.size()}) {
    SCOPED_TRACE(piece);
    host::MemorySink out;
    host::NoneMarker marker(out, transparent);
    for (size_t at = 0; at < plain.size(); at += piece) {
      ASSERT_TRUE(marker.write(reinterpret_cast<const uint8_t*>(plain.data()) + at,
                               std::min(piece, plain.size() - at)));
    }
    ASSERT_TRUE(marker.finish());
    EXPECT_EQ(std::string(out.bytes.begin(), out.bytes.end()), written);
  }
  host::MemorySink refused;
  host::NoneMarker other(refused, transparent);
  const std::string otherLayout = "/* XPM */\n/* colors */\n\"a c red\",\n";
  EXPECT_FALSE(
      other.write(reinterpret_cast<const uint8_t*>(otherLayout.data()), otherLayout.size()));
  EXPECT_TRUE(other.otherLayout());

  FailingSink full(1000, ENOSPC);
  EXPECT_FALSE(host::writeXpm(xpmtest::filter(), image, "full.xpm", rows, full, &failure));
  EXPECT_EQ(failure.words, "No space left on device");
  EXPECT_EQ(failure.systemError, ENOSPC);
  auto brokenRows = [](int32_t index, uint8_t*, std::string* why) {
    *why = "row " + std::to_string(index) + " is gone";
    return index < 3;
  };
  EXPECT_FALSE(host::writeXpm(xpmtest::filter(), image, "rows.xpm", brokenRows, text, &failure));
  EXPECT_EQ(failure.words, "row 3 is gone");
}

// Colours counted in fixed memory: exact at every depth up to the tables' size; at 32 bits,
// colours that are not opaque beyond the set's room make the count a bound, in words that say so.
TEST_F(XpmFileTest, ColoursAreCountedInFixedMemory) {
  const int32_t width = 1 << 12;
  std::vector<uint8_t> row(size_t(width) * 4);
  host::ColorCounter rgb(width, 24);
  host::ColorCounter rgba(width, 32);
  for (int32_t y = 0; y < 64; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      const uint32_t value = uint32_t(y) * uint32_t(width) + uint32_t(x);
      uint8_t* pixel = row.data() + 4 * size_t(x);
      pixel[0] = uint8_t(value);
      pixel[1] = uint8_t(value >> 8);
      pixel[2] = uint8_t(value >> 16);
      pixel[3] = value % 2 == 0 ? host::ALPHA_OPAQUE : uint8_t(1 + value % 200);
    }
    rgba.addRow(row.data());
    std::vector<uint8_t> packed;
    for (size_t i = 0; i < row.size(); i += 4)
      packed.insert(packed.end(), row.begin() + long(i), row.begin() + long(i) + 3);
    rgb.addRow(packed.data());
  }
  EXPECT_EQ(rgb.count().colors, 64u * 4096u);
  EXPECT_TRUE(rgb.count().exact);
  const host::ColorCount bound = rgba.count();
  EXPECT_FALSE(bound.exact);
  EXPECT_EQ(bound.colors, 32u * 4096u + host::ColorCounter::OTHER_ALPHA_COLORS_MAX);
  EXPECT_EQ(host::colorsInWords(bound), "more than 196608 colours");
  EXPECT_EQ(host::colorsInWords({1, true}), "1 colour");

  // Palette entries of one colour are one colour.
  host::ColorCounter palette(3, 8, {{1, 2, 3, 255}, {1, 2, 3, 255}, {9, 9, 9, 255}});
  const uint8_t indices[] = {0, 1, 1};
  palette.addRow(indices);
  EXPECT_EQ(palette.count().colors, 1u);
}

}  // namespace
