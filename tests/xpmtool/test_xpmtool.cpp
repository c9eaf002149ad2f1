// xpmtool end to end: the real executable on the samples and on generated images. XPM files are
// made and read back through the filter as a host does; PNG files are made by libpng and the
// tool's reading of them is checked against libpng's own simplified reader.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/libxpm.h"
#include "tests/support/scratch_mount.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

std::string readFile(const fs::path& path) {
  return xpmtest::diskFileBytes(path.string());
}

std::string quoted(const std::string& arg) {
  std::string out = "'";
  for (char c : arg)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// One pixel as the tests compare them: red, green, blue, alpha.
using Color = std::array<uint8_t, 4>;

struct Pixels {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<Color> colors;
};

uint8_t widen5(uint32_t v) {
  return static_cast<uint8_t>((v << 3) | (v >> 2));
}
uint8_t widen6(uint32_t v) {
  return static_cast<uint8_t>((v << 2) | (v >> 4));
}

// The colours of a host bitmap by the host's row layout.
Pixels colorsOf(const host::Image& image) {
  Pixels pixels{image.width, image.height, {}};
  for (int32_t y = 0; y < image.height; ++y) {
    const uint8_t* p = image.row(y);
    for (int32_t x = 0; x < image.width; ++x) {
      Color color{0, 0, 0, 255};
      switch (image.bitsPerPixel) {
        case 8: {
          const uint8_t* entry = image.palette.data() + size_t{p[0]} * 4;
          color = {entry[2], entry[1], entry[0], 255};
          p += 1;
          break;
        }
        case 16: {
          uint32_t v = uint32_t{p[0]} | uint32_t{p[1]} << 8;
          color = {widen5(v >> 11), widen6((v >> 5) & 63), widen5(v & 31), 255};
          p += 2;
          break;
        }
        case 24:
          color = {p[2], p[1], p[0], 255};
          p += 3;
          break;
        default:
          color = {p[2], p[1], p[0], p[3]};
          p += 4;
          break;
      }
      pixels.colors.push_back(color);
    }
  }
  return pixels;
}

// libpng's own reading of a PNG, as 8-bit RGBA.
Pixels libpngRead(const fs::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Pixels pixels;
  if (png_image_begin_read_from_file(&image, path.c_str()) == 0) {
    ADD_FAILURE() << path << ": " << image.message;
    return pixels;
  }
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> bytes(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, bytes.data(), 0, nullptr) == 0) {
    ADD_FAILURE() << path << ": " << image.message;
    return pixels;
  }
  pixels.width = static_cast<int32_t>(image.width);
  pixels.height = static_cast<int32_t>(image.height);
  for (size_t i = 0; i + 3 < bytes.size(); i += 4) {
    pixels.colors.push_back({bytes[i], bytes[i + 1], bytes[i + 2], bytes[i + 3]});
  }
  return pixels;
}

// The colour type, depth and sBIT of a PNG file.
struct PngKind {
  int colorType = -1;
  int bitDepth = 0;
  bool has565 = false;
};

PngKind pngKindOf(const fs::path& path) {
  PngKind kind;
  std::string bytes = readFile(path);
  if (bytes.size() < 33 || bytes.compare(1, 3, "PNG") != 0) return kind;
  kind.bitDepth = static_cast<uint8_t>(bytes[24]);
  kind.colorType = static_cast<uint8_t>(bytes[25]);
  size_t sbit = bytes.find("sBIT");
  kind.has565 = sbit != std::string::npos && bytes.compare(sbit + 4, 3, "\x05\x06\x05") == 0;
  return kind;
}

// A PNG written by libpng from raw row bytes in the file's own layout.
struct PngFormat {
  const char* name;
  int colorType;
  int bitDepth;
  bool interlaced = false;
  bool transparency = false;  // tRNS: palette alphas, or the colour of the first pixel
};

size_t channelsOf(int colorType) {
  switch (colorType) {
    case PNG_COLOR_TYPE_GRAY:
    case PNG_COLOR_TYPE_PALETTE:
      return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      return 2;
    case PNG_COLOR_TYPE_RGB:
      return 3;
    default:
      return 4;
  }
}

struct PngData {
  png_uint_32 width;
  png_uint_32 height;
  const PngFormat* format;
  std::vector<png_color> palette;
  std::vector<png_byte> alphas;
  png_color_16 transparent{};
  std::vector<png_bytep> rows;
};

bool writePngRaw(std::FILE* file, PngData* data) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, data->width, data->height, data->format->bitDepth,
               data->format->colorType,
               data->format->interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!data->palette.empty()) {
    png_set_PLTE(png, info, data->palette.data(), static_cast<int>(data->palette.size()));
  }
  if (data->format->transparency) {
    png_set_tRNS(png, info, data->alphas.empty() ? nullptr : data->alphas.data(),
                 static_cast<int>(data->alphas.size()), &data->transparent);
  }
  png_write_info(png, info);
  png_write_image(png, data->rows.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

// Writes a PNG of random samples and returns them, rows in image order.
std::vector<png_byte> writeRandomPng(const fs::path& path, const PngFormat& format,
                                     png_uint_32 width, png_uint_32 height, std::mt19937& random) {
  size_t rowBytes = (width * channelsOf(format.colorType) * size_t(format.bitDepth) + 7) / 8;
  std::vector<png_byte> bytes(rowBytes * height);
  for (png_byte& b : bytes)
    b = static_cast<png_byte>(random());
  PngData data{width, height, &format, {}, {}, {}, {}};
  if (format.colorType == PNG_COLOR_TYPE_PALETTE) {
    data.palette.resize(size_t{1} << format.bitDepth);
    for (png_color& entry : data.palette) {
      entry = {static_cast<png_byte>(random()), static_cast<png_byte>(random()),
               static_cast<png_byte>(random())};
    }
    if (format.transparency) {
      data.alphas.resize(data.palette.size() / 2 + 1);
      for (png_byte& a : data.alphas)
        a = static_cast<png_byte>(random());
    }
  } else if (format.transparency) {
    // The first pixel's value is the transparent one, so that at least one pixel is.
    auto sample = [&](size_t i) {
      if (format.bitDepth == 16)
        return static_cast<png_uint_16>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
      if (format.bitDepth == 8) return static_cast<png_uint_16>(bytes[i]);
      return static_cast<png_uint_16>(bytes[0] >> (8 - format.bitDepth));
    };
    data.transparent.gray = sample(0);
    data.transparent.red = sample(0);
    data.transparent.green = sample(1);
    data.transparent.blue = sample(2);
  }
  for (png_uint_32 y = 0; y < height; ++y)
    data.rows.push_back(bytes.data() + y * rowBytes);
  std::FILE* file = std::fopen(path.c_str(), "wb");
  bool written = file != nullptr && writePngRaw(file, &data);
  if (file != nullptr) std::fclose(file);
  EXPECT_TRUE(written) << path;
  return bytes;
}

// The colours of 16-bit samples scaled to 8 bits with rounding. (libpng's simplified reader takes
// 16-bit data as linear light and re-encodes it, which is no reading of the stored values.)
Pixels scaledSixteenBit(const PngFormat& format, const std::vector<png_byte>& bytes, int32_t width,
                        int32_t height) {
  Pixels pixels{width, height, {}};
  size_t channels = channelsOf(format.colorType);
  auto sample = [&](size_t pixel, size_t channel) {
    size_t at = 2 * (pixel * channels + channel);
    uint32_t value = uint32_t{bytes[at]} << 8 | bytes[at + 1];
    return static_cast<uint8_t>((value * 255 + 32895) >> 16);
  };
  for (size_t i = 0; i < size_t(width) * size_t(height); ++i) {
    bool gray = channels <= 2;
    uint8_t red = sample(i, 0);
    Color color{red, gray ? red : sample(i, 1), gray ? red : sample(i, 2), 255};
    if (channels == 2 || channels == 4) color[3] = sample(i, channels - 1);
    pixels.colors.push_back(color);
  }
  return pixels;
}

class XpmtoolTest : public xpmtest::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    static int counter = 0;
    dir_ = fs::temp_directory_path() /
           ("xpmtool-test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    KernelTest::TearDown();
  }

  fs::path path(const std::string& name) const { return dir_ / name; }

  ToolRun run(const std::vector<std::string>& args, const std::string& environment = "") const {
    std::string command = environment + " " + quoted(XPMTOOL_PATH);
    for (const std::string& arg : args)
      command.append(" ").append(quoted(arg));
    return captured(command, "");
  }

  // A shell line run in dir, in which $T is xpmtool.
  ToolRun shell(const fs::path& dir, const std::string& line) const {
    return captured(
        "cd " + quoted(dir.string()) + " && T=" + quoted(XPMTOOL_PATH) + " && (" + line + ")",
        "shell-");
  }

  // The same line run by a shell of the user nobody, who may not reach the build tree (it may lie
  // under /root): $T is a copy of xpmtool laid out as in the build tree, its kernel library and
  // the filter beside it. Only root may run it.
  ToolRun shellAsNobody(const fs::path& dir, const std::string& line) {
    fs::path copy = path("as-nobody");
    const fs::path tool = copy / fs::path(XPMTOOL_PATH).filename();
    const fs::path filter = copy / fs::path(REAL_FILTER_PATH).filename();
    if (!fs::exists(copy)) {
      fs::create_directories(copy);
      fs::copy_file(XPMTOOL_PATH, tool);
      fs::copy_file(KERNEL_LIBRARY_PATH, copy / fs::path(KERNEL_LIBRARY_PATH).filename());
      fs::copy_file(REAL_FILTER_PATH, filter);
    }
    const std::string shellLine =
        "T=" + quoted(tool.string() + " --filter " + filter.string()) + " && (" + line + ")";
    return captured("cd " + quoted(dir.string()) +
                        " && setpriv --reuid=65534 --regid=65534 --clear-groups sh -c " +
                        quoted(shellLine),
                    "shell-");
  }

  // A command run by the shell with no input; its status, and its two outputs through files
  // named with prefix in the test directory, which are removed again.
  ToolRun captured(const std::string& command, const std::string& prefix) const {
    fs::path out = dir_ / (prefix + "stdout.txt");
    fs::path err = dir_ / (prefix + "stderr.txt");
    std::string line =
        command + " >" + quoted(out.string()) + " 2>" + quoted(err.string()) + " </dev/null";
    ToolRun result;
    int raw = std::system(line.c_str());
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    result.out = readFile(out);
    result.err = readFile(err);
    fs::remove(out);
    fs::remove(err);
    return result;
  }

  // The files of the test directory.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  host::LoadResult loadXpm(const fs::path& file) const {
    return xpmtest::filter().load(host::toFileName(file.string()));
  }

  // Converts in to the XPM file out with xpmtool (options before the files) and loads out as a
  // host does; nothing, with the failure recorded, when the run or the load fails.
  std::optional<host::Image> loadConverted(const fs::path& in, const fs::path& out,
                                           const std::vector<std::string>& options = {}) const {
    std::vector<std::string> args = {"convert"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {in.string(), out.string()});
    ToolRun converted = run(args);
    EXPECT_EQ(converted.status, 0) << converted.err;
    if (converted.status != 0) return std::nullopt;
    host::LoadResult loaded = loadXpm(out);
    EXPECT_EQ(loaded.result, FLT_OK) << out;
    if (loaded.result != FLT_OK) return std::nullopt;
    return loaded.image;
  }

  void saveXpm(const host::Image& image, const fs::path& file) const {
    ASSERT_EQ(xpmtest::filter().save(image, host::toFileName(file.string())).result, FLT_OK);
  }

  fs::path dir_;
};

host::Image randomImage(int32_t bitsPerPixel, int32_t width, int32_t height, std::mt19937& random) {
  host::Image image = host::Image::create(width, height, bitsPerPixel);
  for (uint8_t& byte : image.pixels)
    byte = static_cast<uint8_t>(random());
  if (bitsPerPixel == 8) {
    image.colorCount = 200;
    for (int32_t i = 0; i < image.colorCount; ++i) {
      image.setColor(i, static_cast<uint8_t>(random()), static_cast<uint8_t>(random()),
                     static_cast<uint8_t>(random()));
    }
    image.setColor(7, 1, 2, 3);  // two entries of one colour keep their places
    image.setColor(9, 1, 2, 3);
    for (uint8_t& index : image.pixels)
      index = static_cast<uint8_t>(index % image.colorCount);
  }
  return image;
}

