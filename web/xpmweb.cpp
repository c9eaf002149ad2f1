// The page's WebAssembly module: what xpmtool info, check and convert do with a file, on the
// stand-in kernel's in-memory files, through the host kit and the front-end library, behind the
// few functions that the page's worker calls. Each call answers a JSON text; the picture and the
// files it made stay in the module's memory until the next call or xpmwebForget.
#include <emscripten/emscripten.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "front/check.h"
#include "front/color_entries.h"
#include "front/convert.h"
#include "front/describe.h"
#include "front/gzip.h"
#include "front/input_format.h"
#include "front/json.h"
#include "front/picture.h"
#include "front/png_io.h"
#include "host/colors.h"
#include "host/file_version.h"
#include "host/host.h"
#include "host/limits.h"
#include "host/memory_sink.h"
#include "host/standin_kernel.h"
#include "host/xpm_file.h"
#include "xpmfilter/records.h"

extern "C" {
int32_t fltInfo(FltInfoRequest* request);
int32_t fltLoad(FltLoadRequest* request);
int32_t fltSave(FltSaveRequest* request);
}

// The worker shows a progress bar from these.
EM_JS(void, reportProgress, (int32_t rowsDone, int32_t rows), {
  if (Module.onProgress) Module.onProgress(rowsDone, rows);
});

namespace {

using front::Description;
using front::Format;
using front::ImageFormat;
using front::Rgba;
using front::Warning;

constexpr size_t RGBA_BYTES = 4;
// Progress reports per image: enough for a smooth bar, few enough to cost nothing.
constexpr int32_t PROGRESS_STEPS = 100;

// What the last call made: its answer, the picture it shows, and the files.
struct Outcome {
  std::string answer;
  std::vector<uint8_t> pixels;     // RGBA, row 0 at the top
  std::vector<uint8_t> file;       // the conversion: an XPM's PNG, a PNG's XPM
  std::vector<uint8_t> plainFile;  // a PNG's XPM for every reader, where its XPM is direct colour
};

Outcome& outcome() {
  static Outcome last;
  return last;
}

// A fresh outcome; the last one's memory goes.
Outcome& freshOutcome() {
  outcome() = Outcome{};
  standinRemoveMemoryFiles();
  return outcome();
}

const host::Filter& filter() {
  static const host::Filter linked(fltInfo, fltLoad, fltSave);
  return linked;
}

// xpmtool's limits, which the page has no option to raise.
const host::Limits& limits() {
  static const host::Limits page{};
  return page;
}

// Bytes the worker copied into the module's memory, freed with the call that takes them.
using Owned = std::unique_ptr<uint8_t, decltype(&std::free)>;

std::string jsonList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const std::string& item : items) {
    if (out.size() > 1) out += ", ";
    out += front::jsonString(item);
  }
  return out + "]";
}

std::string jsonWarnings(const std::vector<Warning>& warnings) {
  std::string out = "[";
  for (const Warning& warning : warnings) {
    if (out.size() > 1) out += ", ";
    out += "{\"kind\": " + front::jsonString(warning.kind) +
           ", \"text\": " + front::jsonString(warning.text) + "}";
  }
  return out + "]";
}

// A description's members as the page reads them: the object as xpmtool info --json gives it
// (without "file") and the line (without the name), under the names given.
std::string jsonDescription(const char* object, const char* line, const Description& description) {
  return "\"" + std::string(object) + "\": {" + description.json + "}, \"" + line +
         "\": " + front::jsonString(description.line);
}

const char* answer(std::string text) {
  Outcome& out = outcome();
  out.answer = std::move(text);
  return out.answer.c_str();
}

const char* refuse(const std::string& reason) {
  freshOutcome();
  return answer("{\"error\": " + front::jsonString(reason) + "}");
}

// Reports every PROGRESS_STEPS-th part of an image's rows.
class Progress {
 public:
  explicit Progress(int32_t rows) : rows_(rows), step_(std::max(1, rows / PROGRESS_STEPS)) {}
  void row(int32_t index) const {
    if ((index + 1) % step_ == 0) reportProgress(index + 1, rows_);
  }

 private:
  int32_t rows_;
  int32_t step_;
};

