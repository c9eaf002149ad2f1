// The two kinds of output a conversion writes row by row: a PNG through libpng, an XPM through
// the filter's save.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "front/gzip.h"
#include "front/picture.h"
#include "front/png_io.h"
#include "host/host.h"
#include "host/memory_sink.h"
#include "host/xpm_file.h"
#include "tools/xpmtool/files.h"
#include "tools/xpmtool/progress.h"
#include "xpmfilter/records.h"

namespace xpmtool {

// Where the rows of a settled format go when the output is a PNG.
class PngOutput {
 public:
  explicit PngOutput(const OutputTarget& target) : target_(target) {}
  ~PngOutput() {
    if (file_ != nullptr && file_ != stdout) std::fclose(file_);
  }
  bool open(std::string* reason) {
    if (target_.toStdout) {
      file_ = stdout;
      return true;
    }
    pending_ = PendingOutput::create(target_, reason);
    if (!pending_) return false;
    file_ = std::fopen(pending_->path().c_str(), "wb");
    if (file_ == nullptr) *reason = systemReason(errno);
    return file_ != nullptr;
  }
  bool start(const ImageFormat& format, std::string* reason) {
    return told(writer_.start(file_, format, reason));
  }
  bool row(const uint8_t* row, std::string* reason) { return told(writer_.writeRow(row, reason)); }
  bool finish(std::string* reason) {
    if (!told(writer_.finish(reason))) return false;
    if (std::fflush(file_) != 0 || std::ferror(file_) != 0) {
      *reason = systemReason(errno);
      return told(false);
    }
    if (target_.toStdout) return true;
    std::FILE* file = file_;
    file_ = nullptr;
    if (std::fclose(file) != 0) {
      *reason = systemReason(errno);
      return false;
    }
    return pending_->commit(reason);
  }

 private:
  // A failure to write standard output is this output's to tell.
  bool told(bool written) const {
    if (!written && target_.toStdout) noteStdoutFailureTold();
    return written;
  }

  const OutputTarget& target_;
  std::unique_ptr<PendingOutput> pending_;
  std::FILE* file_ = nullptr;
  PngWriter writer_;
};

// The XPM output: the filter's save pulls its rows, each from the caller's nextRow, and its text
// goes to the target as it is written, None marked on the way (host/xpm_file.h).
class XpmOutput {
 public:
  XpmOutput(const host::Filter& filter, const OutputTarget& target, RowProgress& progress)
      : filter_(filter), target_(target), progress_(progress) {}

  // Saves format's rows, each filled by nextRow.
  bool save(const ImageFormat& format,
            const std::function<bool(uint8_t* row, std::string* reason)>& nextRow,
            std::string* reason) {
    host::XpmImage image{format.width, format.height, format.depth,
                         format.depth == DEPTH_PALETTE ? format.palette : std::vector<Rgba>{}};
    auto rows = [&](int32_t index, uint8_t* row, std::string* why) {
      progress_.row(index, format.height, "writing");
      return nextRow(row, why);
    };
    // The array is named after the file written (a link's target), or a compressed file's name.
    const bool compressed = isGzipName(target_.path);
    const std::string fileName = target_.toStdout ? "image"
                                 : compressed     ? target_.path
                                                  : target_.file;
    reason->clear();
    std::unique_ptr<PendingOutput> pending;
    if (!target_.toStdout) {
      pending = PendingOutput::create(target_, reason);
      if (!pending) return false;
    }
    host::FileFailure failure;
    if (compressed) {
      host::MemorySink text;
      if (!host::writeXpm(filter_, image, fileName, rows, text, &failure)) {
        *reason = failure.words;
        return false;
      }
      return writeCompressed(text.bytes, pending.get(), reason);
    }
    if (target_.toStdout) {
      std::fflush(stdout);
      DescriptorSink out(STDOUT_FILENO);
      if (host::writeXpm(filter_, image, fileName, rows, out, &failure)) return true;
      if (out.error() != 0) noteStdoutFailureTold();
      *reason = failure.words;
      return false;
    }
    const int descriptor = ::open(pending->path().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (descriptor < 0) {
      *reason = systemReason(errno);
      return false;
    }
    DescriptorSink out(descriptor);
    const bool written = host::writeXpm(filter_, image, fileName, rows, out, &failure);
    if (::close(descriptor) != 0 && written) {
      *reason = systemReason(errno);
      return false;
    }
    if (!written) {
      *reason = failure.words;
      return false;
    }
    return pending->commit(reason);
  }

 private:
  // The XPM text compressed, to standard output or the pending file.
  bool writeCompressed(const std::vector<uint8_t>& text, PendingOutput* pending,
                       std::string* reason) {
    std::vector<uint8_t> bytes;
    if (!gzip(text, &bytes, reason)) return false;
    std::FILE* file = target_.toStdout ? stdout : std::fopen(pending->path().c_str(), "wb");
    if (file == nullptr) {
      *reason = systemReason(errno);
      return false;
    }
    bool written =
        std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size() && std::fflush(file) == 0;
    if (!written) *reason = systemReason(errno);
    if (file != stdout && std::fclose(file) != 0 && written) {
      *reason = systemReason(errno);
      written = false;
    }
    if (!written) return false;
    return target_.toStdout || pending->commit(reason);
  }

  const host::Filter& filter_;
  const OutputTarget& target_;
  RowProgress& progress_;
};

}  // namespace xpmtool