void expectSameImage(const host::Image& actual, const host::Image& expected) {
  ASSERT_EQ(actual.width, expected.width);
  ASSERT_EQ(actual.height, expected.height);
  ASSERT_EQ(actual.bitsPerPixel, expected.bitsPerPixel);
  EXPECT_TRUE(actual.pixels == expected.pixels);
  if (expected.bitsPerPixel == 8) {
    ASSERT_EQ(actual.colorCount, expected.colorCount);
    size_t bytes = static_cast<size_t>(expected.colorCount) * host::PALETTE_ENTRY_BYTES;
    EXPECT_TRUE(std::equal(actual.palette.begin(), actual.palette.begin() + long(bytes),
                           expected.palette.begin()));
  }
}

// Every depth: XPM to PNG to XPM by the default rules gives the same bitmap, and the PNG is of
// the kind the depth calls for, with the same colours as libpng reads them.
TEST_F(XpmtoolTest, RoundTripThroughPngKeepsEveryDepth) {
  struct Case {
    int32_t bitsPerPixel;
    int pngColorType;
    bool declares565;
  };
  const Case cases[] = {{8, PNG_COLOR_TYPE_PALETTE, false},
                        {16, PNG_COLOR_TYPE_RGB, true},
                        {24, PNG_COLOR_TYPE_RGB, false},
                        {32, PNG_COLOR_TYPE_RGB_ALPHA, false}};
  std::mt19937 random(6);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bitsPerPixel);
    host::Image image = randomImage(c.bitsPerPixel, 37, 23, random);
    fs::path xpm = path("in.xpm"), png = path("mid.png"), back = path("back.xpm");
    saveXpm(image, xpm);
    ToolRun toPng = run({"convert", xpm.string(), png.string()});
    ASSERT_EQ(toPng.status, 0) << toPng.err;
    PngKind kind = pngKindOf(png);
    EXPECT_EQ(kind.colorType, c.pngColorType);
    EXPECT_EQ(kind.has565, c.declares565);
    Pixels expected = colorsOf(image);
    Pixels read = libpngRead(png);
    EXPECT_EQ(read.width, expected.width);
    EXPECT_TRUE(read.colors == expected.colors);

    std::optional<host::Image> loaded = loadConverted(png, back);
    ASSERT_TRUE(loaded);
    expectSameImage(*loaded, image);
    // The array name is the output's, not the temporary's.
    EXPECT_NE(readFile(back).find("static char *back[]"), std::string::npos);
  }
}

// --depth on the way back: every depth through a PNG and back gives the same bitmap even where
// the default rule would choose another depth (few colours), and re-encoding XPM to XPM keeps it.
TEST_F(XpmtoolTest, ForcedDepthAndReencodingKeepPixels) {
  std::mt19937 random(7);
  for (int32_t bits : {8, 16, 24, 32}) {
    SCOPED_TRACE(bits);
    host::Image image = randomImage(bits, 5, 4, random);
    if (bits != 8) {
      // Two distinct pixels only, so that by default the PNG would come back as a palette.
      size_t bytes = size_t(bits / 8);
      for (size_t i = 0; i < image.pixels.size(); ++i) {
        image.pixels[i] = (i / bytes) % 3 == 0 ? 0xFF : 0x00;
      }
    }
    fs::path xpm = path("in.xpm"), png = path("mid.png"), back = path("back.xpm");
    fs::path again = path("again.xpm");
    saveXpm(image, xpm);
    ASSERT_EQ(run({"convert", xpm.string(), png.string()}).status, 0);
    std::optional<host::Image> loaded = loadConverted(png, back, {"--depth", std::to_string(bits)});
    ASSERT_TRUE(loaded);
    if (bits == 8) {
      expectSameImage(*loaded, image);
    } else {
      EXPECT_EQ(loaded->bitsPerPixel, bits);
      EXPECT_TRUE(loaded->pixels == image.pixels);
    }
    std::optional<host::Image> reencoded = loadConverted(xpm, again);
    ASSERT_TRUE(reencoded);
    expectSameImage(*reencoded, image);
  }
}

// Changing the depth: 24 to 8 works with an exact count and fails with too many colours; 24 to 16
// rounds each component to 5-6-5; 32 to 24 drops alpha with a warning.
TEST_F(XpmtoolTest, ChangingTheDepth) {
  host::Image few = host::Image::create(3, 1, 24);
  const uint8_t fewBytes[] = {0, 0, 255, 0, 255, 0, 255, 0, 0};  // red, green, blue (as B, G, R)
  std::copy(std::begin(fewBytes), std::end(fewBytes), few.pixels.begin());
  saveXpm(few, path("few.xpm"));
  std::optional<host::Image> eight =
      loadConverted(path("few.xpm"), path("few8.xpm"), {"--depth", "8"});
  ASSERT_TRUE(eight);
  EXPECT_EQ(eight->bitsPerPixel, 8);
  EXPECT_EQ(eight->colorCount, 3);
  EXPECT_TRUE(colorsOf(*eight).colors == colorsOf(few).colors);

  host::Image many = host::Image::create(40, 40, 24);
  for (size_t i = 0; i < 1600; ++i) {
    many.pixels[3 * i] = static_cast<uint8_t>(i);
    many.pixels[3 * i + 1] = static_cast<uint8_t>(i >> 8);
  }
  saveXpm(many, path("many.xpm"));
  ToolRun tooMany = run({"convert", "--depth", "8", path("many.xpm"), path("many8.xpm")});
  EXPECT_EQ(tooMany.status, 1);
  EXPECT_NE(tooMany.err.find("1600 colours; an 8-bit image holds at most 256"), std::string::npos)
      << tooMany.err;
  EXPECT_FALSE(fs::exists(path("many8.xpm")));

  host::Image gray = host::Image::create(1, 1, 24);
  gray.pixels = {200, 100, 8};  // blue 200, green 100, red 8
  saveXpm(gray, path("gray.xpm"));
  std::optional<host::Image> sixteen =
      loadConverted(path("gray.xpm"), path("gray16.xpm"), {"--depth", "16"});
  ASSERT_TRUE(sixteen);
  ASSERT_EQ(sixteen->bitsPerPixel, 16);
  // red 8 -> 1 of 31, green 100 -> 25 of 63, blue 200 -> 24 of 31
  uint32_t value = uint32_t{sixteen->pixels[0]} | uint32_t{sixteen->pixels[1]} << 8;
  EXPECT_EQ(value, (1u << 11) | (25u << 5) | 24u);

  host::Image seeThrough = host::Image::create(1, 1, 32);
  seeThrough.pixels = {1, 2, 3, 4};
  saveXpm(seeThrough, path("alpha.xpm"));
  ToolRun dropped = run({"convert", "--depth", "24", path("alpha.xpm"), path("alpha.png")});
  EXPECT_EQ(dropped.status, 0);
  EXPECT_NE(dropped.err.find("drops the transparency"), std::string::npos) << dropped.err;
  EXPECT_EQ(pngKindOf(path("alpha.png")).colorType, PNG_COLOR_TYPE_RGB);
}

// PNG decoding against libpng's own reading (16-bit samples: against the samples, rounded to 8
// bits), over colour types, depths, tRNS and interlacing:
// forced to 32 bits the XPM holds exactly libpng's RGBA; by default it takes the depth the rules
// give and the same colours.
TEST_F(XpmtoolTest, PngDecodingMatchesLibpng) {
  const PngFormat formats[] = {
      {"gray1", PNG_COLOR_TYPE_GRAY, 1},
      {"gray2", PNG_COLOR_TYPE_GRAY, 2},
      {"gray4", PNG_COLOR_TYPE_GRAY, 4, true},
      {"gray8", PNG_COLOR_TYPE_GRAY, 8},
      {"gray8trns", PNG_COLOR_TYPE_GRAY, 8, false, true},
      {"gray16", PNG_COLOR_TYPE_GRAY, 16},
      {"grayalpha8", PNG_COLOR_TYPE_GRAY_ALPHA, 8},
      {"grayalpha16", PNG_COLOR_TYPE_GRAY_ALPHA, 16},
      {"palette1", PNG_COLOR_TYPE_PALETTE, 1},
      {"palette4", PNG_COLOR_TYPE_PALETTE, 4, true},
      {"palette8", PNG_COLOR_TYPE_PALETTE, 8},
      {"palette8trns", PNG_COLOR_TYPE_PALETTE, 8, false, true},
      {"rgb8", PNG_COLOR_TYPE_RGB, 8},
      {"rgb8interlaced", PNG_COLOR_TYPE_RGB, 8, true},
      {"rgb8trns", PNG_COLOR_TYPE_RGB, 8, false, true},
      {"rgb16", PNG_COLOR_TYPE_RGB, 16},
      {"rgba8", PNG_COLOR_TYPE_RGB_ALPHA, 8},
      {"rgba16", PNG_COLOR_TYPE_RGB_ALPHA, 16, true},
  };
  std::mt19937 random(9);
  for (const PngFormat& format : formats) {
    SCOPED_TRACE(format.name);
    fs::path png = path(std::string(format.name) + ".png");
    std::vector<png_byte> samples = writeRandomPng(png, format, 23, 17, random);
    Pixels expected =
        format.bitDepth == 16 ? scaledSixteenBit(format, samples, 23, 17) : libpngRead(png);

    std::optional<host::Image> forced = loadConverted(png, path("forced.xpm"), {"--depth", "32"});
    ASSERT_TRUE(forced);
    Pixels actual = colorsOf(*forced);
    EXPECT_EQ(actual.width, expected.width);
    EXPECT_EQ(actual.height, expected.height);
    EXPECT_TRUE(actual.colors == expected.colors);

    fs::path plain = path("plain.xpm");
    std::optional<host::Image> loaded = loadConverted(png, plain);
    ASSERT_TRUE(loaded);
    // Partly transparent pixels need 32 bits; fully transparent ones share one None entry of
    // a palette image while the colours fit one, and come back as the filter's None colour.
    bool partial = std::any_of(expected.colors.begin(), expected.colors.end(),
                               [](const Color& c) { return c[3] != 255 && c[3] != 0; });
    bool transparent = std::any_of(expected.colors.begin(), expected.colors.end(),
                                   [](const Color& c) { return c[3] == 0; });
    bool alpha = partial || transparent;
    bool palette = format.colorType == PNG_COLOR_TYPE_PALETTE;
    bool fewColors = palette || format.bitDepth < 8 || format.colorType == 0;
    int32_t depth = partial ? 32 : fewColors ? 8 : transparent ? 32 : 24;
    EXPECT_EQ(loaded->bitsPerPixel, depth);
    Pixels shown = expected;
    if (depth == 8) {
      for (Color& c : shown.colors)
        if (c[3] == 0) c = {178, 192, 220, 255};
    }
    EXPECT_TRUE(colorsOf(*loaded).colors == shown.colors);
    // A None line exactly when a palette output has transparent pixels.
    EXPECT_EQ(readFile(plain).find(" c None\"") != std::string::npos, depth == 8 && transparent);
    if (palette && !alpha) {
      EXPECT_EQ(loaded->colorCount, 1 << format.bitDepth);  // the whole palette, in order
    }
  }
}

