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
#include "front/json.h"
#include "front/picture.h"
#include "front/xpm_input.h"
#include "host/diagnose.h"
#include "host/host.h"
#include "host/none_entries.h"
#include "host/standin_kernel.h"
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

using xpmtool::ImageFormat;
using xpmtool::Rgba;

constexpr char16_t INPUT_NAME[] = u"input";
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
    out += xpmtool::jsonString(item);
  }
  return out + "]";
}

const char* refuse(const std::string& reason) {
  Outcome& out = freshOutcome();
  out.answer = "{\"error\": " + xpmtool::jsonString(reason) + "}";
  return out.answer.c_str();
}

// The palette the filter attached, with the entries that say None transparent.
void readPalette(const FltBitmap& bitmap, const xpmtool::ColorEntries& colorEntries,
                 ImageFormat* format) {
  int32_t count = std::clamp(bitmap.colorCount, 0, FLT_PALETTE_ENTRIES);
  const auto* entries = static_cast<const uint8_t*>(bitmap.palette);
  format->palette.clear();
  for (int32_t i = 0; i < count && entries != nullptr; ++i) {
    const uint8_t* entry = entries + static_cast<size_t>(i) * FLT_PALETTE_ENTRY_BYTES;
    Rgba color{entry[2], entry[1], entry[0], xpmtool::OPAQUE};
    const auto position = static_cast<size_t>(i);
    if (position < colorEntries.none.size() && colorEntries.none[position])
      color.alpha = xpmtool::TRANSPARENT;
    format->palette.push_back(color);
  }
}

// Why fltInfo refused the file, in xpmtool's words.
std::string infoFailure(int32_t result) {
  if (result == FLT_ERR_FORMAT) return xpmtool::unrecognisedFile(INPUT_NAME);
  return xpmtool::describeResult(result, xpmtool::Stage::Info);
}

