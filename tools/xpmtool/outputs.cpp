/*
 * Opens, fills and completes the outputs of a conversion. The file from openOutput receives either
 * the PNG writer's bytes or the text of the filter's save, and commit is the last step of both
 * ways. A step that fails returns at once with its words in reason, so an incomplete output is
 * never committed.
 */
#include "tools/xpmtool/outputs.h"

#include "host/xpm_file.h"

namespace xpmtool {

// The front-end library is this program's vocabulary.
using namespace front;
namespace {

// The array name of an XPM on standard output, which has no file name.
constexpr char STDOUT_ARRAY_NAME[] = "image";

}  // namespace

std::unique_ptr<host::OutputFile> openOutput(const std::string& path, std::string* reason,
                                             bool seenMissing) {
  host::OutputFailure failure;
  host::OutputOptions options;
  options.seenMissing = seenMissing;
  std::unique_ptr<host::OutputFile> file = host::OutputFile::open(path, options, &failure);
  if (!file) *reason = failure.reason;
  return file;
}

bool commit(Output& output, std::string* reason) {
  host::OutputFailure failure;
  if (output.file->commit(&failure)) return true;
  *reason = failure.reason;
  return false;
}

bool PngOutput::finish(std::string* reason) {
  // The order matters: commit runs only when the end of the PNG has been written.
  return writer_.finish(reason) && commit(output_, reason);
}

bool XpmOutput::save(const ImageFormat& format,
                     const std::function<bool(uint8_t* row, std::string* reason)>& nextRow,
                     std::string* reason) {
  const host::XpmImage image = xpmImageOf(format);
  // writeXpm pulls the rows through this, so progress advances as the filter asks for them.
  auto rows = [&](int32_t index, uint8_t* row, std::string* why) {
    progress_.row(index, format.height, "writing");
    return nextRow(row, why);
  };
  const std::string arrayName = output_.path == "-" ? STDOUT_ARRAY_NAME : output_.path;
  host::FileFailure failure;
  if (isGzipName(output_.path)) {
    GzipSink compressed(*output_.file);
    if (!host::writeXpm(filter_, image, arrayName, rows, compressed, &failure)) {
      *reason = failure.words;
      return false;
    }
    // The gzip stream must be ended before commit.
    if (!compressed.finish(reason)) return false;
  } else if (!host::writeXpm(filter_, image, arrayName, rows, *output_.file, &failure)) {
    *reason = failure.words;
    return false;
  }
  return commit(output_, reason);
}

}  // namespace xpmtool