// The samples: info on each, and XPM to PNG to XPM in a batch and back give the same bitmaps.
TEST_F(XpmtoolTest, SamplesConvertInABatchAndBack) {
  std::vector<std::string> samples;
  for (const auto& entry : fs::directory_iterator(XPM_SAMPLES_DIR)) {
    if (entry.path().extension() == ".xpm") samples.push_back(entry.path().string());
  }
  std::sort(samples.begin(), samples.end());
  ASSERT_GE(samples.size(), 3u);

  std::vector<std::string> info = {"info"};
  info.insert(info.end(), samples.begin(), samples.end());
  ToolRun listed = run(info);
  EXPECT_EQ(listed.status, 0) << listed.out;
  EXPECT_NE(listed.out.find("icon.xpm: 16 x 16, 8 bits per pixel, image size 256 bytes, 9 colours"),
            std::string::npos)
      << listed.out;
  EXPECT_NE(listed.out.find("24 bits per pixel"), std::string::npos);

  std::vector<std::string> toPng = {"convert", "-o", path("png").string()};
  toPng.insert(toPng.end(), samples.begin(), samples.end());
  ToolRun pngs = run(toPng);
  ASSERT_EQ(pngs.status, 0) << pngs.err;
  EXPECT_NE(pngs.out.find("converted " + std::to_string(samples.size()) + " of " +
                          std::to_string(samples.size()) + " files"),
            std::string::npos)
      << pngs.out;
  // Only the warnings about colours X11 readers show otherwise; no progress line when stderr is
  // not a terminal.
  std::istringstream errLines(pngs.err);
  for (std::string line; std::getline(errLines, line);)
    EXPECT_NE(line.find(": warning: the filter shows "), std::string::npos) << line;

  std::vector<std::string> toXpm = {"convert", "-o", path("xpm").string(), "--to", "xpm"};
  for (const std::string& sample : samples) {
    toXpm.push_back(path("png").string() + "/" + fs::path(sample).stem().string() + ".png");
  }
  ASSERT_EQ(run(toXpm).status, 0);
  for (const std::string& sample : samples) {
    SCOPED_TRACE(sample);
    host::LoadResult original = loadXpm(sample);
    host::LoadResult back = loadXpm(path("xpm") / (fs::path(sample).stem().string() + ".xpm"));
    ASSERT_EQ(original.result, FLT_OK);
    ASSERT_EQ(back.result, FLT_OK);
    expectSameImage(back.image, original.image);
  }
}

// A failing conversion leaves no file behind, and an existing output as it was.
TEST_F(XpmtoolTest, FailedConversionLeavesNoOutput) {
  std::mt19937 random(10);
  saveXpm(randomImage(8, 6, 6, random), path("good.xpm"));
  std::string good = readFile(path("good.xpm"));
  {
    std::ofstream(path("cut.xpm"), std::ios::binary) << good.substr(0, good.size() - 20);
    std::ofstream(path("old.png"), std::ios::binary) << "old contents";
    std::ofstream(path("old.xpm"), std::ios::binary) << "old contents";
    std::ofstream(path("fake.png"), std::ios::binary) << "not a png at all";
  }
  struct Case {
    std::vector<std::string> args;
    std::string words;
  };
  const Case cases[] = {
      {{"convert", path("cut.xpm"), path("old.png")}, "the data ends before the image is complete"},
      {{"convert", path("cut.xpm"), path("old.xpm")}, "the data ends before the image is complete"},
      {{"convert", path("fake.png"), path("old.xpm")}, "not an XPM or PNG file"},
      {{"convert", path("good.xpm"), path("missing-dir/out.png")}, "No such file or directory"},
      {{"convert", path("good.xpm"), path("missing-dir/out.xpm")}, "No such file or directory"},
  };
  std::vector<std::string> before = files();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[2]);
    ToolRun failed = run(c.args);
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.err.find(c.words), std::string::npos) << failed.err;
    EXPECT_EQ(files(), before);
    EXPECT_EQ(readFile(path("old.png")), "old contents");
    EXPECT_EQ(readFile(path("old.xpm")), "old contents");
  }

  // A batch goes on past a failed file, names it, and reports the count.
  ToolRun batch =
      run({"convert", "-o", path("out"), path("good.xpm"), path("cut.xpm"), path("fake.png")});
  EXPECT_EQ(batch.status, 1);
  EXPECT_NE(batch.out.find("converted 1 of 3 files"), std::string::npos) << batch.out;
  EXPECT_NE(batch.err.find("cut.xpm: the data ends"), std::string::npos) << batch.err;
  EXPECT_TRUE(fs::exists(path("out/good.png")));
  EXPECT_EQ(std::distance(fs::directory_iterator(path("out")), fs::directory_iterator()), 1);
}

// Every result code of the filter in words, for a load and for a save; a save that breaks off
// after writing part of its file leaves nothing behind and an existing output as it was.
TEST_F(XpmtoolTest, FilterResultsInWords) {
  struct Case {
    int32_t result;
    std::string loadWords;
    std::string saveWords;
  };
  const Case cases[] = {
      {FLT_ERR_NOMEM, "out of memory", "out of memory"},
      {FLT_ERR_FORMAT, "the load failed unexpectedly inside the filter",
       "the filter could not take a row of the image"},
      {FLT_ERR_PARAM, "the values string is missing, unterminated or longer than 80 characters",
       "the filter refused the image"},
      {FLT_ERR_OPEN, "cannot open the file", "cannot open or write the file"},
      {FLT_ERR_DEPTH,
       "unsupported bit depth (the values string gives no colours, or pixel codes that are not 1 "
       "to 7 characters long)",
       "unsupported bit depth"},
      {0, "the image has no rows", "the filter failed with result 0"},
      {-99, "the filter failed with result -99", "the filter failed with result -99"},
  };
  std::mt19937 random(12);
  saveXpm(randomImage(8, 3, 3, random), path("good.xpm"));
  ASSERT_EQ(run({"convert", path("good.xpm"), path("good.png")}).status, 0);
  std::ofstream(path("old.xpm"), std::ios::binary) << "old contents";
  std::vector<std::string> before = files();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    std::string code = std::to_string(c.result);
    ToolRun info = run({"--filter", FAILING_FILTER_PATH, "info", path("good.xpm")},
                       "XPMTOOL_TEST_LOAD_RESULT=" + code);
    EXPECT_EQ(info.status, 1);
    EXPECT_EQ(info.err, "xpmtool: " + path("good.xpm").string() + ": " + c.loadWords + "\n");
    EXPECT_EQ(info.out, "");

    ToolRun save =
        run({"--filter", FAILING_FILTER_PATH, "convert", path("good.png"), path("old.xpm")},
            "XPMTOOL_TEST_SAVE_RESULT=" + code);
    EXPECT_EQ(save.status, 1);
    EXPECT_EQ(save.err, "xpmtool: " + path("old.xpm").string() + ": " + c.saveWords + "\n");
    EXPECT_EQ(readFile(path("old.xpm")), "old contents");
    EXPECT_EQ(files(), before);
  }
}

// info: a line per file on standard output, every failure on standard error with the file's
// name, and status 1. (Each file's words are the table of inputs', tests/xpmtool/test_inputs.cpp.)
TEST_F(XpmtoolTest, InfoNamesEveryFailure) {
  std::mt19937 random(11);
  saveXpm(randomImage(8, 4, 3, random), path("good.xpm"));
  const std::string refused[] = {"text.xpm", "cut_rows.xpm", "undefined_code.xpm", "nine_chars.xpm",
                                 "no_pixels.xpm"};
  std::vector<std::string> args = {"info", path("good.xpm")};
  for (const std::string& name : refused) {
    args.push_back(std::string(XPM_SOURCE_DIR) + "/tests/inputs/" + name);
  }
  args.push_back(path("absent.xpm"));
  ToolRun info = run(args);
  EXPECT_EQ(info.status, 1);
  EXPECT_EQ(info.out.rfind(
                path("good.xpm").string() + ": 4 x 3, 8 bits per pixel, image size 12 bytes, ", 0),
            0u)
      << info.out;
  EXPECT_EQ(std::count(info.out.begin(), info.out.end(), '\n'), 1);
  // Failures go to standard error, each with the prefix and the file's name, in order.
  std::istringstream lines(info.err);
  std::string line;
  for (size_t i = 2; i < args.size(); ++i) {
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line.rfind("xpmtool: " + args[i] + ": ", 0), 0u) << line;
  }
  EXPECT_EQ(line, "xpmtool: " + path("absent.xpm").string() + ": No such file or directory");
  EXPECT_FALSE(std::getline(lines, line)) << line;
}

// Usage errors: status 2 and the usage line; --help and --version succeed.
TEST_F(XpmtoolTest, UsageErrorsGiveStatusTwo) {
  const std::vector<std::string> cases[] = {
      {},
      {"frobnicate"},
      {"info"},
      {"convert", "a.xpm"},
      {"convert", "a.xpm", "b.png", "c.png"},
      {"convert", "a.xpm", "b.gif"},
      {"convert", "--depth", "12", "a.xpm", "b.png"},
      {"convert", "--depth"},
      {"convert", "-j", "2", "a.xpm", "b.png"},
      {"convert", "-o", path("out"), "-"},
      {"convert", "-o", path("out"), "-j", "0", "a.xpm"},
      {"info", "--opaque", "--json", "a.xpm"},
      {"info", "--opaque", "a.xpm"},
      {"convert", "-o", path("out"), "--to", "gif", "a.xpm"},
      {"convert", "-o", path("out")},
      {"info", "--depth", "8", "a.xpm"},
      {"info", "--bogus", "a.xpm"},
  };
  for (const auto& args : cases) {
    ToolRun usage = run(args);
    EXPECT_EQ(usage.status, 2) << ::testing::PrintToString(args);
    EXPECT_NE(usage.err.find("usage: xpmtool"), std::string::npos) << usage.err;
  }
  ToolRun help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("usage: xpmtool"), std::string::npos);
  ToolRun version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("xpmtool ", 0), 0u);
  EXPECT_NE(version.out.find("\nLicence: GPL-3.0-or-later"), std::string::npos) << version.out;
  // The filter it loaded, by its real path.
  EXPECT_NE(version.out.find("\nfilter /"), std::string::npos) << version.out;
  EXPECT_NE(version.out.find("xpmfilter.so"), std::string::npos) << version.out;

  ToolRun noFilter = run({"--filter", path("nothing.so"), "info", "a.xpm"});
  EXPECT_EQ(noFilter.status, 1);
  EXPECT_NE(noFilter.err.find("cannot load the filter"), std::string::npos) << noFilter.err;
}

constexpr char NONE_XPM[] =
    "/* XPM */\n"
    "static char *none[] = {\n"
    "\"4 2 3 1\",\n"
    "\". c None\",\n"
    "\"# c #b2c0dc\",\n"  // the filter's None colour, genuinely: stays opaque
    "\"a c red\",\n"
    "\"..##\",\n"
    "\"aa.#\"\n"
    "};\n";

constexpr char NAMES_XPM[] =
    "/* XPM */\n"
    "static char *names[] = {\n"
    "\"5 1 5 1\",\n"
    "\"a c brown4\",\n"
    "\"b c dark slate grey\",\n"
    "\"c c none\",\n"
    "\"d c #12345\",\n"
    "\"e c white\",\n"
    "\"abcde\"\n"
    "};\n";

// Files of the kinds real users have, each a row: the files it needs (by default the None image),
// the command (a shell line in which $T is xpmtool and the working directory the test's), the
// status and the words expected on standard error, and a check of what it wrote.
struct RealFileCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files = {{"none.xpm", NONE_XPM}};
  std::string command;
  int status = 0;
  std::string err = "";  // "" means standard error stays empty
  std::function<void(const fs::path& dir)> check = nullptr;
};

// libpng's pixels of a PNG as "r,g,b,a" texts, for short tables.
std::vector<std::string> pngColors(const fs::path& png) {
  std::vector<std::string> out;
  for (const Color& c : libpngRead(png).colors) {
    out.push_back(std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]) +
                  "," + std::to_string(c[3]));
  }
  return out;
}

const std::vector<std::string> NONE_PNG_COLORS = {
    "178,192,220,0", "178,192,220,0", "178,192,220,255", "178,192,220,255",
    "255,0,0,255",   "255,0,0,255",   "178,192,220,0",   "178,192,220,255"};

// What libXpm, another reader, makes of the XPM written from the None image.
void expectNoneXpm(const fs::path& xpm) {
  libxpm::Reading reading = libxpm::read(xpm.string());
  ASSERT_TRUE(reading.ok) << xpm;
  const std::vector<std::string> expected = {"None",          "None",          "#b200c000dc00",
                                             "#b200c000dc00", "#ff0000000000", "#ff0000000000",
                                             "None",          "#b200c000dc00"};
  EXPECT_EQ(reading.colors, expected);
}

