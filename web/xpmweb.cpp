// The page's WebAssembly module: the filter's entry points on the stand-in kernel's in-memory
// files, driven by the host kit and xpmtool's picture rules, behind the few functions that the
// page's worker calls. Each call answers a JSON text; the pixels or the file it made stay in the
// module's memory until the next call.
#include <emscripten/emscripten.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "front/check.h"
#include "front/color_entries.h"
#include "front/input_format.h"
#include "front/json.h"
#include "front/picture.h"
#include "host/colors.h"
#include "host/file_version.h"
#include "host/host.h"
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

using front::ImageFormat;
using front::Rgba;

constexpr size_t RGBA_BYTES = 4;
// Progress reports per image: enough for a smooth bar, few enough to cost nothing.
constexpr int32_t PROGRESS_STEPS = 100;

// What the last call made: its answer, and the picture or the file.
struct Outcome {
  std::string answer;
  std::vector<uint8_t> pixels;  // RGBA, row 0 at the top
  std::vector<uint8_t> file;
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

std::string jsonList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const std::string& item : items) {
    if (out.size() > 1) out += ", ";
    out += front::jsonString(item);
  }
  return out + "]";
}

const char* refuse(const std::string& reason) {
  Outcome& out = freshOutcome();
  out.answer = "{\"error\": " + front::jsonString(reason) + "}";
  return out.answer.c_str();
}

// What the page reads: what xpmtool reads, within the same limits and words.
host::ReadOptions readOptions() {
  return host::ReadOptions{host::Limits{}, false, front::NEITHER_FORMAT};
}

// Appends a row's colours to the picture as RGBA.
void appendRgba(const std::vector<Rgba>& colors, std::vector<uint8_t>* pixels) {
  for (const Rgba& color : colors) {
    pixels->push_back(color.red);
    pixels->push_back(color.green);
    pixels->push_back(color.blue);
    pixels->push_back(color.alpha);
  }
}

// The picture's RGBA bytes to reserve: what fltInfo claims, but never more than four bytes per
// byte of the file, since every pixel the file really holds costs it at least one character.
size_t rgbaReserve(int32_t width, int32_t height, size_t fileBytes) {
  const uint64_t claimed = uint64_t(width) * uint64_t(height) * RGBA_BYTES;
  return static_cast<size_t>(std::min<uint64_t>(claimed, uint64_t(fileBytes) * RGBA_BYTES));
}

