// The picture interface of libxpmhost (xpmfilter/picture.h), called as an application calls it:
// every depth survives a save and a load, None becomes alpha 0 and back, and every failure gives
// its result and reason with nothing left held in the kernel. What it makes of each file of the
// table of inputs, beside xpmtool, is tests/xpmtool/test_inputs.cpp.
#include "xpmfilter/picture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

extern "C" int pictureRoundTripInC(void);

namespace {

using xpmtest::KernelTest;

struct PictureFree {
  void operator()(XpmPicture* picture) const { xpmPictureFree(picture); }
};
using PicturePtr = std::unique_ptr<XpmPicture, PictureFree>;

std::string samplePath(const std::string& name) {
  const char* directory = std::getenv("XPM_SAMPLES");
  return std::string(directory != nullptr ? directory : "samples") + "/" + name;
}

std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

PicturePtr loadText(const std::string& text, int32_t* result, XpmPictureFailure* failure) {
  XpmPicture* picture = nullptr;
  *result = xpmPictureLoadMemory(text.data(), text.size(), &picture, failure);
  return PicturePtr(picture);
}

std::string saveText(const XpmPicture* picture, XpmPictureFailure* failure, int32_t* result) {
  uint8_t* data = nullptr;
  size_t size = 0;
  *result = xpmPictureSaveMemory(picture, "picture.xpm", &data, &size, failure);
  std::string text(reinterpret_cast<const char*>(data), size);
  xpmMemoryFree(data);
  return text;
}

std::vector<uint8_t> pixelsOf(const XpmPicture& picture) {
  return std::vector<uint8_t>(picture.pixels,
                              picture.pixels + picture.stride * size_t(picture.height));
}

class PictureTest : public KernelTest {};

// Alpha 0 exactly where the entry's colour comes from the value None, spelled so, in the
// entry's last pair that sets a colour (a pair keyed 's' sets none).
TEST_F(PictureTest, AlphaZeroExactlyAtNone) {
  const std::string text = xpmtest::xpmText(
      "6 1 6 1",
      {"a c None", "b c none", "c c #B2C0DC", "d m None c #ffffff", "e m None", "f s None c red"},
      {"abcdef"});
  int32_t result = 0;
  XpmPictureFailure failure{};
  PicturePtr picture = loadText(text, &result, &failure);
  ASSERT_EQ(result, FLT_OK) << failure.reason;
  const uint8_t expected[] = {0, 255, 255, 255, 0, 255};
  EXPECT_EQ(picture->palette[4].red, 178);
  ASSERT_EQ(picture->colorCount, 6);
  for (int32_t i = 0; i < 6; ++i)
    EXPECT_EQ(picture->palette[i].alpha, expected[i]) << "entry " << i;
  EXPECT_EQ(picture->palette[0].red, 178);
  EXPECT_EQ(picture->palette[0].green, 192);
  EXPECT_EQ(picture->palette[0].blue, 220);
}

// A picture of every depth with distinct pixels survives a save and a load byte for byte.
TEST_F(PictureTest, EveryDepthSurvivesSaveAndLoad) {
  for (int32_t depth : {8, 16, 24, 32}) {
    SCOPED_TRACE(depth);
    PicturePtr picture(xpmPictureCreate(7, 5, depth));
    ASSERT_TRUE(picture);
    for (size_t i = 0; i < picture->stride * 5; ++i)
      picture->pixels[i] = static_cast<uint8_t>(depth == 8 ? i % 70 : i * 37 + 11);
    if (depth == 8) {
      picture->colorCount = 70;
      for (int32_t k = 0; k < 70; ++k)
        picture->palette[k] =
            XpmColor{uint8_t(k), uint8_t(3 * k), uint8_t(255 - k),
                     k == 3 || k == 40 ? XPM_ALPHA_TRANSPARENT : XPM_ALPHA_OPAQUE};
    }
    XpmPictureFailure failure{};
    int32_t result = 0;
    std::string text = saveText(picture.get(), &failure, &result);
    ASSERT_EQ(result, FLT_OK) << failure.reason;
    EXPECT_NE(text.find("static char *picture[]"), std::string::npos);
    PicturePtr back = loadText(text, &result, &failure);
    ASSERT_EQ(result, FLT_OK) << failure.reason;
    EXPECT_EQ(back->depth, depth);
    EXPECT_EQ(pixelsOf(*back), pixelsOf(*picture));
    if (depth != 8) continue;
    EXPECT_NE(text.find(" c None\""), std::string::npos);
    ASSERT_EQ(back->colorCount, 70);
    for (int32_t k = 0; k < 70; ++k) {
      EXPECT_EQ(back->palette[k].alpha, picture->palette[k].alpha) << k;
      if (picture->palette[k].alpha == XPM_ALPHA_OPAQUE) {
        EXPECT_EQ(std::memcmp(&back->palette[k], &picture->palette[k], 3), 0) << k;
      }
    }
  }
}

TEST_F(PictureTest, SavesAndLoadsFiles) {
  const std::string path = ::testing::TempDir() + "picture_test_saved.xpm";
  PicturePtr picture(xpmPictureCreate(3, 2, 24));
  ASSERT_TRUE(picture);
  for (size_t i = 0; i < picture->stride * 2; ++i)
    picture->pixels[i] = static_cast<uint8_t>(i * 13);
  XpmPictureFailure failure{};
  ASSERT_EQ(xpmPictureSaveFile(picture.get(), path.c_str(), &failure), FLT_OK) << failure.reason;
  EXPECT_NE(fileBytes(path).find("static char *picture_test_saved[]"), std::string::npos);
  XpmPicture* loaded = nullptr;
  ASSERT_EQ(xpmPictureLoadFile(path.c_str(), &loaded, &failure), FLT_OK) << failure.reason;
  PicturePtr owned(loaded);
  EXPECT_EQ(pixelsOf(*loaded), pixelsOf(*picture));
  std::remove(path.c_str());
}

// Every file of the table of inputs gives its result and words (tests/xpmtool/test_inputs.cpp);
// here, what no file gives: a missing file (the system's words, and errno), and no path or data.
TEST_F(PictureTest, MissingFileAndArguments) {
  XpmPictureFailure failure{};
  XpmPicture* picture = nullptr;
  EXPECT_EQ(xpmPictureLoadFile("/nonexistent/icon.xpm", &picture, &failure), FLT_ERR_OPEN);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_STREQ(failure.reason, "No such file or directory");
  EXPECT_EQ(picture, nullptr);
  XpmPictureHeader header{};
  EXPECT_EQ(xpmPictureHeaderFile("/nonexistent/icon.xpm", &header, &failure), FLT_ERR_OPEN);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(xpmPictureLoadMemory(nullptr, 1, &picture, nullptr), FLT_ERR_PARAM);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(xpmPictureLoadFile(nullptr, &picture, nullptr), FLT_ERR_PARAM);
  EXPECT_EQ(xpmPictureHeaderMemory(nullptr, 1, &header, nullptr), FLT_ERR_PARAM);
}

TEST_F(PictureTest, RefusedPicturesGiveResultAndReason) {
  PicturePtr palette(xpmPictureCreate(2, 2, 8));
  ASSERT_TRUE(palette);
  struct Case {
    const char* what;
    void (*spoil)(XpmPicture*);
    int32_t result;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"depth", [](XpmPicture* p) { p->depth = 12; }, FLT_ERR_DEPTH, "the depth 12 is not 8"},
      {"no colours", [](XpmPicture* p) { p->colorCount = 0; }, FLT_ERR_PARAM,
       "a palette of 0 entries"},
      {"too many colours", [](XpmPicture* p) { p->colorCount = 257; }, FLT_ERR_PARAM,
       "a palette of 257 entries"},
      {"short stride", [](XpmPicture* p) { p->stride = 1; }, FLT_ERR_PARAM, "stride"},
      {"no width", [](XpmPicture* p) { p->width = 0; }, FLT_ERR_PARAM, "no pixels (0 x 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    XpmPicture spoiled = *palette;
    c.spoil(&spoiled);
    XpmPictureFailure failure{};
    int32_t result = 0;
    saveText(&spoiled, &failure, &result);
    EXPECT_EQ(result, c.result);
    EXPECT_NE(std::string(failure.reason).find(c.reason), std::string::npos) << failure.reason;
  }
  XpmPictureFailure failure{};
  EXPECT_EQ(xpmPictureSaveFile(palette.get(), "/nonexistent/out.xpm", &failure), FLT_ERR_OPEN);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_STREQ(failure.reason, "No such file or directory");
  EXPECT_EQ(xpmPictureCreate(0, 1, 8), nullptr);
  EXPECT_EQ(xpmPictureCreate(1, 1, 12), nullptr);
}

// Whichever kernel allocation fails, the call ends with a result and every block released.
TEST_F(PictureTest, FailedAllocationsReleaseEverything) {
  const std::string text = fileBytes(samplePath("transparent.xpm"));
  int32_t result = 0;
  XpmPictureFailure failure{};
  PicturePtr picture = loadText(text, &result, &failure);
  ASSERT_EQ(result, FLT_OK);
  for (int64_t n = 1; n <= 8; ++n) {
    SCOPED_TRACE(n);
    standinResetFaults();
    standinFailAllocation(n, 1);
    PicturePtr loaded = loadText(text, &result, &failure);
    EXPECT_TRUE(result == FLT_OK || result == FLT_ERR_NOMEM) << result;
    if (n == 1) {
      EXPECT_EQ(result, FLT_ERR_NOMEM);
    }
    if (result != FLT_OK) {
      EXPECT_STREQ(failure.reason, "out of memory");
    }
    saveText(picture.get(), &failure, &result);
    EXPECT_TRUE(result == FLT_OK || result < 0) << result;
    standinResetFaults();
    xpmtest::expectNothingHeld("after failing allocation " + std::to_string(n));
  }
}

// Many threads load and save through the one loaded filter, each with its own pictures.
TEST_F(PictureTest, ThreadsLoadAndSaveAtOnce) {
  const std::string text = fileBytes(samplePath("two_chars.xpm"));
  int32_t result = 0;
  XpmPictureFailure failure{};
  PicturePtr reference = loadText(text, &result, &failure);
  ASSERT_EQ(result, FLT_OK);
  const std::string saved = saveText(reference.get(), &failure, &result);
  constexpr int THREADS = 8;
  std::vector<int> mismatches(THREADS, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        int32_t code = 0;
        XpmPictureFailure own{};
        PicturePtr picture = loadText(text, &code, &own);
        if (code != FLT_OK || pixelsOf(*picture) != pixelsOf(*reference) ||
            saveText(picture.get(), &own, &code) != saved) {
          ++mismatches[size_t(t)];
        }
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  for (int t = 0; t < THREADS; ++t)
    EXPECT_EQ(mismatches[size_t(t)], 0) << "thread " << t;
}

// The header is C11: a C program saves and loads a picture through it.
TEST_F(PictureTest, HeaderServesC) {
  EXPECT_EQ(pictureRoundTripInC(), 1);
}

}  // namespace