TEST_F(XpmtoolTest, RealFileClasses) {
  const std::string png = std::string(1, '\x89') + "PNG";
  const RealFileCase cases[] = {
      {.name = "None becomes transparent, and only None",
       .command = "$T convert none.xpm none.png",
       .check =
           [](const fs::path& dir) { EXPECT_EQ(pngColors(dir / "none.png"), NONE_PNG_COLORS); }},
      {.name = "None to PNG and back keeps transparency, and libXpm reads the None entry",
       .command = "$T convert none.xpm a.png && $T convert a.png b.xpm && $T convert b.xpm c.png",
       .check =
           [](const fs::path& dir) {
             expectNoneXpm(dir / "b.xpm");
             EXPECT_EQ(pngColors(dir / "c.png"), NONE_PNG_COLORS);
             EXPECT_EQ(readFile(dir / "a.png"), readFile(dir / "c.png"));
           }},
      {.name = "--opaque keeps the filter's colour",
       .command = "$T convert --opaque none.xpm none.png",
       .check =
           [](const fs::path& dir) {
             for (const std::string& color : pngColors(dir / "none.png"))
               EXPECT_EQ(color.substr(color.rfind(',')), ",255");
           }},
      {.name = "an RGBA PNG's transparent pixels share one None entry",
       .command = "$T convert --depth 32 none.xpm rgba.xpm && $T convert rgba.xpm rgba.png && "
                  "$T convert rgba.png back.xpm",
       .check =
           [](const fs::path& dir) {
             expectNoneXpm(dir / "back.xpm");
             std::string text = readFile(dir / "back.xpm");
             EXPECT_NE(text.find(" 2   3            1\""), std::string::npos) << text;  // 3 colours
           }},
      {.name = "names outside the table: a one-line warning on convert",
       .files = {{"names.xpm", NAMES_XPM}},
       .command = "$T convert names.xpm names.png",
       .err = "xpmtool: names.xpm: warning: the filter shows 4 colour entries otherwise than X11 "
              "readers do (xpmtool check tells which)\n"},
      {.name = "--quiet silences the warning",
       .files = {{"names.xpm", NAMES_XPM}},
       .command = "$T convert --quiet names.xpm names.png"},
      {.name = "check gives each changed entry with its line",
       .files = {{"names.xpm", NAMES_XPM}, {"none.xpm", NONE_XPM}},
       .command = "$T check names.xpm none.xpm >report.txt",
       .status = 1,
       .check =
           [](const fs::path& dir) {
             EXPECT_EQ(
                 readFile(dir / "report.txt"),
                 "names.xpm:4: 'a': 'brown4' is not in the filter's colour table: red; X11 "
                 "readers show 139, 35, 35\n"
                 "names.xpm:5: 'b': 'dark slate grey' is cut to its first word 'dark', which is "
                 "not in the filter's colour table: red; X11 readers show 47, 79, 79\n"
                 "names.xpm:6: 'c': 'none' is not None to the filter, which tells letter case "
                 "apart: red; X11 readers show it transparent\n"
                 "names.xpm:7: 'd': '#12345' is no hexadecimal colour the filter reads: grey "
                 "(128, 128, 128); X11 readers cannot read it either\n"
                 "names.xpm: 4 of 5 colour entries change their colour in this filter\n"
                 "none.xpm:4: '.': None becomes transparent (other hosts of the filter see the "
                 "opaque colour 178, 192, 220)\n"
                 "none.xpm: 3 colour entries, no colour changes\n");
           }},
      {.name = "check: nothing changes, status 0", .command = "$T check none.xpm >/dev/null"},
      {.name = "check --opaque counts None",
       .command = "$T check --opaque none.xpm >/dev/null",
       .status = 1},
      {.name = "a PNG with a wrong ending is read as PNG",
       .command = "$T convert none.xpm real.png && mv real.png disguised.xpm && "
                  "$T convert disguised.xpm back.xpm",
       .check = [](const fs::path& dir) { expectNoneXpm(dir / "back.xpm"); }},
      {.name = "pipes in and out",
       .command = "cat none.xpm | $T convert --to png - - | $T convert --to xpm - - >piped.xpm && "
                  "cat none.xpm | $T info /dev/stdin >info.txt",
       .check =
           [](const fs::path& dir) {
             expectNoneXpm(dir / "piped.xpm");
             EXPECT_EQ(
                 readFile(dir / "info.txt"),
                 "/dev/stdin: 4 x 2, 8 bits per pixel, image size 8 bytes, 2 colours (palette "
                 "of 3)\n");
           }},
      {.name = "a file too large for the limit is named through the filter, and leaves nothing",
       .command = "$T convert --depth 32 none.xpm big.xpm && (ulimit -f 1; $T convert big.xpm "
                  "big2.xpm)",
       .status = 1,
       .err = "xpmtool: big2.xpm: File too large\n",
       .check =
           [](const fs::path& dir) {
             EXPECT_FALSE(fs::exists(dir / "big2.xpm"));
             for (const auto& entry : fs::directory_iterator(dir))
               EXPECT_EQ(entry.path().extension(), ".xpm") << entry.path();
           }},
      {.name = "a file-size limit fails the one file, and the batch goes on",
       .command = "$T convert --depth 32 none.xpm big.xpm && (ulimit -f 1; $T convert --to xpm "
                  "-o out big.xpm none.xpm >summary.txt)",
       .status = 1,
       .err = "xpmtool: out/big.xpm: File too large\n",
       .check =
           [](const fs::path& dir) {
             EXPECT_EQ(readFile(dir / "summary.txt"),
                       "converted 1 of 2 files into out, 1 failed\n");
             expectNoneXpm(dir / "out/none.xpm");
             EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), fs::directory_iterator()),
                       1);
           }},
      {.name = "a symbolic link is written through, to a file yet to be made",
       .command = "mkdir real && ln -s real/target.png link.png && $T convert none.xpm link.png",
       .check =
           [](const fs::path& dir) {
             EXPECT_TRUE(fs::is_symlink(dir / "link.png"));
             EXPECT_EQ(pngColors(dir / "real/target.png"), NONE_PNG_COLORS);
             EXPECT_EQ(
                 std::distance(fs::directory_iterator(dir / "real"), fs::directory_iterator()), 1);
           }},
      {.name = "a symbolic link is written through, to a file it replaces",
       .files = {{"none.xpm", NONE_XPM}, {"real/target.png", "old"}},
       .command = "ln -s real/target.png link.png && $T convert none.xpm link.png",
       .check =
           [](const fs::path& dir) {
             EXPECT_TRUE(fs::is_symlink(dir / "link.png"));
             EXPECT_EQ(pngColors(dir / "real/target.png"), NONE_PNG_COLORS);
           }},
      {.name = "a replaced file keeps its mode",
       .files = {{"none.xpm", NONE_XPM}, {"kept.png", "old"}},
       .command = "chmod 600 kept.png && $T convert none.xpm kept.png",
       .check =
           [](const fs::path& dir) {
             EXPECT_EQ(fs::status(dir / "kept.png").permissions() & fs::perms::all,
                       fs::perms::owner_read | fs::perms::owner_write);
             EXPECT_EQ(pngColors(dir / "kept.png"), NONE_PNG_COLORS);
           }},
      {.name = "--no-clobber leaves an existing output",
       .files = {{"none.xpm", NONE_XPM}, {"out/none.png", "old"}},
       .command = "$T convert -n none.xpm out/none.png && $T convert -n -o out none.xpm >/dev/null",
       .check = [](const fs::path& dir) { EXPECT_EQ(readFile(dir / "out/none.png"), "old"); }},
      {.name = "a batch never overwrites its own inputs",
       .files = {{"in/a.xpm", NONE_XPM}, {"in/b.png", "not really a png"}},
       .command = "$T convert -o in --to xpm in/a.xpm in/b.png >/dev/null",
       .status = 1,
       .err =
           "xpmtool: in/a.xpm: its output in/a.xpm is an input of this batch (in/a.xpm); it is not "
           "overwritten\nxpmtool: in/b.png: not an XPM or PNG file\n",
       .check = [](const fs::path& dir) { EXPECT_EQ(readFile(dir / "in/a.xpm"), NONE_XPM); }},
      {.name = "a batch's output name goes to its first input of the name, whichever is larger",
       .files = {{"a/x.xpm", NONE_XPM},
                 {"b/x.xpm",
                  "/* XPM */\nstatic char *x[] = {\n\"40 2 1 1\",\n\"a c #00ff00\",\n\"" +
                      std::string(40, 'a') + "\",\n\"" + std::string(40, 'a') + "\"\n};\n"}},
       .command = "$T convert -j 1 -o one b/x.xpm a/x.xpm >/dev/null; "
                  "$T convert -j 2 -o two a/x.xpm b/x.xpm >/dev/null",
       .status = 1,
       .err = "xpmtool: a/x.xpm: another input of this batch is also converted to one/x.png\n"
              "xpmtool: b/x.xpm: another input of this batch is also converted to two/x.png\n",
       .check =
           [](const fs::path& dir) {
             EXPECT_EQ(pngColors(dir / "one/x.png").size(), 80u);
             EXPECT_EQ(pngColors(dir / "two/x.png"), NONE_PNG_COLORS);
           }},
      {.name = "an input is as it was when the batch began, not what an output made of it",
       .command = "$T convert -o out none.xpm out/none.png >/dev/null",
       .status = 1,
       .err = "xpmtool: out/none.png: No such file or directory\n",
       .check =
           [](const fs::path& dir) {
             EXPECT_EQ(pngColors(dir / "out/none.png"), NONE_PNG_COLORS);
             EXPECT_FALSE(fs::exists(dir / "out/none.xpm"));
           }},
      {.name = "a batch replaces an output of before, which keeps its mode",
       .files = {{"none.xpm", NONE_XPM}, {"out/none.png", "old"}},
       .command = "chmod 640 out/none.png && $T convert -o out none.xpm >/dev/null",
       .check =
           [](const fs::path& dir) {
             EXPECT_EQ(pngColors(dir / "out/none.png"), NONE_PNG_COLORS);
             EXPECT_EQ(fs::status(dir / "out/none.png").permissions() & fs::perms::all,
                       fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
           }},
      {.name = "PNG to PNG is refused",
       .command = "$T convert none.xpm a.png && $T convert a.png b.png",
       .status = 1,
       .err = "xpmtool: a.png: PNG to PNG is no conversion of xpmtool's\n"},
      {.name = "a name that is not UTF-8 reaches the kernel byte for byte",
       .files = {{"caf\xe9.xpm", NONE_XPM}},
       .command =
           "$T convert caf\xe9.xpm caf\xe9-2.xpm && $T convert -o out caf\xe9-2.xpm >/dev/null && "
           "$T info --json caf\xe9.xpm >info.json",
       .check =
           [](const fs::path& dir) {
             expectNoneXpm(dir / "caf\xe9-2.xpm");
             EXPECT_EQ(pngColors(dir / "out/caf\xe9-2.png"), NONE_PNG_COLORS);
             // Valid UTF-8 always: U+FFFD for the byte, and the exact bytes beside.
             EXPECT_EQ(readFile(dir / "info.json"),
                       "[\n  {\"file\": \"caf\\ufffd.xpm\", \"fileEscaped\": \"caf\\\\xe9.xpm\", "
                       "\"format\": \"xpm\", \"width\": 4, \"height\": 2, \"bitsPerPixel\": 8, "
                       "\"imageSize\": 8, \"colors\": 2, \"paletteSize\": 3}\n]\n");
           }},
      // A name that sets the window title and breaks the line, one that turns the line around,
      // and a directory name that clears the screen: each byte a terminal acts on as \xNN, in
      // results, messages and the batch's summary; JSON escapes them as JSON does.
      {.name = "names reach the terminal escaped",
       .files = {{"a\x1b]0;owned\x07\n.xpm", NONE_XPM}, {"b\xe2\x80\xae.xpm", "junk"}},
       .command = "$T info a*.xpm b*.xpm >info.txt; $T check a*.xpm >check.txt; "
                  "$T show --color=never a*.xpm | head -n 1 >show.txt; "
                  "$T convert -o \"$(printf 'd\\033c')\" a*.xpm >summary.txt; "
                  "$T info --json a*.xpm >info.json; $T info \"--$(printf '\\033[2J')\"",
       .status = 2,
       .err = "xpmtool: b\\xe2\\x80\\xae.xpm: not an XPM or PNG file\n"
              "xpmtool: unknown option '--\\x1b[2J'\n" +
              std::string("usage: xpmtool [--filter PATH] info [--json] FILE...\n"
                          "       xpmtool [--filter PATH] check [--opaque] [--json] FILE...\n"
                          "       xpmtool [--filter PATH] convert [OPTIONS] IN OUT\n"
                          "       xpmtool [--filter PATH] convert [OPTIONS] -o DIR [-j N] IN...\n"
                          "       xpmtool [--filter PATH] show [--opaque] [--color=WHEN] FILE...\n"
                          "       xpmtool help [COMMAND]\n"
                          "Try 'xpmtool --help' for more.\n"),
       .check =
           [](const fs::path& dir) {
             const std::string name = "a\\x1b]0;owned\\x07\\x0a.xpm";
             EXPECT_EQ(readFile(dir / "info.txt"),
                       name +
                           ": 4 x 2, 8 bits per pixel, image size 8 bytes, 2 colours (palette "
                           "of 3)\n");
             EXPECT_EQ(readFile(dir / "check.txt"),
                       name +
                           ":4: '.': None becomes transparent (other hosts of the filter see "
                           "the opaque colour 178, 192, 220)\n" +
                           name + ": 3 colour entries, no colour changes\n");
             EXPECT_EQ(readFile(dir / "show.txt"), name + ": 4 x 2, 8 bits per pixel, 3 colours\n");
             EXPECT_EQ(readFile(dir / "summary.txt"), "converted 1 of 1 file into d\\x1bc\n");
             EXPECT_EQ(readFile(dir / "info.json"),
                       "[\n  {\"file\": \"a\\u001b]0;owned\\u0007\\u000a.xpm\", \"format\": "
                       "\"xpm\", \"width\": 4, \"height\": 2, \"bitsPerPixel\": 8, \"imageSize\": "
                       "8, \"colors\": 2, \"paletteSize\": 3}\n]\n");
           }},
      {.name = "info --json gives failures too, and they go to standard error",
       .files = {{"bad.xpm", "nothing"}},
       .command = "$T info --json bad.xpm >info.json",
       .status = 1,
       .err = "xpmtool: bad.xpm: not an XPM or PNG file\n",
       .check =
           [](const fs::path& dir) {
             EXPECT_EQ(readFile(dir / "info.json"),
                       "[\n  {\"file\": \"bad.xpm\", \"error\": \"not an XPM or PNG file\"}\n]\n");
           }},
  };
  for (const RealFileCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dir = path(std::to_string(&c - cases));
    for (const auto& [name, text] : c.files) {
      fs::create_directories((dir / name).parent_path());
      std::ofstream(dir / name, std::ios::binary) << text;
    }
    ToolRun result = shell(dir, c.command);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_EQ(result.err, c.err);
    if (c.check) c.check(dir);
  }
}

