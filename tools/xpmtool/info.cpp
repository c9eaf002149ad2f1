// info: what fltInfo and a load tell of each XPM file, and libpng of each PNG file, as a line or
// a JSON object.
#include <memory>
#include <new>
#include <string>

#include "front/check.h"
#include "front/json.h"
#include "front/picture.h"
#include "front/png_io.h"
#include "host/xpm_file.h"
#include "tools/xpmtool/commands.h"
#include "tools/xpmtool/files.h"
#include "tools/xpmtool/progress.h"
#include "tools/xpmtool/standard_output.h"

namespace xpmtool {

// The front-end library is this program's vocabulary.
using namespace front;
namespace {

constexpr size_t PNG_BIT_DEPTH_OFFSET = 24;  // in IHDR, the first chunk
constexpr size_t PNG_COLOR_TYPE_OFFSET = 25;

// The colour type of a PNG header in words.
std::string pngColorType(uint8_t type) {
  switch (type) {
    case 0:
      return "grey";
    case 2:
      return "RGB";
    case 3:
      return "palette";
    case 4:
      return "grey and alpha";
    case 6:
      return "RGBA";
    default:
      return "colour type " + std::to_string(type);
  }
}

// The colours field of a JSON line; a count that is a bound says so.
std::string jsonColors(const host::ColorCount& colors) {
  return ", \"colors\": " + std::to_string(colors.colors) +
         (colors.exact ? "" : ", \"colorsExact\": false");
}

class Info {
 public:
  Info(const host::Filter& filter, const Settings& settings)
      : filter_(filter), settings_(settings) {}

  int info() {
    bool allGood = true;
    JsonArray json(settings_.json);
    for (const std::string& file : settings_.operands) {
      Report report;
      std::string line;
      try {
        if (!infoOf(file, &line, &report)) allGood = false;
      } catch (const std::bad_alloc&) {
        report.add(file, host::OUT_OF_MEMORY);
        allGood = false;
      }
      Terminal::get().print(report);
      if (line.empty()) continue;
      if (settings_.json) {
        json.add(line);
      } else {
        printLine(line);
      }
    }
    return allGood ? EXIT_SUCCEEDED : EXIT_FILE_FAILED;
  }

  bool infoOf(const std::string& file, std::string* line, Report* report) {
    auto failed = [&](const std::string& reason) {
      report->add(file, reason);
      if (settings_.json) {
        *line = "{" + jsonFileMembers(file) + ", \"error\": " + jsonString(reason) + "}";
      }
      return false;
    };
    Input input;
    std::string reason;
    if (!input.open(file, settings_.limits(), &reason)) return failed(reason);
    if (input.format() == Format::Png) {
      if (!pngInfo(input, line, &reason)) return failed(reason);
      return true;
    }
    // The colours are the filter's: an entry that says None counts as its key colour.
    host::ReadOptions options{settings_.limits(), true, NEITHER_FORMAT};
    host::XpmReader reader(filter_, input.version(), options);
    host::FileFacts facts;
    host::FileFailure failure;
    if (!reader.facts(&facts, &failure)) return failed(failure.words);
    ImageFormat format;
    std::unique_ptr<host::ColorCounter> counter;
    auto start = [&](const std::vector<Rgba>& palette, std::string*) {
      format = xpmFormat(facts, palette);
      counter = std::make_unique<host::ColorCounter>(format.width, format.depth, format.palette);
      return true;
    };
    auto onRow = [&](const uint8_t* row, int32_t, std::string*) {
      counter->addRow(row);
      return true;
    };
    if (!reader.rows(facts, start, onRow, &failure)) return failed(failure.words);
    const host::ColorCount colors = counter->count();
    if (settings_.json) {
      *line = "{" + jsonFileMembers(file) +
              ", \"format\": \"xpm\", \"width\": " + std::to_string(facts.width) +
              ", \"height\": " + std::to_string(facts.height) +
              ", \"bitsPerPixel\": " + std::to_string(facts.bitsPerPixel) +
              ", \"imageSize\": " + std::to_string(facts.imageSize) + jsonColors(colors);
      if (format.depth == DEPTH_PALETTE) {
        *line += ", \"paletteSize\": " + std::to_string(format.palette.size());
      }
      *line += "}";
      return true;
    }
    std::string colorText = host::colorsInWords(colors);
    if (format.depth == DEPTH_PALETTE) {
      colorText += " (palette of " + std::to_string(format.palette.size()) + ")";
    }
    *line = file + ": " + std::to_string(facts.width) + " x " + std::to_string(facts.height) +
            ", " + std::to_string(facts.bitsPerPixel) + " bits per pixel, image size " +
            std::to_string(facts.imageSize) + " bytes, " + colorText;
    return true;
  }

  // A PNG: its size, bit depth and colour type, colours and transparency, as libpng decodes it.
  bool pngInfo(Input& input, std::string* line, std::string* reason) {
    const std::vector<uint8_t> bytes = input.takeBytes();
    PngContents contents;
    if (!readPngContents(bytes.data(), bytes.size(), settings_.limits(), &contents, reason))
      return false;
    const ImageFormat& format = contents.format;
    const ColorCensus& census = *contents.census;
    int bitDepth = bytes[PNG_BIT_DEPTH_OFFSET];
    std::string colorType = pngColorType(bytes[PNG_COLOR_TYPE_OFFSET]);
    const char* transparency = census.partialAlpha()  ? "partial"
                               : census.transparent() ? "binary"
                                                      : "none";
    const host::ColorCount& colors = contents.colors;
    const std::string& file = input.path();
    if (settings_.json) {
      *line = "{" + jsonFileMembers(file) +
              ", \"format\": \"png\", \"width\": " + std::to_string(format.width) +
              ", \"height\": " + std::to_string(format.height) +
              ", \"bitDepth\": " + std::to_string(bitDepth) +
              ", \"colorType\": " + jsonString(colorType) + jsonColors(colors) +
              ", \"transparency\": \"" + transparency + "\"}";
      return true;
    }
    const char* alphaText = census.partialAlpha()  ? "partly transparent pixels"
                            : census.transparent() ? "transparent pixels"
                                                   : "opaque";
    *line = file + ": PNG, " + std::to_string(format.width) + " x " +
            std::to_string(format.height) + ", " + pngKind(bytes) + ", " +
            host::colorsInWords(colors) + ", " + alphaText;
    return true;
  }

 private:
  const host::Filter& filter_;
  const Settings& settings_;
};

}  // namespace

std::string pngKind(const std::vector<uint8_t>& bytes) {
  return std::to_string(bytes[PNG_BIT_DEPTH_OFFSET]) + "-bit " +
         pngColorType(bytes[PNG_COLOR_TYPE_OFFSET]);
}

int runInfo(const host::Filter& filter, const Settings& settings) {
  return Info(filter, settings).info();
}

}  // namespace xpmtool