// The picture's RGBA bytes to reserve: what fltInfo claims, but never more than four bytes per
// byte of the file, since every pixel the file really holds costs it at least one character.
size_t rgbaReserve(const host::FileFacts& facts, uint64_t fileBytes) {
  const uint64_t claimed = uint64_t(facts.width) * uint64_t(facts.height) * RGBA_BYTES;
  return static_cast<size_t>(std::min<uint64_t>(claimed, fileBytes * RGBA_BYTES));
}

void appendRgba(const std::vector<Rgba>& colors, std::vector<uint8_t>* pixels) {
  for (const Rgba& color : colors) {
    pixels->push_back(color.red);
    pixels->push_back(color.green);
    pixels->push_back(color.blue);
    pixels->push_back(color.alpha);
  }
}

// What the page shows of an XPM that the filter read.
struct XpmShown {
  Description description;  // as xpmtool info gives it
  ImageFormat format;
  std::vector<Warning> warnings;  // of its PNG, where one was made
};

// Reads an XPM through the filter as xpmtool does: its description (the colours as xpmtool info
// counts them, the filter's, None as its key colour), and where asked its pixels as RGBA (None
// transparent) and the PNG that xpmtool convert writes of it. False with the reason in xpmtool's
// words.
bool readXpm(const host::FileVersion& file, std::vector<uint8_t>* pixels, host::ByteSink* png,
             XpmShown* shown, std::string* reason) {
  const host::XpmReader reader(filter(), file,
                               host::ReadOptions{limits(), false, front::NEITHER_FORMAT});
  host::FileFacts facts;
  host::FileFailure failure;
  if (!reader.facts(&facts, &failure)) {
    *reason = failure.words;
    return false;
  }
  if (pixels != nullptr) pixels->reserve(rgbaReserve(facts, file.size()));
  std::unique_ptr<front::XpmToPng> toPng;
  if (png != nullptr) toPng = std::make_unique<front::XpmToPng>(*png, facts.bitsPerPixel);
  std::unique_ptr<host::ColorCounter> counter;
  std::vector<Rgba> colors;
  const Progress progress(facts.height);
  auto start = [&](const std::vector<Rgba>& palette, std::string* why) {
    // Sized only now: a row delivered shows that the file really holds one.
    shown->format = front::xpmFormat(facts, palette);
    colors.resize(static_cast<size_t>(facts.width));
    std::vector<Rgba> filterColors = palette;
    for (Rgba& entry : filterColors)
      entry.alpha = front::OPAQUE;
    counter = std::make_unique<host::ColorCounter>(facts.width, facts.bitsPerPixel, filterColors);
    return !toPng || toPng->start(facts, palette, why);
  };
  auto onRow = [&](const uint8_t* row, int32_t index, std::string* why) {
    progress.row(index);
    counter->addRow(row);
    if (pixels != nullptr) {
      front::decodeRow(shown->format, row, colors.data());
      appendRgba(colors, pixels);
    }
    return !toPng || toPng->row(row, why);
  };
  if (!reader.rows(facts, start, onRow, &failure)) {
    *reason = failure.words;
    return false;
  }
  if (toPng) {
    if (!toPng->finish(reason)) return false;
    shown->warnings = toPng->warnings();
  }
  shown->description = front::describeXpm(facts, shown->format, counter->count());
  return true;
}

// xpmtool check's lines for the file, without its name: a line per finding, then the summary.
std::vector<std::string> checkLines(const front::CheckResult& result) {
  std::vector<std::string> lines;
  for (const front::CheckFinding& finding : result.findings)
    lines.push_back(front::findingLine(finding));
  lines.push_back(front::summaryOf(result));
  if (!result.fault.empty()) lines.push_back(result.fault);
  return lines;
}