// A signal that ends xpmtool in the middle of a conversion, while its output's temporary is open
// (the filter waits in its load for a PNG, in its save for an XPM): the program ends by that
// signal and leaves nothing, in the output's directory or the system's temporary one. Before,
// SIGUSR1 left NAME.xpmtool-PID-N.tmp.
TEST_F(XpmtoolTest, SignalsLeaveNothing) {
  std::ofstream(path("none.xpm"), std::ios::binary) << NONE_XPM;
  ASSERT_EQ(run({"convert", path("none.xpm"), path("none.png")}).status, 0);
  const fs::path out = path("out");
  fs::create_directories(out);
  const fs::path waiting = path("waiting");
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : {Case{"none.xpm", "a.png"}, Case{"none.png", "a.xpm"}}) {
    for (int signalNumber : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) {
      SCOPED_TRACE(std::string(c.out) + ", signal " + std::to_string(signalNumber));
      fs::remove(waiting);
      pid_t tool = ::fork();
      if (tool == 0) {
        ::setenv("XPMTOOL_TEST_WAIT_FILE", waiting.c_str(), 1);
        std::FILE* quiet = std::freopen("/dev/null", "w", stderr);
        (void)quiet;
        const std::string in = path(c.in).string();
        const std::string to = (out / c.out).string();
        ::execl(XPMTOOL_PATH, XPMTOOL_PATH, "--filter", FAILING_FILTER_PATH, "convert", in.c_str(),
                to.c_str(), static_cast<char*>(nullptr));
        std::_Exit(127);
      }
      ASSERT_GT(tool, 0);
      for (int i = 0; i < 2000 && !fs::exists(waiting); ++i)
        ::usleep(5000);
      ASSERT_TRUE(fs::exists(waiting));
      // The output's temporary is open, and nameless.
      bool temporaryOpen = false;
      for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(tool) + "/fd")) {
        std::error_code error;
        std::string target = fs::read_symlink(entry.path(), error).string();
        temporaryOpen |= target.rfind(out.string() + "/", 0) == 0 &&
                         target.find("(deleted)") != std::string::npos;
      }
      EXPECT_TRUE(temporaryOpen);
      ::kill(tool, signalNumber);
      int raw = 0;
      ASSERT_EQ(::waitpid(tool, &raw, 0), tool);
      EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == signalNumber) << raw;
      EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 0);
    }
  }
}

// A link in a shared sticky directory, made by another user, to a file of root's: xpmtool follows
// it exactly when open(2) does, so fs.protected_symlinks protects root here as it protects a
// shell's redirection (before, xpmtool read links itself and always followed). The link stays a
// link either way.
TEST_F(XpmtoolTest, LinksAreFollowedAsOpenFollowsThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "making another user's link needs root";
  const fs::path shared = path("shared");
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  std::ofstream(path("none.xpm"), std::ios::binary) << NONE_XPM;
  std::ofstream(path("victim.png"), std::ios::binary) << "victim";
  const fs::path link = shared / "link.png";
  fs::create_symlink("../victim.png", link);
  ASSERT_EQ(::lchown(link.c_str(), xpmtest::NOBODY, xpmtest::NOBODY), 0);

  int opened = ::open(link.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC);
  const int openError = errno;
  const bool followed = opened >= 0;
  if (opened >= 0) ::close(opened);
  RecordProperty("open(2) follows the link", followed ? "yes" : "no");

  ToolRun result = run({"convert", "--to", "png", path("none.xpm").string(), link.string()});
  EXPECT_TRUE(fs::is_symlink(link));
  if (followed) {
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(pngColors(path("victim.png")), NONE_PNG_COLORS);
  } else {
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "xpmtool: " + link.string() + ": " + std::strerror(openError) + "\n");
    EXPECT_EQ(readFile(path("victim.png")), "victim");
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(shared), fs::directory_iterator()), 1);
}

// A file the user may not write is not replaced. Root may write any file, so as root the case
// runs as the user nobody, the way an ordinary user meets it.
TEST_F(XpmtoolTest, ReadOnlyTargetIsNotReplaced) {
  fs::path dir = path("readonly");
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::all);  // nobody may make the temporary beside the target
  std::ofstream(dir / "none.xpm", std::ios::binary) << NONE_XPM;
  std::ofstream(dir / "locked.png", std::ios::binary) << "old contents";
  fs::permissions(dir / "locked.png",
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const std::string command = "$T convert none.xpm locked.png";
  // Root may write anything, so as root the case runs as the user nobody.
  ToolRun refused = ::geteuid() == 0 ? shellAsNobody(dir, command) : shell(dir, command);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "xpmtool: locked.png: Permission denied\n");
  EXPECT_EQ(readFile(dir / "locked.png"), "old contents");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
}

// Outputs that are no regular file, and regular files where the system is against the output, as
// root and as the user nobody: a device or FIFO is written in place and kept (before, root
// replaced /dev/null with a regular file), a FIFO without a reader fails at once, /dev/stdout
// reaches the pipe it is (before, nobody got "No such file or directory"), and a full disk, a
// long name and a replaced file's owner cost nothing that was there. The nodes and the small disk
// are a scratch tmpfs's of the test's own. $IN holds the inputs, and ref.png, the PNG they give.
TEST_F(XpmtoolTest, OutputsLeaveWhatWasThere) {
  std::string why;
  std::unique_ptr<xpmtest::ScratchMount> scratch = xpmtest::ScratchMount::make(256 << 10, &why);
  if (!scratch) GTEST_SKIP() << "no scratch mount: " << why;
  fs::path in = path("in");
  fs::create_directories(in);
  std::ofstream(in / "none.xpm", std::ios::binary) << NONE_XPM;
  ASSERT_EQ(run({"convert", (in / "none.xpm").string(), (in / "ref.png").string()}).status, 0);
  ASSERT_EQ(run({"convert", (in / "none.xpm").string(), (in / "ref.xpm").string()}).status, 0);
  const std::string name244 = std::string(240, 'n');
  struct Case {
    const char* what;
    bool asNobody;
    std::string command;  // its status is the case's
    std::string state;    // prints what the command left
    int status;
    std::string err;
    std::string out;
  };
  const std::string none = " \"$IN/none.xpm\" ";
  const std::string kind = "stat -c '%F %t,%T' ";
  const std::vector<Case> cases = {
      {"a null device takes the PNG", false, "$T convert --to png" + none + "null", kind + "null",
       0, "", "character special file 1,3\n"},
      {"a null device takes the XPM", false, "$T convert --to xpm" + none + "null", kind + "null",
       0, "", "character special file 1,3\n"},
      {"a full device is full", false, "$T convert --to png" + none + "full", kind + "full", 1,
       "xpmtool: full: No space left on device\n", "character special file 1,7\n"},
      {"a full device is full for an XPM", false, "$T convert --to xpm" + none + "full",
       kind + "full", 1, "xpmtool: full: No space left on device\n",
       "character special file 1,7\n"},
      {"a FIFO without a reader fails at once", false,
       "timeout 20 $T convert --to png" + none + "fifo", kind + "fifo", 1,
       "xpmtool: fifo: No such device or address\n", "fifo 0,0\n"},
      // The reader may not have opened the FIFO yet: no reader is a failure of its own.
      {"a FIFO's reader gets the PNG", false,
       "cat fifo >got.png & for i in $(seq 200); do $T convert --to png" + none +
           "fifo 2>/dev/null && break; sleep 0.05; done; wait; cmp got.png \"$IN/ref.png\"",
       "rm got.png; " + kind + "fifo", 0, "", "fifo 0,0\n"},
      {"/dev/stdout into a pipe", false,
       "$T convert --to png" + none +
           "/dev/stdout | cat >piped.png && cmp piped.png "
           "\"$IN/ref.png\" && $T convert --to xpm" +
           none +
           "/dev/stdout | cat >piped.xpm && sed 's/stdout/ref/' piped.xpm | cmp - \"$IN/ref.xpm\"",
       "rm piped.png piped.xpm", 0, "", ""},
      {"a valid name of 244 bytes", false,
       "$T convert" + none + name244 + ".png && $T convert" + none + name244 + ".xpm && cmp " +
           name244 + ".png \"$IN/ref.png\"",
       "sed -n 2p " + name244 + ".xpm && rm " + name244 + ".*", 0, "",
       "static char *" + name244.substr(0, 39) + "[] = {\n"},
      // Standard output on a full device: every command says so with the system's reason.
      {"convert's PNG on standard output", false, "$T convert --to png" + none + "- >full", ":", 1,
       "xpmtool: -: No space left on device\n", ""},
      {"info on standard output", false, "$T info" + none + ">full", ":", 1,
       "xpmtool: standard output: No space left on device\n", ""},
      {"a batch's summary on standard output", false, "$T convert -o out" + none + ">full",
       "rm -r out", 1, "xpmtool: standard output: No space left on device\n", ""},
      {"show on standard output", false, "$T show" + none + ">full", ":", 1,
       "xpmtool: standard output: No space left on device\n", ""},
      {"help on standard output", false, "$T help >full", ":", 1,
       "xpmtool: standard output: No space left on device\n", ""},
      {"a replaced file keeps its mode, owner and group", false,
       "echo old >owned.png && chown 65534:65534 owned.png && chmod 640 owned.png && $T convert" +
           none + "owned.png && cmp owned.png \"$IN/ref.png\"",
       "stat -c '%a %u:%g' owned.png; rm owned.png", 0, "", "640 65534:65534\n"},
  };
  std::vector<Case> asNobody;
  for (const Case& c : cases) {
    if (std::string(c.what).find("replaced") != std::string::npos) continue;  // root's alone
    Case other = c;
    other.asNobody = true;
    asNobody.push_back(other);
  }
  std::vector<Case> all = cases;
  all.insert(all.end(), asNobody.begin(), asNobody.end());
  const fs::path place = scratch->path();
  for (const Case& c : all) {
    SCOPED_TRACE(std::string(c.what) + (c.asNobody ? ", as nobody" : ", as root"));
    const std::string line =
        "IN=" + quoted(in.string()) + "; " + c.command + "; s=$?; " + c.state + "; exit $s";
    ToolRun result = c.asNobody ? shellAsNobody(place, line) : shell(place, line);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, c.out);
    // Nothing else is left: no temporary, no replaced node.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(place))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"fifo", "full", "null"}));
  }

  // On a full disk an existing file stays as it was, whatever the output's kind.
  for (const char* file : {"kept.png", "kept.xpm", "kept.xpm.gz"})
    std::ofstream(place / file) << "old";
  scratch->fill();
  ToolRun full =
      shell(place, "for f in kept.png kept.xpm kept.xpm.gz; do $T convert -q " +
                       quoted((in / "none.xpm").string()) + " $f; echo $?; done; cat kept.*; ls");
  EXPECT_EQ(full.err,
            "xpmtool: kept.png: No space left on device\nxpmtool: kept.xpm: No space left on "
            "device\nxpmtool: kept.xpm.gz: No space left on device\n");
  EXPECT_EQ(full.out,
            "1\n1\n1\noldoldoldfifo\nfiller\nfull\nkept.png\nkept.xpm\nkept.xpm.gz\nnull\n");
}

