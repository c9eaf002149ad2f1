// info: what fltInfo and a load tell of each XPM file, and libpng of each PNG file, as a line or
// a JSON object.
#include <memory>
#include <new>
#include <string>

#include "front/describe.h"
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

// Handles the operands one at a time, so that a file that fails leaves the later ones to be done.
// Opening an input settles its format; a PNG then goes to pngInfo, while an XPM is read for its
// facts first and its rows after, the rows feeding a colour counter. Either way the result is text
// in line and a failure is a reason in the report, and info() prints both.
class Info {
 public:
  Info(const host::Filter& filter, const Settings& settings)
      : filter_(filter), settings_(settings) {}

  int info() {
    bool allGood = true;
    // Prints the opening bracket here and the closing one when it is destroyed as info() returns;
    // with no operands the output is "[]".
    JsonArray json(settings_.json);
    for (const std::string& file : settings_.operands) {
      Report report;
      std::string line;
      try {
        if (!infoOf(file, &line, &report)) allGood = false;
      } catch (const std::bad_alloc&) {
        // Unwinding has already released what infoOf held for this file, so the next one starts
        // with that memory free.
        report.add(file, host::OUT_OF_MEMORY);
        allGood = false;
      }
      Terminal::get().print(report);
      // Empty after a failure without JSON, where the report alone tells of the file.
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
    // Returns false so that a caller can report and leave in one statement; with JSON the failed
    // file still gets an object.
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
    // The counter needs the palette, so it is made here and not before; onRow and the final
    // count() dereference it, and so depend on start having run first.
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
    const Description description = describeXpm(facts, format, counter->count());
    *line = settings_.json ? "{" + jsonFileMembers(file) + ", " + description.json + "}"
                           : file + ": " + description.line;
    return true;
  }

  // A PNG: its size, bit depth and colour type, colours and transparency, as libpng decodes it.
  bool pngInfo(Input& input, std::string* line, std::string* reason) {
    // The bytes are moved out of input, so this local must serve both the decoding and the
    // description.
    const std::vector<uint8_t> bytes = input.takeBytes();
    PngContents contents;
    if (!readPngContents(bytes.data(), bytes.size(), settings_.limits(), &contents, reason))
      return false;
    const Description description = describePng(bytes, contents);
    const std::string& file = input.path();
    *line = settings_.json ? "{" + jsonFileMembers(file) + ", " + description.json + "}"
                           : file + ": " + description.line;
    return true;
  }

 private:
  // Held by reference: the filter and the settings must outlive this object.
  const host::Filter& filter_;
  const Settings& settings_;
};

}  // namespace

int runInfo(const host::Filter& filter, const Settings& settings) {
  return Info(filter, settings).info();
}

}  // namespace xpmtool
