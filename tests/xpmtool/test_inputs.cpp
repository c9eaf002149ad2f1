// The one table of inputs (tests/inputs/table.ini) through xpmtool and the picture interface:
// the same figures, the same warnings and the same words as the table gives, which Python's
// tests and the page's check against the same table.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/input_table.h"
#include "tests/support/test_support.h"
#include "xpmfilter/picture.h"

namespace {

namespace fs = std::filesystem;

struct PictureFree {
  void operator()(XpmPicture* picture) const { xpmPictureFree(picture); }
};
using PicturePtr = std::unique_ptr<XpmPicture, PictureFree>;

std::vector<xpmtest::InputCase> table() {
  return xpmtest::readInputTable(std::string(XPM_SOURCE_DIR) + "/tests/inputs/table.ini");
}

std::string sourcePath(const xpmtest::InputCase& input) {
  return std::string(XPM_SOURCE_DIR) + "/" + input.file;
}

// The case is read as XPM through every front end.
bool readsAsXpm(const xpmtest::InputCase& input) {
  return input.number("result") == FLT_OK;
}

// xpmtool reads it (XPM, or the PNG and gzip that it reads besides).
bool toolReads(const xpmtest::InputCase& input) {
  return readsAsXpm(input) || input.text("tool") == "reads";
}

// xpmtool's words for a refused case.
std::string toolWords(const xpmtest::InputCase& input) {
  std::string words = input.has("tool_words") ? input.text("tool_words") : input.text("words");
  if (input.has("hint")) words += " " + input.text("hint");
  return words;
}

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

// xpmtool with args, run in the top of the tree, so that file names are the table's.
ToolRun xpmtool(const std::string& args, const fs::path& scratch) {
  const fs::path out = scratch / "stdout.txt";
  const fs::path err = scratch / "stderr.txt";
  const std::string line = "cd '" + std::string(XPM_SOURCE_DIR) + "' && '" + XPMTOOL_PATH + "' " +
                           args + " >'" + out.string() + "' 2>'" + err.string() + "' </dev/null";
  ToolRun run;
  const int raw = std::system(line.c_str());
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  run.out = xpmtest::diskFileBytes(out.string());
  run.err = xpmtest::diskFileBytes(err.string());
  return run;
}

std::vector<uint8_t> pixelsOf(const XpmPicture& picture) {
  return std::vector<uint8_t>(picture.pixels,
                              picture.pixels + picture.stride * size_t(picture.height));
}

// The rows the host kit's own load delivers, in the picture's layout (red first).
std::vector<uint8_t> kitPixels(const std::string& path) {
  host::LoadResult loaded = xpmtest::filter().load(host::toFileName(path));
  EXPECT_EQ(loaded.result, FLT_OK) << path;
  std::vector<uint8_t> pixels = loaded.image.pixels;
  const int32_t step = loaded.image.bitsPerPixel / 8;
  if (step >= 3) {
    for (size_t i = 0; i + 2 < pixels.size(); i += size_t(step))
      std::swap(pixels[i], pixels[i + 2]);
  }
  return pixels;
}

std::vector<int> transparentEntries(const XpmColor* palette, int32_t count) {
  std::vector<int> entries;
  for (int32_t i = 0; i < count; ++i) {
    if (palette[i].alpha == XPM_ALPHA_TRANSPARENT) entries.push_back(i);
  }
  return entries;
}

// A PNG as a picture of the pixels a front end writes: RGB when every pixel is opaque, else RGBA.
PicturePtr pictureOfPng(const std::string& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, path.c_str()) == 0) return nullptr;
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> rgba(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr) == 0) return nullptr;
  bool opaque = true;
  for (size_t i = 3; i < rgba.size(); i += 4)
    opaque = opaque && rgba[i] == 255;
  PicturePtr picture(
      xpmPictureCreate(int32_t(image.width), int32_t(image.height), opaque ? 24 : 32));
  uint8_t* out = picture->pixels;
  for (size_t i = 0; i < rgba.size(); i += 4) {
    for (size_t k = 0; k < (opaque ? 3u : 4u); ++k)
      *out++ = rgba[i + k];
  }
  return picture;
}

