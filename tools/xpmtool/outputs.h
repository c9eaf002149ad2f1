// The two kinds of output a conversion writes row by row: a PNG through libpng, an XPM through
// the filter's save. Both go into the host kit's output file (host/output_file.h), which puts a
// regular file in place only when it is complete and writes anything else in place.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "front/gzip.h"
#include "front/picture.h"
#include "front/png_io.h"
#include "host/host.h"
#include "host/output_file.h"
#include "tools/xpmtool/progress.h"
#include "xpmfilter/records.h"

namespace xpmtool {

// One output of a conversion: the path as the user named it ("-" is standard output), and the
// file opened for it.
struct Output {
  std::string path;
  std::unique_ptr<host::OutputFile> file;
};

// Opens path for output; null with the system's reason when it cannot be written (a directory, a
// file the user may not write, a FIFO without a reader, a link the kernel does not follow).
// seenMissing: the caller saw that path names nothing (host/output_file.h).
std::unique_ptr<host::OutputFile> openOutput(const std::string& path, std::string* reason,
                                             bool seenMissing = false);

// Puts the complete output in place (a regular file) or ends it; false with the system's reason.
bool commit(Output& output, std::string* reason);

// Where the rows of a settled format go when the output is a PNG.
class PngOutput {
 public:
  explicit PngOutput(Output& output) : output_(output) {}
  bool start(const front::ImageFormat& format, std::string* reason) {
    return writer_.start(*output_.file, format, reason);
  }
  bool row(const uint8_t* row, std::string* reason) { return writer_.writeRow(row, reason); }
  bool finish(std::string* reason);

 private:
  Output& output_;
  front::PngWriter writer_;
};

// The XPM output: the filter's save pulls its rows, each from the caller's nextRow, and its text
// goes into the output as the filter writes it, None marked on the way (host/xpm_file.h).
class XpmOutput {
 public:
  XpmOutput(const host::Filter& filter, Output& output, RowProgress& progress)
      : filter_(filter), output_(output), progress_(progress) {}

  // Saves format's rows, each filled by nextRow, compressed when the output's name ends in
  // ".gz", and completes the output.
  bool save(const front::ImageFormat& format,
            const std::function<bool(uint8_t* row, std::string* reason)>& nextRow,
            std::string* reason);

 private:
  const host::Filter& filter_;
  Output& output_;
  RowProgress& progress_;
};

}  // namespace xpmtool