// xpmtool check's lines for the file without its name: a line per finding, then the summary.
std::vector<std::string> checkLines(const front::ColorEntries& entries) {
  const front::CheckResult result = front::checkColors(entries, false);
  std::vector<std::string> lines;
  for (const front::CheckFinding& finding : result.findings) {
    lines.push_back(std::to_string(finding.line) + ": '" + front::printable(finding.code) +
                    "': " + finding.text);
  }
  lines.push_back(front::summaryOf(result));
  if (!result.fault.empty()) lines.push_back(result.fault);
  return lines;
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
// Lets the last outcome's memory go.
EMSCRIPTEN_KEEPALIVE void xpmwebForget() {
  freshOutcome();
}

// Reads the XPM file in bytes (freed here) through the filter, as xpmtool info and check do:
// {"width", "height", "bitsPerPixel", "imageSize", "colors", "paletteSize", "findings" (check's
// lines)}, or
// {"error"} with the cause in words. The picture is then xpmwebPixels(), RGBA.
EMSCRIPTEN_KEEPALIVE const char* xpmwebReadXpm(uint8_t* bytes, size_t size) {
  Outcome& out = freshOutcome();
  std::unique_ptr<uint8_t, decltype(&std::free)> owned(bytes, &std::free);
  const host::FileVersion file = host::FileVersion::borrowing(bytes, size);
  const host::XpmReader reader(filter(), file, readOptions());
  host::FileFacts facts;
  host::FileFailure failure;
  if (!reader.facts(&facts, &failure)) return refuse(failure.words);
  const front::ColorEntries entries = front::readColorEntries(file.name());

  out.pixels.reserve(rgbaReserve(facts.width, facts.height, size));
  ImageFormat format;
  std::unique_ptr<host::ColorCounter> counter;
  std::vector<Rgba> colors;
  const int32_t step = std::max(1, facts.height / PROGRESS_STEPS);
  auto start = [&](const std::vector<Rgba>& palette, std::string*) {
    // Sized only now: a row delivered shows that the file really holds one.
    format = front::xpmFormat(facts, palette);
    colors.resize(static_cast<size_t>(format.width));
    // The colours are the filter's, as xpmtool info counts them: None is its key colour.
    std::vector<Rgba> filterColors = format.palette;
    for (Rgba& entry : filterColors)
      entry.alpha = front::OPAQUE;
    counter = std::make_unique<host::ColorCounter>(format.width, format.depth, filterColors);
    return true;
  };
  auto onRow = [&](const uint8_t* row, int32_t index, std::string*) {
    counter->addRow(row);
    front::decodeRow(format, row, colors.data());
    appendRgba(colors, &out.pixels);
    if ((index + 1) % step == 0) reportProgress(index + 1, format.height);
    return true;
  };
  if (!reader.rows(facts, start, onRow, &failure)) return refuse(failure.words);
  const host::ColorCount counted = counter->count();

  out.answer = "{\"width\": " + std::to_string(format.width) +
               ", \"height\": " + std::to_string(format.height) +
               ", \"bitsPerPixel\": " + std::to_string(format.depth) +
               ", \"imageSize\": " + std::to_string(facts.imageSize) +
               ", \"colors\": " + std::to_string(counted.colors) +
               (counted.exact ? "" : ", \"colorsExact\": false");
  if (format.depth == front::DEPTH_PALETTE) {
    out.answer += ", \"paletteSize\": " + std::to_string(format.palette.size());
  }
  out.answer += ", \"findings\": " + jsonList(checkLines(entries)) + "}";
  return out.answer.c_str();
}

// Makes an XPM file of a picture (RGBA in rgba, freed here) as xpmtool convert makes one of a PNG
// that holds it: 8 bits with None for transparent pixels while the colours fit, else the
// direct-colour extension. name is the output's file name, whose part before the first '.'
// names the file's C array. {"bitsPerPixel", "warnings"} or {"error"}; the file is then
// xpmwebFile().
EMSCRIPTEN_KEEPALIVE const char* xpmwebWriteXpm(uint8_t* rgba, int32_t width, int32_t height,
                                                const char* name) {
  Outcome& out = freshOutcome();
  ImageFormat source;
  source.width = width;
  source.height = height;
  source.depth = front::DEPTH_RGBA;
  // The host's 32-bit rows are blue, green, red, alpha.
  std::unique_ptr<uint8_t, decltype(&std::free)> pixels(rgba, &std::free);
  const size_t total = source.bytes();
  for (size_t i = 0; i < total; i += RGBA_BYTES)
    std::swap(rgba[i], rgba[i + 2]);
  front::ColorCensus census(source);
  host::ColorCounter counter(source.width, source.depth);
  for (int32_t y = 0; y < height; ++y) {
    census.addRow(rgba + source.rowBytes() * static_cast<size_t>(y));
    counter.addRow(rgba + source.rowBytes() * static_cast<size_t>(y));
  }

  const int32_t depth = front::defaultDepthOfPng(source, census);
  ImageFormat output;
  bool droppedAlpha = false;
  std::string reason;
  if (!front::outputFormat(source, census, depth, &output, &droppedAlpha, &reason)) {
    return refuse(reason);
  }
  front::RowConverter converter(source, output);
  const int32_t step = std::max(1, height / PROGRESS_STEPS);
  auto rows = [&](int32_t index, uint8_t* row, std::string* why) {
    if ((index + 1) % step == 0) reportProgress(index + 1, height);
    if (converter.convert(rgba + source.rowBytes() * static_cast<size_t>(index), row)) return true;
    *why = "the image changed while it was converted";
    return false;
  };
  host::MemorySink file;
  host::FileFailure failure;
  const host::XpmImage image{width, height, depth, output.palette};
  if (!host::writeXpm(filter(), image, name, rows, file, &failure)) return refuse(failure.words);
  out.file = std::move(file.bytes);
  std::vector<std::string> warnings;
  if (depth != front::DEPTH_PALETTE) {
    warnings.push_back(host::directColorWarning(
        host::directColorCause(census.partialAlpha(), depth == front::DEPTH_565, counter.count()),
        depth));
  }
  out.answer =
      "{\"bitsPerPixel\": " + std::to_string(depth) + ", \"warnings\": " + jsonList(warnings) + "}";
  return out.answer.c_str();
}

}  // extern "C"