// A peer writes into the same nodes and keeps them: Pillow's save (through Debian's Python).
TEST_F(XpmtoolTest, OutputNodesAsPillowHasThem) {
  std::string why;
  std::unique_ptr<xpmtest::ScratchMount> scratch = xpmtest::ScratchMount::make(64 << 10, &why);
  if (!scratch) GTEST_SKIP() << "no scratch mount: " << why;
  if (std::system("/usr/bin/python3 -c 'import PIL' 2>/dev/null") != 0) {
    GTEST_SKIP() << "no Pillow for /usr/bin/python3 (python3-pil)";
  }
  std::ofstream(path("none.xpm"), std::ios::binary) << NONE_XPM;
  const std::string pillow =
      "/usr/bin/python3 -c 'import sys; from PIL import Image; "
      "Image.new(\"RGB\", (4, 2)).save(sys.argv[1], \"PNG\")' ";
  for (const char* node : {"null", "full"}) {
    SCOPED_TRACE(node);
    const std::string kind = " ; echo $?; stat -c '%F %t,%T' " + std::string(node);
    ToolRun ours = shell(scratch->path(), "$T convert " + quoted(path("none.xpm").string()) +
                                              " --to png " + node + " 2>/dev/null" + kind);
    ToolRun theirs = shell(scratch->path(), pillow + node + " 2>/dev/null" + kind);
    EXPECT_EQ(ours.out, theirs.out);
  }
}

// A batch in several threads through the one loaded filter writes the files a serial run writes
// and prints the same messages, in input order, failures included.
TEST_F(XpmtoolTest, ParallelBatchMatchesSerial) {
  std::mt19937 random(15);
  std::vector<std::string> inputs;
  for (int i = 0; i < 48; ++i) {
    fs::path file = path("in/" + std::to_string(i) + ".xpm");
    fs::create_directories(file.parent_path());
    if (i % 11 == 5) {
      std::ofstream(file, std::ios::binary) << "not an image " << i;  // fails, in its place
    } else {
      int32_t bits = (i % 4 == 0) ? 8 : 8 * (i % 4 + 1);
      saveXpm(randomImage(bits, 1 + i * 7 % 61, 1 + i * 5 % 37, random), file);
    }
    inputs.push_back(file.string());
  }
  ASSERT_EQ(run({"convert", "-o", path("png").string(), inputs[0]}).status, 0);
  std::vector<std::string> pngs;
  for (size_t i = 1; i < inputs.size(); i += 3) {
    if (i % 11 == 5) continue;
    std::string png = path("png/" + std::to_string(i) + ".png").string();
    ASSERT_EQ(run({"convert", inputs[i], png}).status, 0);
    pngs.push_back(png);
  }
  std::vector<std::string> all = inputs;
  all.insert(all.end(), pngs.begin(), pngs.end());
  auto batch = [&](const std::string& jobs, const std::string& out) {
    std::vector<std::string> args = {"convert", "-j", jobs, "-o", path(out).string()};
    args.insert(args.end(), all.begin(), all.end());
    return run(args);
  };
  ToolRun serial = batch("1", "serial");
  ToolRun parallel = batch("8", "parallel");
  EXPECT_EQ(serial.status, 1);
  EXPECT_EQ(parallel.status, serial.status);
  auto sameText = [&](std::string text) {
    for (size_t at; (at = text.find("/parallel")) != std::string::npos;)
      text.replace(at, 9, "/serial");
    return text;
  };
  EXPECT_EQ(sameText(parallel.out), serial.out);
  EXPECT_EQ(parallel.err, serial.err);
  EXPECT_NE(serial.err.find("5.xpm: not an XPM or PNG file"), std::string::npos) << serial.err;
  size_t compared = 0;
  for (const auto& entry : fs::directory_iterator(path("serial"))) {
    fs::path twin = path("parallel") / entry.path().filename();
    EXPECT_EQ(readFile(twin), readFile(entry.path())) << twin;
    ++compared;
  }
  EXPECT_EQ(compared, all.size() - 4);  // the four files that are no image give nothing
  EXPECT_EQ(std::distance(fs::directory_iterator(path("parallel")), fs::directory_iterator()),
            long(compared));
}

// The peak resident set of one run of xpmtool, in bytes; -1 when it cannot be run.
long long peakOfRun(const std::vector<std::string>& args, int* status) {
  pid_t child = ::fork();
  if (child == 0) {
    std::vector<std::string> command = {XPMTOOL_PATH};
    command.insert(command.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : command)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::FILE* quiet = std::freopen("/dev/null", "w", stderr);
    (void)quiet;
    ::execv(argv[0], argv.data());
    std::_Exit(127);
  }
  int raw = 0;
  struct rusage usage {};
  if (child < 0 || ::wait4(child, &raw, 0, &usage) != child) return -1;
  *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return static_cast<long long>(usage.ru_maxrss) * 1024;
}

// A 4 KB file whose header announces 16384 x 16384 pixels of 32 bits (1 GiB) holds no row: beyond
// the pixel limit it is refused from the header; allowed that many pixels, info names the row
// where it breaks, and its memory follows the file, not the claim.
TEST_F(XpmtoolTest, HeaderOnlyFileCostsNoPicture) {
  std::string text = "/* XPM */\nstatic char *claim[] = {\n\"16384 16384 4294967295 2\",\n";
  for (int i = 0; i < 256; ++i) {
    // Appended piece by piece: GCC 12 at -O3 misreads "literal" + string as overlapping copies.
    text += '"';
    text += xpmtest::directCode(i);
    text += " c #000000\",\n";
  }
  ASSERT_LT(text.size(), 5000u);
  std::ofstream(path("claim.xpm"), std::ios::binary) << text;
  ToolRun limited = run({"info", path("claim.xpm").string()});
  EXPECT_EQ(limited.status, 1);
  EXPECT_EQ(limited.err, "xpmtool: " + path("claim.xpm").string() +
                             ": 16384 x 16384 is more than 178956970 pixels (--max-pixels raises "
                             "the limit)\n");
  const std::vector<std::string> allowed = {"--max-pixels", "268435456", "info",
                                            path("claim.xpm").string()};
  ToolRun info = run(allowed);
  EXPECT_EQ(info.status, 1);
  EXPECT_EQ(info.err, "xpmtool: " + path("claim.xpm").string() +
                          ": the data ends before the image is complete (in row 1 of 16384)\n");
  int status = -1;
  long long peak = peakOfRun(allowed, &status);
  EXPECT_EQ(status, 1);
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 64ll << 20) << "peak resident set " << peak;
  RecordProperty("info_peak_bytes", std::to_string(peak));
}

// What one run of xpmtool gave on its input: its status, its lines, and its output's contents
// (the pixels of a PNG as libpng reads them, the bytes of an XPM).
struct RunOutcome {
  ToolRun run;
  Pixels pixels;
  std::string bytes;
};

// Two versions of one file, the second of which replaces the first under xpmtool as it works.
struct ChangeCase {
  const char* name;
  std::string before;  // the file as xpmtool opens it
  std::string after;   // the file once the filter changes it
  const char* how;     // rewrite, keep-times or rename
  const char* when;    // load or row
};

// Waits until a file written now gets a change time other than file's, so that a change of file
// shows in its status even where the file system's clock moves in coarse ticks.
void waitForNextTimestamp(const fs::path& file, const fs::path& probe) {
  struct stat written {};
  ASSERT_EQ(::stat(file.c_str(), &written), 0);
  for (;;) {
    std::ofstream(probe, std::ios::binary) << "tick";
    struct stat now {};
    ASSERT_EQ(::stat(probe.c_str(), &now), 0);
    if (now.st_ctim.tv_sec != written.st_ctim.tv_sec ||
        now.st_ctim.tv_nsec != written.st_ctim.tv_nsec) {
      break;
    }
  }
  fs::remove(probe);
}

// Pads the shorter text after its closing line, where the filter reads nothing, so that both
// versions are of one size.
void padToOneSize(std::string* a, std::string* b) {
  size_t size = std::max(a->size(), b->size());
  a->append(size - a->size(), ' ');
  b->append(size - b->size(), ' ');
}