// An XPM input: its figures, check and pixels, and its PNG as xpmtool convert writes it.
const char* fromXpm(const uint8_t* data, size_t size, bool compressed) {
  Outcome& out = outcome();
  const host::FileVersion file = host::FileVersion::borrowing(data, size);
  host::MemorySink png;
  XpmShown shown;
  std::string reason;
  if (!readXpm(file, &out.pixels, &png, &shown, &reason)) return refuse(reason);
  const front::CheckResult check = front::checkColors(front::readColorEntries(file.name()), false);
  std::vector<Warning> warnings;
  if (shown.format.depth == front::DEPTH_PALETTE && check.changed > 0) {
    warnings.push_back(front::x11ColorsWarning(check.changed));
  }
  warnings.insert(warnings.end(), shown.warnings.begin(), shown.warnings.end());
  out.file = std::move(png.bytes);
  front::PngContents made;
  if (!front::readPngContents(out.file.data(), out.file.size(), limits(), &made, &reason)) {
    return refuse(reason);
  }
  return answer(
      "{\"kind\": \"XPM\", \"compressed\": " + std::string(compressed ? "true" : "false") + ", " +
      jsonDescription("input", "inputLine", shown.description) +
      ", \"findings\": " + jsonList(checkLines(check)) +
      ", \"warnings\": " + jsonWarnings(warnings) + ", \"png\": true, " +
      jsonDescription("output", "outputLine", front::describePng(out.file, made)) + "}");
}

// Writes the conversion of a PNG as XPM into file, its C array named after name; false with the
// reason.
bool writeXpm(front::PngConversion& conversion, const std::string& name, std::vector<uint8_t>* file,
              std::string* reason) {
  const ImageFormat& format = conversion.output();
  const Progress progress(format.height);
  auto rows = [&](int32_t index, uint8_t* row, std::string* why) {
    progress.row(index);
    return conversion.nextRow(row, why);
  };
  host::MemorySink sink;
  host::FileFailure failure;
  if (!host::writeXpm(filter(), front::xpmImageOf(format), name, rows, sink, &failure)) {
    *reason = failure.words;
    return false;
  }
  *file = std::move(sink.bytes);
  return true;
}

// A PNG input: the XPM xpmtool convert makes of it, and where that is direct colour the XPM that
// every reader opens, as xpmtool convert --colors 256 makes it. The picture shown is the XPM as
// the filter reads it back.
const char* fromPng(const std::vector<uint8_t>& png, bool compressed, const std::string& xpmName,
                    const std::string& plainName) {
  Outcome& out = outcome();
  front::PngConversion exact;
  std::string reason;
  if (!exact.open(png.data(), png.size(), Format::Xpm, front::ConversionChoices{limits()},
                  &reason) ||
      !writeXpm(exact, xpmName, &out.file, &reason)) {
    return refuse(reason);
  }
  XpmShown made;
  if (!readXpm(host::FileVersion::borrowing(out.file.data(), out.file.size()), &out.pixels, nullptr,
               &made, &reason)) {
    return refuse(reason);
  }
  std::vector<Warning> warnings = exact.warnings();
  std::string plain;
  if (exact.output().depth != front::DEPTH_PALETTE) {
    front::PngConversion reduced;
    XpmShown plainMade;
    if (reduced.open(png.data(), png.size(), Format::Xpm, front::plainXpmChoices(limits()),
                     &reason) &&
        writeXpm(reduced, plainName, &out.plainFile, &reason) &&
        readXpm(host::FileVersion::borrowing(out.plainFile.data(), out.plainFile.size()), nullptr,
                nullptr, &plainMade, &reason)) {
      plain = ", \"plain\": {" + jsonDescription("output", "line", plainMade.description) + "}";
    } else {
      out.plainFile = {};
      warnings.push_back(Warning{"plain", "no XPM for every program: " + reason, {}});
    }
  }
  return answer(
      "{\"kind\": \"PNG\", \"compressed\": " + std::string(compressed ? "true" : "false") + ", " +
      jsonDescription("input", "inputLine", front::describePng(png, exact.contents())) + ", " +
      jsonDescription("output", "outputLine", made.description) +
      ", \"warnings\": " + jsonWarnings(warnings) + plain + "}");
}

// The chunks of a PNG that its reader uses, as xpmtool keeps them of a file.
std::vector<uint8_t> keptChunks(const uint8_t* data, size_t size) {
  std::vector<uint8_t> kept;
  front::PngChunkFilter chunks(&kept);
  chunks.take(data, size);
  return kept;
}

}  // namespace