std::string warningOf(const XpmPicture& picture) {
  std::string words(xpmPictureDirectColorWarning(&picture, nullptr, 0), '\0');
  xpmPictureDirectColorWarning(&picture, words.data(), words.size() + 1);
  return words;
}

class InputTableTest : public xpmtest::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    scratch_ = fs::temp_directory_path() / ("xpm-inputs-" + std::to_string(::getpid()));
    fs::create_directories(scratch_);
  }
  void TearDown() override {
    fs::remove_all(scratch_);
    KernelTest::TearDown();
  }
  fs::path scratch_;
};

// Every way into the picture interface gives the table's result and words; a file that is read
// gives its figures, None as alpha 0, the rows the host kit delivers, and the warning; no call
// leaves errno set, for none of these is a system error.
TEST_F(InputTableTest, PictureInterface) {
  for (const xpmtest::InputCase& input : table()) {
    SCOPED_TRACE(input.file);
    const std::string path = sourcePath(input);
    const std::string bytes = xpmtest::diskFileBytes(path);
    const int32_t result = input.number("result");

    XpmPictureFailure failure{};
    XpmPicture* loaded = nullptr;
    errno = EINVAL;
    EXPECT_EQ(xpmPictureLoadFile(path.c_str(), &loaded, &failure), result);
    EXPECT_EQ(errno, 0);
    PicturePtr fromFile(loaded);
    EXPECT_EQ(xpmPictureLoadMemory(bytes.data(), bytes.size(), &loaded, &failure), result);
    PicturePtr fromMemory(loaded);
    XpmPictureInfo info{};
    XpmPictureHeader header{};
    const int32_t infoResult = readsAsXpm(input) || input.has("info") ? FLT_OK : result;
    const int32_t headerResult = readsAsXpm(input) || input.has("header") ? FLT_OK : result;
    EXPECT_EQ(xpmPictureInfoFile(path.c_str(), &info, &failure), infoResult);
    EXPECT_EQ(xpmPictureInfoMemory(bytes.data(), bytes.size(), &info, &failure), infoResult);
    EXPECT_EQ(xpmPictureHeaderFile(path.c_str(), &header, &failure), headerResult);
    EXPECT_EQ(xpmPictureHeaderMemory(bytes.data(), bytes.size(), &header, &failure), headerResult);
    if (headerResult != FLT_OK) {
      EXPECT_EQ(failure.result, result);
      EXPECT_STREQ(failure.reason, input.text("words").c_str());
    }
    if (!readsAsXpm(input)) {
      ASSERT_FALSE(fromFile);
      EXPECT_EQ(xpmPictureLoadFile(path.c_str(), &loaded, &failure), result);
      EXPECT_EQ(failure.result, result);
      EXPECT_STREQ(failure.reason, input.text("words").c_str());
      if (input.has("info")) {
        EXPECT_EQ((std::vector<int>{info.width, info.height, info.depth}), input.numbers("info"));
      }
      if (input.has("warning")) {
        PicturePtr picture = pictureOfPng(path);
        ASSERT_TRUE(picture);
        EXPECT_EQ(warningOf(*picture), input.text("warning"));
      }
      continue;
    }
    ASSERT_TRUE(fromFile && fromMemory);
    const int depth = input.number("depth");
    for (const XpmPicture* picture : {fromFile.get(), fromMemory.get()}) {
      EXPECT_EQ(picture->width, input.number("width"));
      EXPECT_EQ(picture->height, input.number("height"));
      EXPECT_EQ(picture->depth, depth);
      EXPECT_EQ(picture->colorCount, depth == 8 ? input.number("palette") : 0);
      EXPECT_EQ(transparentEntries(picture->palette, picture->colorCount),
                input.numbers("transparent"));
    }
    EXPECT_EQ(pixelsOf(*fromFile), kitPixels(path));
    EXPECT_EQ(pixelsOf(*fromMemory), pixelsOf(*fromFile));
    EXPECT_EQ((std::vector<int>{info.width, info.height, info.depth}),
              (std::vector<int>{fromFile->width, fromFile->height, depth}));
    EXPECT_EQ((std::vector<int>{header.width, header.height, header.depth}),
              (std::vector<int>{fromFile->width, fromFile->height, depth}));
    ASSERT_EQ(header.colorCount, fromFile->colorCount);
    for (int32_t i = 0; i < header.colorCount; ++i) {
      const XpmColor& read = header.palette[i];
      const XpmColor& shown = fromFile->palette[i];
      EXPECT_EQ((std::vector<int>{read.red, read.green, read.blue, read.alpha}),
                (std::vector<int>{shown.red, shown.green, shown.blue, shown.alpha}))
          << "entry " << i;
    }
    // Where the front ends would write different pictures (a 16-bit one is RGB to Python, 5-6-5
    // to xpmtool by way of its PNG), the table gives no warning.
    if (input.has("warning")) {
      EXPECT_EQ(warningOf(*fromFile), input.text("warning"));
    }
  }
}