// A file that changes between fltInfo and fltLoad, or while fltLoad reads it, in place or by a
// rename, with or without a new size and modification time: xpmtool refuses it with status 1,
// saying it changed, or gives exactly what one of its versions gives alone. Never a picture of
// the one version's size with the other's rows (under ASan, never a read past a row).
TEST_F(XpmtoolTest, FileChangedUnderTheFilter) {
  const std::vector<std::string> redBlue = {"a c #ff0000", "b c #0000ff"};
  std::string wideRow;
  for (int x = 0; x < 4000; ++x)
    wideRow += x % 3 == 0 ? 'a' : 'b';
  const std::string wide = xpmtest::xpmText("4000 1 2 1", redBlue, {wideRow});
  const std::string tiny = xpmtest::xpmText("1 1 2 1", redBlue, {"b"});
  std::string row = xpmtest::xpmText("2 1 2 1", redBlue, {"ab"});
  std::string column = xpmtest::xpmText("1 2 2 1", redBlue, {"a", "b"});
  padToOneSize(&row, &column);
  // The same size, the same rows; only which entry is None differs.
  const std::string noneFirst =
      xpmtest::xpmText("3 2 2 1", {"a c None", "b c #ff0000"}, {"aba", "bab"});
  const std::string noneSecond =
      xpmtest::xpmText("3 2 2 1", {"a c #ff0000", "b c None"}, {"aba", "bab"});
  const std::string noneCut = noneFirst.substr(0, noneFirst.find("\"aba\""));
  // A picture of random rows of two colours, and the same picture mirrored, of one size.
  std::mt19937 random(31);
  auto mirroredPair = [&](int width, int height) {
    std::vector<std::string> rows(size_t(height), std::string(size_t(width), 'a'));
    for (std::string& each : rows) {
      for (char& c : each)
        c = random() % 2 == 0 ? 'a' : 'b';
    }
    const std::string values = std::to_string(width) + " " + std::to_string(height) + " 2 1";
    std::pair<std::string, std::string> pair;
    pair.first = xpmtest::xpmText(values, redBlue, rows);
    for (std::string& each : rows)
      std::reverse(each.begin(), each.end());
    pair.second = xpmtest::xpmText(values, redBlue, rows);
    return pair;
  };
  // Larger than the filter's read block, so that a load reads it in several pieces.
  const auto [large, largeMirrored] = mirroredPair(600, 300);
  ASSERT_EQ(large.size(), largeMirrored.size());
  ASSERT_GT(large.size(), 2u * 64 * 1024);
  // Larger than a version held in memory: the filter reads a private copy of it on disk.
  const auto [onDisk, onDiskMirrored] = mirroredPair(2000, 2400);
  ASSERT_GT(onDisk.size(), size_t{4} << 20);

  const ChangeCase cases[] = {
      {"4000 x 1, then 1 x 1", wide, tiny, "rewrite", "load"},
      {"1 x 1, then 4000 x 1", tiny, wide, "rewrite", "load"},
      {"4000 x 1, then 1 x 1 renamed over it", wide, tiny, "rename", "load"},
      {"1 x 1, then 4000 x 1 renamed over it", tiny, wide, "rename", "load"},
      {"2 x 1, then 1 x 2 of its size and times", row, column, "keep-times", "load"},
      {"None moves to the other entry, size and times kept", noneFirst, noneSecond, "keep-times",
       "load"},
      {"cut to its colour section", noneFirst, noneCut, "rewrite", "load"},
      {"mirrored as its rows are read, size and times kept", large, largeMirrored, "keep-times",
       "row"},
      {"mirrored and renamed over it as its rows are read", large, largeMirrored, "rename", "row"},
      {"copied to disk, mirrored as its rows are read, size and times kept", onDisk, onDiskMirrored,
       "keep-times", "row"},
      {"copied to disk, cut as it is loaded", onDisk, noneCut, "rewrite", "load"},
  };
  const fs::path in = path("in.xpm");
  const fs::path source = path("after.xpm");
  const std::vector<std::vector<std::string>> commands = {
      {"info", in.string()},
      {"convert", in.string(), path("out.png").string()},
      {"convert", in.string(), path("out.xpm").string()},
  };
  // A run of a command, through the filter that changes the file when an environment is given;
  // its output read and removed.
  auto outcomeOf = [&](const std::vector<std::string>& command, const std::string& environment) {
    std::vector<std::string> args = command;
    if (!environment.empty()) args.insert(args.begin(), {"--filter", CHANGING_FILTER_PATH});
    RunOutcome outcome;
    outcome.run = run(args, environment);
    if (command.size() == 3 && fs::exists(command[2])) {
      if (command[2].ends_with(".png")) outcome.pixels = libpngRead(command[2]);
      outcome.bytes = readFile(command[2]);
      fs::remove(command[2]);
    }
    return outcome;
  };
  const std::string changing = "XPMTOOL_TEST_REAL_FILTER=" + quoted(REAL_FILTER_PATH) +
                               " XPMTOOL_TEST_CHANGE_FILE=" + quoted(in.string()) +
                               " XPMTOOL_TEST_CHANGE_SOURCE=" + quoted(source.string());
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::vector<std::string>& command : commands) {
      SCOPED_TRACE(command.back());
      // What each version gives alone, under the same name.
      std::vector<RunOutcome> alone;
      for (const std::string* version : {&c.before, &c.after}) {
        std::ofstream(in, std::ios::binary) << *version;
        alone.push_back(outcomeOf(command, ""));
      }
      std::ofstream(in, std::ios::binary) << c.before;
      std::ofstream(source, std::ios::binary) << c.after;
      waitForNextTimestamp(in, path("tick"));
      RunOutcome changed = outcomeOf(command, changing + " XPMTOOL_TEST_CHANGE_HOW=" + c.how +
                                                  " XPMTOOL_TEST_CHANGE_WHEN=" + c.when);
      EXPECT_EQ(readFile(in), c.after) << "the file was not changed";
      if (changed.run.status != 0) {
        EXPECT_EQ(changed.run.status, 1);
        EXPECT_EQ(changed.run.err,
                  "xpmtool: " + in.string() + ": the file changed while it was read\n");
        EXPECT_EQ(changed.run.out, "");
        EXPECT_EQ(changed.bytes, "") << "an output of a refused file";
      } else {
        bool asOne = false;
        for (const RunOutcome& version : alone) {
          asOne = asOne || (version.run.status == 0 && changed.run.out == version.run.out &&
                            changed.run.err == version.run.err &&
                            changed.pixels.colors == version.pixels.colors &&
                            changed.pixels.width == version.pixels.width &&
                            changed.pixels.height == version.pixels.height &&
                            (command.back().ends_with(".png") || changed.bytes == version.bytes));
        }
        EXPECT_TRUE(asOne) << "neither version's result: " << changed.run.out << changed.run.err;
      }
      fs::remove(source);
      EXPECT_EQ(files(), std::vector<std::string>{"in.xpm"}) << "files left behind";
    }
  }
}

// Bytes of one PNG chunk: length, type, data, CRC.
std::string pngChunk(const char* type, const std::string& data) {
  std::string chunk;
  for (int shift = 24; shift >= 0; shift -= 8)
    chunk += static_cast<char>((data.size() >> shift) & 0xFF);
  chunk.append(type, 4).append(data);
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(chunk.data() + 4), uInt(chunk.size() - 4));
  for (int shift = 24; shift >= 0; shift -= 8)
    chunk += static_cast<char>((crc >> shift) & 0xFF);
  return chunk;
}

std::string bigEndian(uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
          static_cast<char>(value >> 8), static_cast<char>(value)};
}

std::string deflated(const std::string& raw) {
  std::vector<Bytef> out(compressBound(uLong(raw.size())));
  uLongf size = uLongf(out.size());
  EXPECT_EQ(compress2(out.data(), &size, reinterpret_cast<const Bytef*>(raw.data()),
                      uLong(raw.size()), 9),
            Z_OK);
  return std::string(reinterpret_cast<const char*>(out.data()), size);
}

// A PNG made chunk by chunk: its header, the chunks given, raw (filter bytes and rows) as its
// image data, and its end; it may claim any size.
std::string craftedPng(uint32_t width, uint32_t height, int bitDepth, int colorType,
                       bool interlaced, const std::string& raw, const std::string& chunks = "") {
  std::string header = bigEndian(width) + bigEndian(height);
  header += {static_cast<char>(bitDepth), static_cast<char>(colorType), 0, 0,
             static_cast<char>(interlaced ? 1 : 0)};
  return std::string("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", header) + chunks +
         pngChunk("IDAT", deflated(raw)) + pngChunk("IEND", "");
}

// The file sparse: size bytes of which only the first ones, text, are written.
void writeSparse(const fs::path& file, const std::string& text, off_t size) {
  std::ofstream(file, std::ios::binary) << text;
  ASSERT_EQ(::truncate(file.c_str(), size), 0);
}

// One run of a shell line in the test directory ($T is xpmtool) and the peak resident set of its
// largest process, in bytes.
struct MeasuredRun {
  ToolRun run;
  long long peak = -1;
};

class XpmtoolInputsTest : public XpmtoolTest {
 protected:
  MeasuredRun measured(const std::string& line) const {
    fs::path out = path("measured-stdout.txt");
    fs::path err = path("measured-stderr.txt");
    std::string command = "cd " + quoted(dir_.string()) + " && T=" + quoted(XPMTOOL_PATH) +
                          " && (" + line + ") >" + quoted(out.string()) + " 2>" +
                          quoted(err.string()) + " </dev/null";
    MeasuredRun result;
    pid_t child = ::fork();
    if (child == 0) {
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    int raw = 0;
    struct rusage usage {};
    if (child > 0 && ::wait4(child, &raw, 0, &usage) == child) {
      result.run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
      result.peak = static_cast<long long>(usage.ru_maxrss) * 1024;
    }
    result.run.out = readFile(out);
    result.run.err = readFile(err);
    fs::remove(out);
    fs::remove(err);
    return result;
  }

  // The peak of xpmtool doing nothing: what every bound is counted from.
  long long idlePeak() const {
    static long long idle = measured("$T --version").peak;
    return idle;
  }

  // Files of the test directory and below whose name says they are xpmtool's temporaries.
  std::vector<std::string> temporaries() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
      if (entry.path().string().find(".xpmtool-") != std::string::npos) {
        found.push_back(entry.path().string());
      }
    }
    return found;
  }
};

constexpr long long MEGABYTE = 1 << 20;

// Hostile and careless inputs, each a small generated file: a clear error or a correct result,
// and memory that follows what the file holds (counted from the idle tool's peak), never what its
// header claims. Before, these took up to 2 GB, aborted with std::bad_alloc, blocked, or gave a
// stale errno.
TEST_F(XpmtoolInputsTest, HostileInputsFailClearlyInBoundedMemory) {
  const std::string four(4, '\0');
  std::string zTxt;  // 100 text chunks of 7 MB each once inflated
  const std::string packedText = deflated(std::string(7'000'000, '\0'));
  for (int i = 0; i < 100; ++i) {
    // Appended: GCC 12 at -O3 warns falsely about "c" + a temporary.
    std::string data = "c";
    data += std::to_string(i) + std::string(2, '\0') + packedText;
    zTxt += pngChunk("zTXt", data);
  }
  std::string tallXpm =
      "/* XPM */\nstatic char *t[] = {\n\"1 1000001 2 1\",\n\"a c #ff0000\",\n"
      "\"b c #0000ff\",\n";
  for (int y = 0; y < 1000001; ++y)
    tallXpm += "\"a\",\n";
  tallXpm += "};\n";
  const std::string interlaced20k = craftedPng(20000, 20000, 8, 6, true, std::string(8, '\0'));
  ASSERT_EQ(interlaced20k.size(), 68u);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string line;
    int status;
    std::string err;  // exact
    long long extraMegabytes = 64;
  };
  const std::string limit = " pixels (--max-pixels raises the limit)\n";
  const Case cases[] = {
      {"a 68-byte interlaced PNG claiming 20000 x 20000",
       {{"i.png", interlaced20k}},
       "$T convert i.png i.xpm",
       1,
       "xpmtool: i.png: 20000 x 20000 is more than 178956970" + limit},
      {"the same allowed that many pixels: its data cannot hold them",
       {{"i.png", interlaced20k}},
       "$T --max-pixels 400000000 convert i.png i.xpm",
       1,
       "xpmtool: i.png: its image data of 11 bytes cannot hold 20000 x 20000 pixels\n"},
      {"a 68-byte interlaced PNG claiming 60000 x 60000",
       {{"i.png", craftedPng(60000, 60000, 8, 6, true, std::string(8, '\0'))}},
       "$T --max-pixels 4000000000 info i.png; $T --max-pixels 4000000000 convert i.png i.xpm",
       1,
       "xpmtool: i.png: its image data of 11 bytes cannot hold 60000 x 60000 pixels\n"
       "xpmtool: i.png: its image data of 11 bytes cannot hold 60000 x 60000 pixels\n"},
      {"300,000,000 x 1",
       {{"w.png", craftedPng(300000000, 1, 8, 6, false, std::string(8, '\0'))}},
       "$T convert w.png w.xpm; $T --max-pixels 300000000 convert w.png w.xpm",
       1,
       "xpmtool: w.png: 300000000 x 1 is more than 178956970" + limit +
           "xpmtool: w.png: its image data of 11 bytes cannot hold 300000000 x 1 pixels\n"},
      {"(2^31 - 1) x 1",
       {{"w.png", craftedPng(2147483647, 1, 8, 6, false, std::string(8, '\0'))}},
       "$T --max-pixels 2147483647 convert w.png w.xpm",
       1,
       "xpmtool: w.png: its image data of 11 bytes cannot hold 2147483647 x 1 pixels\n"},
      {"1 x 1 with 100 zTXt chunks of 7 MB each",
       {{"t.png", craftedPng(1, 1, 8, 2, false, four, zTxt)}},
       "$T convert t.png t.xpm && $T info t.xpm",
       0,
       ""},
      {"/dev/zero", {}, "$T info /dev/zero", 1, "xpmtool: /dev/zero: not an XPM or PNG file\n"},
      {"/dev/urandom",
       {},
       "$T convert /dev/urandom u.png",
       1,
       "xpmtool: /dev/urandom: not an XPM or PNG file\n"},
      {"yes | info -", {}, "yes | $T info -", 1, "xpmtool: -: not an XPM or PNG file\n"},
      {"an endless stream that begins as XPM",
       {},
       "(printf '/* XPM */'; cat /dev/zero) | $T --max-pixels 1000 info -",
       1,
       "xpmtool: -: larger than the input limit of 1064576 bytes (--max-pixels raises it)\n"},
      {"an XPM of 1 x 1,000,001 to PNG",
       {{"tall.xpm", tallXpm}},
       "$T convert tall.xpm tall.png",
       0,
       ""},
      {"a 2 GB sparse PNG",
       {},
       "$T convert sparse.png sparse.xpm",
       1,
       "xpmtool: sparse.png: a broken PNG file: [00][00][00][00]: invalid chunk type\n"},
      {"a 2 GB file of neither format",
       {},
       "$T info sparse.bin",
       1,
       "xpmtool: sparse.bin: not an XPM or PNG file\n"},
      {"a 2 GB file larger than the input limit",
       {},
       "$T --max-pixels 1 convert sparse.png s.xpm",
       1,
       "xpmtool: sparse.png: larger than the input limit of 1048592 bytes (--max-pixels "
       "raises it)\n"},
      {"a FIFO without a writer",
       {},
       "mkfifo fifo && $T info fifo",
       1,
       "xpmtool: fifo: not an XPM or PNG file\n"},
      {"a pipe opened by its name is read as a stream",
       {{"s.xpm", NONE_XPM}},
       "cat s.xpm | $T info /dev/stdin >/dev/null",
       0,
       ""},
      {"-o names a plain file",
       {{"s.xpm", NONE_XPM}, {"plain", "x"}},
       "$T convert -o plain s.xpm",
       1,
       "xpmtool: plain: cannot make the output directory: Not a directory\n"},
  };
  writeSparse(path("sparse.png"), craftedPng(100, 100, 8, 6, false, "").substr(0, 33),
              off_t{2} << 30);
  writeSparse(path("sparse.bin"), "", off_t{2} << 30);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [name, text] : c.files)
      std::ofstream(path(name), std::ios::binary) << text;
    MeasuredRun measure = measured(c.line);
    EXPECT_EQ(measure.run.status, c.status) << measure.run.err;
    EXPECT_EQ(measure.run.err, c.err);
    ASSERT_GT(measure.peak, 0);
    EXPECT_LT(measure.peak - idlePeak(), c.extraMegabytes * MEGABYTE)
        << "peak resident set " << measure.peak;
    RecordProperty(std::string(c.name) + " peak bytes", std::to_string(measure.peak));
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
  }
  // What converted is right: the 1 x 1 image, and all 1,000,001 rows.
  host::LoadResult small = loadXpm(path("t.xpm"));
  ASSERT_EQ(small.result, FLT_OK);
  EXPECT_EQ(small.image.width, 1);
  EXPECT_EQ(small.image.height, 1);
  PngKind tall = pngKindOf(path("tall.png"));
  EXPECT_EQ(tall.colorType, PNG_COLOR_TYPE_PALETTE);
  EXPECT_EQ(readFile(path("tall.png")).substr(16, 8), bigEndian(1) + bigEndian(1000001));
}

