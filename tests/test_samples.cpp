// The samples as a host decodes them, pinned: a checksum of everything the host saw of each load
// (result, palette, every row call with its flags and bytes), so that a change in any decoded byte
// shows here. A change that is meant to alter a decoding updates its line with the reason.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tests/support/test_support.h"

namespace {

// FNV-1a, 64 bits.
uint64_t checksum(const std::string& text) {
  uint64_t hash = 0xcbf29ce484222325u;
  for (char c : text)
    hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
  return hash;
}

std::string sampleBytes(const std::string& name) {
  const char* directory = std::getenv("XPM_SAMPLES");
  return xpmtest::diskFileBytes(std::string(directory ? directory : "samples") + "/" + name);
}

class SamplesTest : public xpmtest::KernelTest {};

TEST_F(SamplesTest, DecodeToTheirChecksums) {
  struct Case {
    const char* file;
    int32_t width, height, bitsPerPixel;
    uint64_t checksum;
  };
  const Case cases[] = {
      {"icon.xpm", 16, 16, 8, 0x3ffd9f05e5beabe9},
      {"transparent.xpm", 16, 16, 8, 0xa295adba0c80bada},
      {"two_chars.xpm", 32, 8, 8, 0xba6943a5ed547ed3},
      {"gradient16.xpm", 16, 16, 16, 0xcb3ac17d9df2ce67},
      {"gradient24.xpm", 24, 24, 24, 0x89bee5d7a018da63},
      {"badge32.xpm", 12, 12, 32, 0x3f914b7238fe008f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string bytes = sampleBytes(c.file);
    ASSERT_FALSE(bytes.empty());
    host::LoadResult loaded = xpmtest::filter().load(xpmtest::memoryFile(c.file, bytes));
    ASSERT_EQ(loaded.result, FLT_OK);
    EXPECT_EQ(loaded.image.width, c.width);
    EXPECT_EQ(loaded.image.height, c.height);
    EXPECT_EQ(loaded.image.bitsPerPixel, c.bitsPerPixel);
    EXPECT_EQ(checksum(xpmtest::describe(loaded)), c.checksum)
        << std::hex << checksum(xpmtest::describe(loaded));
  }
}

}  // namespace