// xpmtool: info gives the table's figures or its words; convert and check refuse what it refuses
// in the same words; a picture written as XPM gets the table's warning.
TEST_F(InputTableTest, Xpmtool) {
  for (const xpmtest::InputCase& input : table()) {
    SCOPED_TRACE(input.file);
    const ToolRun info = xpmtool("info '" + input.file + "'", scratch_);
    if (!toolReads(input)) {
      const std::string line = "xpmtool: " + input.file + ": " + toolWords(input) + "\n";
      EXPECT_EQ(info.status, 1);
      EXPECT_EQ(info.err, line);
      EXPECT_EQ(info.out, "");
      const fs::path refused = scratch_ / "refused.xpm";
      const ToolRun convert =
          xpmtool("convert --to xpm '" + input.file + "' '" + refused.string() + "'", scratch_);
      EXPECT_EQ(convert.err, line);
      EXPECT_FALSE(fs::exists(refused));
      if (input.file.ends_with(".xpm")) {
        EXPECT_EQ(xpmtool("check '" + input.file + "'", scratch_).err, line);
      }
      continue;
    }
    EXPECT_EQ(info.status, 0) << info.err;
    const std::string colors = std::to_string(input.number("colors")) + " colours";
    if (input.has("depth")) {
      std::string line = input.file + ": " + input.text("width") + " x " + input.text("height") +
                         ", " + input.text("depth") + " bits per pixel, image size " +
                         std::to_string(input.number("width") * input.number("height") *
                                        input.number("depth") / 8) +
                         " bytes, " + colors;
      if (input.number("depth") == 8) line += " (palette of " + input.text("palette") + ")";
      EXPECT_EQ(info.out, line + "\n");
    } else {
      EXPECT_EQ(info.out.rfind(input.file + ": PNG, " + input.text("width") + " x " +
                                   input.text("height") + ", ",
                               0),
                0u)
          << info.out;
      EXPECT_NE(info.out.find(", " + colors + ", "), std::string::npos) << info.out;
    }
    // A picture written as XPM: a PNG directly, an XPM by way of its PNG.
    std::string source = input.file;
    if (input.has("depth")) {
      const std::string png = (scratch_ / "picture.png").string();
      ASSERT_EQ(xpmtool("convert -q '" + input.file + "' '" + png + "'", scratch_).status, 0);
      source = png;
    }
    const ToolRun written = xpmtool(
        "convert --to xpm '" + source + "' '" + (scratch_ / "out.xpm").string() + "'", scratch_);
    EXPECT_EQ(written.status, 0) << written.err;
    if (input.has("warning") && !input.file.ends_with(".gz")) {
      EXPECT_EQ(written.err, "xpmtool: " + source + ": warning: " + input.text("warning") +
                                 "; --colors 256 makes an 8-bit XPM that they open\n");
    }
  }
}

}  // namespace
