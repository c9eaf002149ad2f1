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
std::unique_ptr<host::OutputFile> openOutput(const std::string& path, std::string* reason);

// Where the rows of a settled format go when the output is a PNG.
class PngOutput {
 public:
  explicit PngOutput(Output& output) : output_(output) {}
  bool start(const ImageFormat& format, std::string* reason) {
    return writer_.start(*output_.file, format, reason);
  }
  bool row(const uint8_t* row, std::string* reason) { return writer_.writeRow(row, reason); }
  bool finish(std::string* reason);

 private:
  Output& output_;
  PngWriter writer_;
};

// The text of one XPM save on its way to the output: an unnamed temporary file, which the filter
// writes through its name in /proc and which is then copied into the output with the host's
// changes (the array named after the output, transparent entries None).
class SavedText {
 public:
  SavedText() = default;
  SavedText(const SavedText&) = delete;
  SavedText& operator=(const SavedText&) = delete;
  ~SavedText();

  // A temporary in the system's temporary directory, so that the output's file system needs no
  // more room than the output itself.
  bool open(std::string* reason);
  // The name the filter opens it by.
  const std::u16string& kernelName() const { return kernelName_; }
  // Why writing it failed, as the system says when it is asked to write there; empty when the
  // system finds no fault.
  std::string writeFailure() const;
  // The text into out, its array named as a save under arrayName names it and the transparent
  // entries' colours None; false with a reason.
  bool copyTo(host::ByteSink& out, const std::string& arrayName,
              const std::vector<bool>& transparent, std::string* reason) const;

 private:
  int descriptor_ = -1;
  std::u16string kernelName_;
};

// The XPM output: the filter's save pulls its rows, each from the caller's nextRow.
class XpmOutput {
 public:
  XpmOutput(const host::Filter& filter, Output& output, RowProgress& progress)
      : filter_(filter), output_(output), progress_(progress) {}

  // Saves format's rows, each filled by nextRow, marks the transparent entries None, compresses
  // the text when the output's name ends in ".gz", and completes the output.
  bool save(const ImageFormat& format,
            const std::function<bool(uint8_t* row, std::string* reason)>& nextRow,
            std::string* reason);

 private:
  bool send(const SavedText& text, const std::vector<bool>& transparent, std::string* reason);

  const host::Filter& filter_;
  Output& output_;
  RowProgress& progress_;
};

}  // namespace xpmtool