// A PNG that no memory can hold fails alone: the batch converts the other files, prints its
// summary, and leaves no temporary.
TEST_F(XpmtoolInputsTest, BatchGoesOnPastAHugeClaim) {
  std::ofstream(path("huge.png"), std::ios::binary)
      << craftedPng(60000, 60000, 8, 6, true, std::string(8, '\0'));
  std::ofstream(path("good.xpm"), std::ios::binary) << NONE_XPM;
  ToolRun batch = shell(dir_, "$T convert -j 2 -o out huge.png good.xpm");
  EXPECT_EQ(batch.status, 1);
  EXPECT_EQ(batch.err,
            "xpmtool: huge.png: 60000 x 60000 is more than 178956970 pixels (--max-pixels raises "
            "the limit)\n");
  EXPECT_EQ(batch.out, "converted 1 of 2 files into out, 1 failed\n");
  EXPECT_TRUE(fs::exists(path("out/good.png")));
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

// Memory follows what the answer needs, not the file: info on a 36 MB XPM reads its header and
// counts its colours as the rows stream, and its conversion to PNG streams too, each from one
// version of the file on disk. Before, both held the whole file.
TEST_F(XpmtoolInputsTest, LargeXpmIsReadInLittleMemory) {
  {
    std::ofstream out(path("large.xpm"), std::ios::binary);
    out << "/* XPM */\nstatic char *large[] = {\n\"6000 6000 3 1\",\n\"a c red\",\n"
           "\"b c None\",\n\"c c #123456\",\n";
    for (int y = 0; y < 6000; ++y) {
      std::string row(6000, "abc"[y % 3]);
      out << '"' << row << (y + 1 < 6000 ? "\",\n" : "\"\n");
    }
    out << "};\n";
  }
  MeasuredRun info = measured("$T info large.xpm");
  EXPECT_EQ(info.run.status, 0) << info.run.err;
  EXPECT_EQ(info.run.out,
            "large.xpm: 6000 x 6000, 8 bits per pixel, image size 36000000 bytes, 3 colours "
            "(palette of 3)\n");
  EXPECT_LT(info.peak - idlePeak(), 16 * MEGABYTE) << "peak resident set " << info.peak;
  MeasuredRun converted = measured("$T convert large.xpm large.png");
  EXPECT_EQ(converted.run.status, 0) << converted.run.err;
  EXPECT_LT(converted.peak - idlePeak(), 16 * MEGABYTE) << "peak resident set " << converted.peak;
  RecordProperty("info peak bytes", std::to_string(info.peak));
  RecordProperty("convert peak bytes", std::to_string(converted.peak));
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

// XPM to XPM holds the picture once, and PNG to XPM on standard output costs what it costs to a
// file: before, a row was a vector of its own (22 times the file) and standard output held the
// text twice.
TEST_F(XpmtoolInputsTest, ConversionsHoldThePictureOnce) {
  std::string column =
      "/* XPM */\nstatic char *t[] = {\n\"1 3000000 2 1\",\n\"a c #ff0000\",\n"
      "\"b c #0000ff\",\n";
  for (int y = 0; y < 3000000; ++y)
    column += y % 2 == 0 ? "\"a\",\n" : "\"b\",\n";
  column += "};\n";
  std::ofstream(path("column.xpm"), std::ios::binary) << column;
  MeasuredRun copy = measured("$T convert column.xpm copy.xpm");
  EXPECT_EQ(copy.run.status, 0) << copy.run.err;
  // The file's snapshot and the picture, 15 MB and 3 MB.
  EXPECT_LT(copy.peak - idlePeak(), 64 * MEGABYTE + 2 * long(column.size()));
  host::LoadResult loaded = loadXpm(path("copy.xpm"));
  ASSERT_EQ(loaded.result, FLT_OK);
  EXPECT_EQ(loaded.image.height, 3000000);
  EXPECT_EQ(loaded.image.pixels[2], 0);

  // 6000 x 6000 at one bit per pixel: 36 MB of XPM text.
  std::string raw;
  for (int y = 0; y < 6000; ++y)
    raw += std::string(1, '\0') + std::string(750, y % 2 == 0 ? '\0' : '\xff');
  std::ofstream(path("bw.png"), std::ios::binary) << craftedPng(6000, 6000, 1, 0, false, raw);
  MeasuredRun toFile = measured("$T convert bw.png bw.xpm");
  MeasuredRun toStdout = measured("$T convert --to xpm bw.png - >stdout.xpm");
  EXPECT_EQ(toFile.run.status, 0) << toFile.run.err;
  EXPECT_EQ(toStdout.run.status, 0) << toStdout.run.err;
  EXPECT_LT(toStdout.peak, toFile.peak + 16 * MEGABYTE);
  host::LoadResult fromFile = loadXpm(path("bw.xpm"));
  host::LoadResult fromStdout = loadXpm(path("stdout.xpm"));
  ASSERT_EQ(fromFile.result, FLT_OK);
  ASSERT_EQ(fromStdout.result, FLT_OK);
  expectSameImage(fromStdout.image, fromFile.image);
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

// Outputs and messages to a pipe whose reader is gone: the writes fail, no signal kills the tool,
// and the temporaries of the files still being converted go.
TEST_F(XpmtoolInputsTest, ClosedPipeLeavesNoTemporary) {
  std::ofstream(path("bad1.xpm"), std::ios::binary) << "junk";
  std::ofstream(path("bad2.xpm"), std::ios::binary) << "junk";
  std::string column =
      xpmtest::xpmText("1 200000 1 1", {"a c red"}, std::vector<std::string>(200000, "a"));
  for (const char* name : {"big1.xpm", "big2.xpm", "big3.xpm"})
    std::ofstream(path(name), std::ios::binary) << column;
  // Runs xpmtool with standard output, and standard error unless errFile is given, into a pipe
  // that no one reads; its exit status, or -1 when a signal ended it.
  auto intoClosedPipe = [&](std::vector<std::string> args, const fs::path& errFile) {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    ::close(ends[0]);
    pid_t child = ::fork();
    if (child == 0) {
      ::dup2(ends[1], STDOUT_FILENO);
      int err = errFile.empty() ? ends[1] : ::open(errFile.c_str(), O_WRONLY | O_CREAT, 0644);
      ::dup2(err, STDERR_FILENO);
      if (::chdir(dir_.c_str()) != 0) std::_Exit(126);
      args.insert(args.begin(), XPMTOOL_PATH);
      std::vector<char*> argv;
      for (std::string& arg : args)
        argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      std::_Exit(127);
    }
    ::close(ends[1]);
    int raw = 0;
    EXPECT_EQ(::waitpid(child, &raw, 0), child);
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  };
  EXPECT_EQ(intoClosedPipe({"convert", "-j", "3", "-o", "out", "bad1.xpm", "big1.xpm", "big2.xpm",
                            "bad2.xpm", "big3.xpm"},
                           {}),
            1);
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
  for (const char* to : {"png", "xpm"}) {
    SCOPED_TRACE(to);
    EXPECT_EQ(intoClosedPipe({"convert", "--to", to, "big1.xpm", "-"}, path("err.txt")), 1);
    EXPECT_EQ(readFile(path("err.txt")), "xpmtool: -: Broken pipe\n");
    fs::remove(path("err.txt"));
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
  }
}

// A batch of many jobs under a small open-file limit runs as many as the limit allows: before,
// most of its files failed, and with "cannot open the file" for the cause.
TEST_F(XpmtoolInputsTest, OpenFileLimit) {
  fs::create_directories(path("many"));
  for (int i = 0; i < 60; ++i)
    std::ofstream(path("many/f" + std::to_string(i) + ".xpm"), std::ios::binary) << NONE_XPM;
  ToolRun many = shell(dir_, "ulimit -n 32 && $T convert -j 100 -o out many/*.xpm");
  EXPECT_EQ(many.status, 0) << many.err;
  EXPECT_EQ(many.out, "converted 60 of 60 files into out\n");
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

// A file rewritten through a shared mapping while it is converted (a 2000 x 1 and a 1 x 1
// version of one size, which change neither size nor times): every output is that of one version
// or the file is refused; never a picture of one version's size with the other's rows (under
// ASan, never a read past a row). The versions differ only where a torn read makes no third
// image: widths 2000 and 0001, and rows that begin alike.
TEST_F(XpmtoolInputsTest, MappedRewriteGivesOneVersion) {
  const std::string colors = "\"a c #ff0000\",\n\"b c #0000ff\",\n";
  const std::string head = "/* XPM */\nstatic char *v[] = {\n";
  std::string wide =
      head + "\"2000 1 2 1\",\n" + colors + "\"a" + std::string(1999, 'b') + "\"\n};\n";
  std::string tiny = head + "\"0001 1 2 1\",\n" + colors + "\"a\"\n};\n";
  tiny.append(wide.size() - tiny.size(), ' ');
  const fs::path victim = path("victim.xpm");
  std::vector<std::string> alone;
  for (const std::string* version : {&wide, &tiny}) {
    std::ofstream(victim, std::ios::binary) << *version;
    ASSERT_EQ(run({"convert", victim.string(), path("alone.png").string()}).status, 0);
    alone.push_back(readFile(path("alone.png")));
  }
  ASSERT_NE(alone[0], alone[1]);
  std::ofstream(victim, std::ios::binary) << wide;
  pid_t writer = ::fork();
  if (writer == 0) {
    int descriptor = ::open(victim.c_str(), O_RDWR);
    void* mapped = ::mmap(nullptr, wide.size(), PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
    if (mapped == MAP_FAILED) std::_Exit(1);
    for (;;) {
      std::memcpy(mapped, tiny.data(), tiny.size());
      std::memcpy(mapped, wide.data(), wide.size());
    }
  }
  int outputs[2] = {0, 0};
  for (int run = 0; run < 40; ++run) {
    ToolRun converted = this->run({"convert", victim.string(), path("out.png").string()});
    if (converted.status == 0) {
      std::string png = readFile(path("out.png"));
      bool one = png == alone[0] || png == alone[1];
      EXPECT_TRUE(one) << "an output of neither version";
      ++outputs[png == alone[0] ? 0 : 1];
    } else {
      EXPECT_EQ(converted.status, 1) << converted.err;
      EXPECT_EQ(converted.err.rfind("xpmtool: " + victim.string() + ": ", 0), 0u) << converted.err;
    }
    fs::remove(path("out.png"));
  }
  ::kill(writer, SIGKILL);
  ::waitpid(writer, nullptr, 0);
  RecordProperty("outputs of the 2000 x 1 version", std::to_string(outputs[0]));
  RecordProperty("outputs of the 1 x 1 version", std::to_string(outputs[1]));
}

}  // namespace
