// info: what fltInfo and a load tell of each XPM file, as a line or a JSON object.
#include <cstdio>
#include <memory>
#include <string>

#include "tools/xpmtool/commands.h"
#include "tools/xpmtool/files.h"
#include "tools/xpmtool/picture.h"
#include "tools/xpmtool/progress.h"
#include "tools/xpmtool/xpm_input.h"

namespace xpmtool {
namespace {

// A JSON string: printable ASCII as it is, every other character as a \u escape of its UTF-16
// unit (a byte outside UTF-8 as the unit the kernel takes for it).
std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (char16_t unit : host::toFileName(text)) {
    if (unit >= 0x20 && unit < 0x7F && unit != '"' && unit != '\\') {
      out += static_cast<char>(unit);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", unsigned(unit));
      out += escaped;
    }
  }
  return out + "\"";
}

class Info {
 public:
  Info(const host::Filter& filter, const Settings& settings)
      : filter_(filter), settings_(settings) {}

  int info() {
    bool allGood = true;
    for (const std::string& file : settings_.operands) {
      Report report;
      std::string line;
      if (!infoOf(file, &line, &report)) allGood = false;
      Terminal::get().print(report);
      if (!line.empty()) std::printf("%s\n", line.c_str());
    }
    return allGood ? EXIT_SUCCEEDED : EXIT_FILE_FAILED;
  }

  bool infoOf(const std::string& file, std::string* line, Report* report) {
    auto failed = [&](const std::string& reason) {
      report->add(file, reason);
      if (settings_.json) {
        *line = "{\"file\": " + jsonString(file) + ", \"error\": " + jsonString(reason) + "}";
      }
      return false;
    };
    Input input;
    std::string reason;
    if (!input.open(file, &reason)) return failed(reason);
    if (input.format() == Format::Png) return failed("a PNG file; info reports on XPM files");
    XpmLoader loader(filter_, settings_);
    XpmFacts facts;
    if (!loader.facts(input, &facts, &reason)) return failed(reason);
    ImageFormat format;
    std::unique_ptr<ColorCounter> counter;
    auto start = [&](const ImageFormat& loaded, std::string*) {
      format = loaded;
      counter = std::make_unique<ColorCounter>(format);
      return true;
    };
    auto onRow = [&](const uint8_t* row, int32_t, std::string*) {
      counter->addRow(row);
      return true;
    };
    if (!loader.load(input, facts, nullptr, start, onRow, &reason)) return failed(reason);
    size_t colors = counter->count();
    if (settings_.json) {
      *line = "{\"file\": " + jsonString(file) + ", \"width\": " + std::to_string(facts.width) +
              ", \"height\": " + std::to_string(facts.height) +
              ", \"bitsPerPixel\": " + std::to_string(facts.bitsPerPixel) +
              ", \"imageSize\": " + std::to_string(facts.imageSize) +
              ", \"colors\": " + std::to_string(colors);
      if (format.depth == DEPTH_PALETTE) {
        *line += ", \"paletteSize\": " + std::to_string(format.palette.size());
      }
      *line += "}";
      return true;
    }
    std::string colorText = std::to_string(colors) + " colours";
    if (format.depth == DEPTH_PALETTE) {
      colorText += " (palette of " + std::to_string(format.palette.size()) + ")";
    }
    *line = file + ": " + std::to_string(facts.width) + " x " + std::to_string(facts.height) +
            ", " + std::to_string(facts.bitsPerPixel) + " bits per pixel, image size " +
            std::to_string(facts.imageSize) + " bytes, " + colorText;
    return true;
  }

 private:
  const host::Filter& filter_;
  const Settings& settings_;
};

}  // namespace

int runInfo(const host::Filter& filter, const Settings& settings) {
  return Info(filter, settings).info();
}

}  // namespace xpmtool