extern "C" {

// Memory for the page to copy a file or a picture into; the call that takes it frees it.
EMSCRIPTEN_KEEPALIVE uint8_t* xpmwebBuffer(size_t bytes) {
  return static_cast<uint8_t*>(std::malloc(std::max<size_t>(bytes, 1)));
}

EMSCRIPTEN_KEEPALIVE uint8_t* xpmwebPixels() {
  return outcome().pixels.data();
}
EMSCRIPTEN_KEEPALIVE size_t xpmwebPixelBytes() {
  return outcome().pixels.size();
}
EMSCRIPTEN_KEEPALIVE uint8_t* xpmwebFile() {
  return outcome().file.data();
}
EMSCRIPTEN_KEEPALIVE size_t xpmwebFileBytes() {
  return outcome().file.size();
}
EMSCRIPTEN_KEEPALIVE uint8_t* xpmwebPlainFile() {
  return outcome().plainFile.data();
}
EMSCRIPTEN_KEEPALIVE size_t xpmwebPlainFileBytes() {
  return outcome().plainFile.size();
}
// Lets the last outcome's memory go.
EMSCRIPTEN_KEEPALIVE void xpmwebForget() {
  freshOutcome();
}

// The largest input read whole.
EMSCRIPTEN_KEEPALIVE double xpmwebInputLimit() {
  return static_cast<double>(limits().inputBytes());
}

// How many of a file's first bytes tell its format, and are all xpmwebConvert needs of a file
// beyond xpmwebInputLimit().
EMSCRIPTEN_KEEPALIVE size_t xpmwebHeadBytes() {
  return front::HEAD_BYTES;
}

// Converts a file as xpmtool convert does, within xpmtool's limits and in its words. bytes
// (freed here) hold the file, or its first xpmwebHeadBytes() where fileBytes, its size, is
// beyond xpmwebInputLimit(). Its format comes from its first bytes; gzip is expanded first. xpmName
// and plainName name the XPM files made of a PNG (their C arrays). The answer:
//   {"error"}: the cause in words;
//   XPM: {"kind": "XPM", "compressed", "input" and "inputLine" (xpmtool info's object without
//     "file", and its line without the name), "findings" (xpmtool check's lines), "warnings"
//     ([{"kind", "text"}]), "png": true, "output" and "outputLine" (the same of the PNG)}; the
//     picture is xpmwebPixels(), the PNG xpmwebFile();
//   PNG: {"kind": "PNG", "compressed", "input", "inputLine", "output", "outputLine" (of the XPM
//     made), "warnings", and "plain": {"output", "line"} where that XPM is direct colour}; the XPM
//     is xpmwebFile(), the plain one xpmwebPlainFile(), the picture the XPM as the filter reads it
//     back.
EMSCRIPTEN_KEEPALIVE const char* xpmwebConvert(uint8_t* bytes, size_t size, double fileBytes,
                                               const char* xpmName, const char* plainName) {
  freshOutcome();
  Owned owned(bytes, &std::free);
  const std::vector<uint8_t> head(bytes, bytes + std::min(size, front::HEAD_BYTES));
  bool decided = false;
  Format format = front::formatOfHead(head, true, &decided);
  if (format == Format::Unknown) return refuse(front::refusalOfHead(head));
  if (fileBytes > xpmwebInputLimit()) return refuse(limits().inputWords());
  std::vector<uint8_t> expanded;
  const bool compressed = format == Format::Gzip;
  if (compressed) {
    std::string reason;
    if (!front::expandInput(bytes, size, &expanded, &format, &reason)) return refuse(reason);
    if (expanded.size() > limits().inputBytes()) return refuse(limits().inputWords());
    owned.reset();
  }
  const uint8_t* data = compressed ? expanded.data() : bytes;
  const size_t dataSize = compressed ? expanded.size() : size;
  if (format == Format::Png) {
    const std::vector<uint8_t> png = keptChunks(data, dataSize);
    expanded = {};
    owned.reset();
    return fromPng(png, compressed, xpmName, plainName);
  }
  return fromXpm(data, dataSize, compressed);
}

// Reads an XPM file (bytes, freed here) as the filter reads it: {"input", "inputLine"} as
// xpmwebConvert gives them, or {"error"}; the picture is then xpmwebPixels(), RGBA.
EMSCRIPTEN_KEEPALIVE const char* xpmwebReadXpm(uint8_t* bytes, size_t size) {
  Outcome& out = freshOutcome();
  Owned owned(bytes, &std::free);
  XpmShown shown;
  std::string reason;
  if (!readXpm(host::FileVersion::borrowing(bytes, size), &out.pixels, nullptr, &shown, &reason)) {
    return refuse(reason);
  }
  return answer("{" + jsonDescription("input", "inputLine", shown.description) + "}");
}

}  // extern "C"
