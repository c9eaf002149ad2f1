// check on the command line: a file the filter refuses on standard error, the findings of the
// others as lines (or JSON) on standard output.
#include <string>
#include <vector>

#include "front/check.h"
#include "front/input_format.h"
#include "front/json.h"
#include "host/xpm_file.h"
#include "tools/xpmtool/commands.h"
#include "tools/xpmtool/files.h"
#include "tools/xpmtool/progress.h"
#include "tools/xpmtool/standard_output.h"

namespace xpmtool {

// The front-end library is this program's vocabulary.
using namespace front;
namespace {

// A colour of 178, 192, 220 gives [178, 192, 220]; an absent one gives a bare null, not a string.
std::string jsonColor(const std::optional<Rgb>& color) {
  if (!color) return "null";
  std::string out = "[";  // appended: GCC 12 at -O3 warns falsely about "[" + a temporary
  out += std::to_string(color->red) + ", " + std::to_string(color->green) + ", " +
         std::to_string(color->blue) + "]";
  return out;
}

// The object is put together by hand: numbers, booleans and colours go in bare, while text goes
// through jsonString, which supplies the quotes.
std::string jsonOf(const std::string& file, const CheckResult& result) {
  std::string out = "{" + jsonFileMembers(file) +
                    ", \"direct\": " + (result.direct ? "true" : "false") +
                    ", \"entries\": " + std::to_string(result.entries) +
                    ", \"changed\": " + std::to_string(result.changed) + ", \"findings\": [";
  for (size_t i = 0; i < result.findings.size(); ++i) {
    const CheckFinding& finding = result.findings[i];
    // The separator goes before every finding but the first, so no findings give an empty array
    // without a stray comma.
    out += std::string(i == 0 ? "" : ", ") + "{\"line\": " + std::to_string(finding.line) +
           ", \"code\": " + jsonString(finding.code) + ", \"value\": " + jsonString(finding.value) +
           ", \"filter\": " + jsonColor(finding.filter) + ", \"x11\": " + jsonColor(finding.x11) +
           ", \"changes\": " + (finding.changes ? "true" : "false") +
           ", \"text\": " + jsonString(finding.text) + "}";
  }
  return out + "], \"summary\": " + jsonString(summaryOf(result)) + "}";
}

// The filter reads the whole file, as a host would; nothing when it does, else why not.
std::string refusalOf(const host::Filter& filter, const Settings& settings, Input& input) {
  // Uses the same limits and --opaque choice as the rest of the command.
  const host::XpmReader reader(
      filter, input.version(),
      host::ReadOptions{settings.limits(), settings.opaque, NEITHER_FORMAT});
  host::FileFacts facts;
  host::FileFailure failure;
  if (!reader.facts(&facts, &failure)) return failure.words;
  // Both callbacks accept everything and keep nothing: only whether the reader gets through to the
  // last row matters. Returning false would stop it early.
  auto start = [](const std::vector<host::Rgba>&, std::string*) { return true; };
  auto onRow = [](const uint8_t*, int32_t, std::string*) { return true; };
  // The facts alone do not prove the file readable; a failure among the rows shows up only in this
  // pass.
  if (!reader.rows(facts, start, onRow, &failure)) return failure.words;
  return "";
}

}  // namespace

// An empty reason is the one sign that a file was accepted; opening, the format test and refusalOf
// all report through it.
int runCheck(const host::Filter& filter, const Settings& settings) {
  bool allClear = true;
  JsonArray json(settings.json);
  for (const std::string& file : settings.operands) {
    Report report;
    Input input;
    std::string reason;
    bool opened = input.open(file, settings.limits(), &reason);
    if (opened && input.format() == Format::Png) reason = "a PNG file; check reads XPM files";
    // Tested only once the input is open, so a failed open keeps its own reason.
    if (opened && input.format() == Format::Xpm) reason = refusalOf(filter, settings, input);
    if (!reason.empty()) {
      allClear = false;
      report.add(file, reason);
      Terminal::get().print(report);
      // A refused file still gets an object, so the array has one for each operand; its message is
      // printed through the Terminal as well.
      if (settings.json) {
        json.add("{" + jsonFileMembers(file) + ", \"error\": " + jsonString(reason) + "}");
      }
      continue;
    }
    // Reached only by files that were not refused above.
    CheckResult result = checkColors(input.kernelName(), settings.opaque);
    // A change, direct colour or a fault each make the exit status a failure. Findings alone do
    // not, when none of them counts as changed.
    if (result.changed != 0 || result.direct || !result.fault.empty()) allClear = false;
    if (settings.json) {
      json.add(jsonOf(file, result));
      // Skips the text lines, which would otherwise be mixed into the JSON.
      continue;
    }
    for (const CheckFinding& finding : result.findings) {
      printLine(file + ":" + findingLine(finding));
    }
    printLine(file + ": " + summaryOf(result));
    if (!result.fault.empty()) printLine(file + ": " + result.fault);
  }
  return allClear ? EXIT_SUCCEEDED : EXIT_FILE_FAILED;
}

}  // namespace xpmtool