// A refused load's cause in xpmtool's words: for the results that stand for several causes, the
// module's own load runs on the same file, and its failure record tells which one it is.
std::string loadFailure(int32_t result) {
  if (result == FLT_ERR_READ || result == FLT_ERR_DEPTH || result == FLT_ERR_PARAM) {
    const host::Diagnosis diagnosis = host::diagnoseFile(INPUT_NAME, host::Refusal::Load);
    if (diagnosis.failure.failed()) return diagnosis.words;
  }
  return xpmtool::describeResult(result, xpmtool::Stage::Load);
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
std::vector<std::string> checkLines(const xpmtool::ColorEntries& entries) {
  const xpmtool::CheckResult result = xpmtool::checkColors(entries, false);
  std::vector<std::string> lines;
  for (const xpmtool::CheckFinding& finding : result.findings) {
    lines.push_back(std::to_string(finding.line) + ": '" + xpmtool::printable(finding.code) +
                    "': " + finding.text);
  }
  lines.push_back(xpmtool::summaryOf(result));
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
  standinPutMemoryFile(INPUT_NAME, bytes, size);
  std::free(bytes);

  auto info = std::make_unique<FltImageInfo>();
  const int32_t infoResult = filter().info(INPUT_NAME, info.get());
  if (infoResult != FLT_OK) {
    return refuse(infoFailure(infoResult));
  }
  ImageFormat format;
  format.width = info->width;
  format.height = info->height;
  format.depth = info->bitsPerPixel;
  if (format.width <= 0 || format.height <= 0) {
    return refuse("the image has no pixels (" + std::to_string(format.width) + " x " +
                  std::to_string(format.height) + ")");
  }
  const xpmtool::ColorEntries entries = xpmtool::readColorEntries(INPUT_NAME);

  out.pixels.reserve(rgbaReserve(format.width, format.height, size));
  std::unique_ptr<xpmtool::ColorCounter> counter;
  std::vector<Rgba> colors;
  const int32_t step = std::max(1, format.height / PROGRESS_STEPS);
  int32_t expected = 0;
  std::string sinkReason;
  auto sink = [&](const FltBitmap& bitmap, int32_t index, const uint8_t* row) {
    if (index != expected) {
      sinkReason = "the filter delivered row " + std::to_string(index + 1) + " out of order";
      return host::ROWS_REFUSED;
    }
    if (index == 0) {
      // Sized only now: a row delivered shows that the file really holds one.
      colors.resize(static_cast<size_t>(format.width));
      if (format.depth == xpmtool::DEPTH_PALETTE) readPalette(bitmap, entries, &format);
      counter = std::make_unique<xpmtool::ColorCounter>(format);
    }
    counter->addRow(row);
    xpmtool::decodeRow(format, row, colors.data());
    appendRgba(colors, &out.pixels);
    if (++expected % step == 0) reportProgress(expected, format.height);
    return FLT_CALLBACK_GO_ON;
  };
  host::LoadOptions options = host::streamingLoad(format.width, format.height, format.depth, sink);
  const host::LoadResult loaded =
      filter().loadRows(INPUT_NAME, options, host::rowBytesOf(format.width, format.depth));
  if (loaded.result == host::ROWS_REFUSED) return refuse(sinkReason);
  if (loaded.result != FLT_OK) return refuse(loadFailure(loaded.result));
  if (expected != format.height) return refuse("the filter delivered fewer rows than it announced");

  out.answer = "{\"width\": " + std::to_string(format.width) +
               ", \"height\": " + std::to_string(format.height) +
               ", \"bitsPerPixel\": " + std::to_string(format.depth) +
               ", \"imageSize\": " + std::to_string(info->imageSize) +
               ", \"colors\": " + std::to_string(counter->count());
  if (format.depth == xpmtool::DEPTH_PALETTE) {
    out.answer += ", \"paletteSize\": " + std::to_string(format.palette.size());
  }
  out.answer += ", \"findings\": " + jsonList(checkLines(entries)) + "}";
  standinRemoveMemoryFiles();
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
  source.depth = xpmtool::DEPTH_RGBA;
  // The host's 32-bit rows are blue, green, red, alpha.
  std::unique_ptr<uint8_t, decltype(&std::free)> pixels(rgba, &std::free);
  const size_t total = source.bytes();
  for (size_t i = 0; i < total; i += RGBA_BYTES)
    std::swap(rgba[i], rgba[i + 2]);
  xpmtool::ColorCensus census(source);
  xpmtool::ColorCounter counter(source);
  for (int32_t y = 0; y < height; ++y) {
    census.addRow(rgba + source.rowBytes() * static_cast<size_t>(y));
    counter.addRow(rgba + source.rowBytes() * static_cast<size_t>(y));
  }

  const int32_t depth = xpmtool::defaultDepthOfPng(source, census);
  ImageFormat output;
  bool droppedAlpha = false;
  std::string reason;
  if (!xpmtool::outputFormat(source, census, depth, &output, &droppedAlpha, &reason)) {
    return refuse(reason);
  }
  host::Image image;
  image.width = width;
  image.height = height;
  image.bitsPerPixel = depth;
  image.rowOrder = FLT_ROW_ORDER_TOP_DOWN;
  std::vector<bool> transparent;
  for (size_t i = 0; i < output.palette.size(); ++i) {
    const Rgba& entry = output.palette[i];
    image.setColor(static_cast<int32_t>(i), entry.red, entry.green, entry.blue);
    transparent.push_back(entry.alpha == xpmtool::TRANSPARENT);
  }
  image.colorCount = static_cast<int32_t>(output.palette.size());

  xpmtool::RowConverter converter(source, output);
  const int32_t step = std::max(1, height / PROGRESS_STEPS);
  host::SaveOptions options;
  options.rowSource = [&](int32_t index, uint8_t* row) {
    if ((index + 1) % step == 0) reportProgress(index + 1, height);
    return converter.convert(rgba + source.rowBytes() * static_cast<size_t>(index), row);
  };
  const std::u16string fileName = host::toFileName(name);
  standinPutMemoryFile(fileName.c_str(), nullptr, 0);
  const host::SaveResult saved = filter().save(image, fileName, options);
  if (saved.result != FLT_OK) {
    return refuse("the filter could not write the image (result " + std::to_string(saved.result) +
                  ")");
  }
  const uint8_t* data = nullptr;
  size_t size = 0;
  standinGetMemoryFile(fileName.c_str(), &data, &size);
  out.file.assign(data, data + size);
  standinRemoveMemoryFiles();
  if (output.hasTransparentEntry() && !host::markNoneEntries(&out.file, transparent)) {
    return refuse(host::OTHER_SECTION_LAYOUT);
  }
  std::vector<std::string> warnings;
  if (depth != xpmtool::DEPTH_PALETTE) {
    warnings.push_back(xpmtool::directColorWarning(
        xpmtool::directColorCause(census.partialAlpha(), depth, counter.count()), depth));
  }
  out.answer =
      "{\"bitsPerPixel\": " + std::to_string(depth) + ", \"warnings\": " + jsonList(warnings) + "}";
  return out.answer.c_str();
}

}  // extern "C"
