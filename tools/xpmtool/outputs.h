// The two kinds of output a conversion writes row by row: a PNG through libpng, an XPM through
// the filter's save.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "front/gzip.h"
#include "front/picture.h"
#include "front/png_io.h"
#include "front/xpm_input.h"
#include "host/host.h"
#include "host/none_entries.h"
#include "host/standin_kernel.h"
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

// The XPM output: the filter's save pulls its rows, each from the caller's nextRow.
class XpmOutput {
 public:
  XpmOutput(const host::Filter& filter, const OutputTarget& target, RowProgress& progress)
      : filter_(filter), target_(target), progress_(progress) {}

  // Saves format's rows, each filled by nextRow, then marks the transparent entries None.
  bool save(const ImageFormat& format,
            const std::function<bool(uint8_t* row, std::string* reason)>& nextRow,
            std::string* reason) {
    host::Image image;
    image.width = format.width;
    image.height = format.height;
    image.bitsPerPixel = format.depth;
    image.rowOrder = FLT_ROW_ORDER_TOP_DOWN;
    std::vector<bool> transparent;
    if (format.depth == DEPTH_PALETTE) {
      image.colorCount = static_cast<int32_t>(format.palette.size());
      for (size_t i = 0; i < format.palette.size(); ++i) {
        const Rgba& entry = format.palette[i];
        image.setColor(static_cast<int32_t>(i), entry.red, entry.green, entry.blue);
        transparent.push_back(entry.alpha == TRANSPARENT);
      }
    }
    bool anyTransparent = format.hasTransparentEntry();
    std::string rowReason;
    host::SaveOptions options;
    options.recordRows = false;
    options.rowSource = [&](int32_t index, uint8_t* row) {
      progress_.row(index, format.height, "writing");
      return nextRow(row, &rowReason);
    };

    // A compressed file takes the XPM from a kernel memory file. Standard output gets the file
    // once it is complete, from a temporary of its own, so that it costs no more memory than a
    // file does.
    bool inMemory = isGzipName(target_.path);
    reason->clear();
    std::unique_ptr<PendingOutput> pending = target_.toStdout
                                                 ? PendingOutput::createScratch("image", reason)
                                                 : PendingOutput::create(target_, reason);
    if (!pending) return false;
    std::u16string name = host::toFileName(pending->path());
    if (inMemory) {
      // The array name comes from the part before the first '.'.
      static std::atomic<unsigned> counter{0};
      std::string stem = target_.toStdout ? "image" : arrayNameOf(target_.path);
      name = host::toFileName(stem + ".xpmtool-output-" + std::to_string(::getpid()) + "-" +
                              std::to_string(++counter));
      standinPutMemoryFile(name.c_str(), nullptr, 0);
    }
    struct MemoryFileRelease {
      const std::u16string* name;
      bool active;
      ~MemoryFileRelease() {
        if (active) standinPutMemoryFile(name->c_str(), nullptr, 0);
      }
    } release{&name, inMemory};

    host::SaveResult saved = filter_.save(image, name, options);
    if (saved.result != FLT_OK) {
      if (!rowReason.empty()) {
        *reason = rowReason;
      } else if (saved.result == FLT_ERR_OPEN && !inMemory) {
        *reason = pending->writeFailure();
      }
      if (reason->empty()) *reason = describeResult(saved.result, Stage::Save);
      return false;
    }
    if (inMemory) return writeFromMemory(name, transparent, anyTransparent, pending.get(), reason);
    if (anyTransparent && !markNoneEntriesInPlace(pending->path(), transparent, reason)) {
      return false;
    }
    if (target_.toStdout) return sendToStdout(pending->path(), reason);
    return pending->commit(reason);
  }

 private:
  // The file name up to its first '.', which the filter makes the array's name.
  static std::string arrayNameOf(const std::string& path) {
    std::string file = std::filesystem::path(path).filename().string();
    return file.substr(0, file.find('.'));
  }

  // The memory file's XPM, with None marked and compressed when the name ends in ".gz", to
  // standard output or the pending file.
  bool writeFromMemory(const std::u16string& name, const std::vector<bool>& transparent,
                       bool anyTransparent, PendingOutput* pending, std::string* reason) {
    const uint8_t* data = nullptr;
    size_t size = 0;
    standinGetMemoryFile(name.c_str(), &data, &size);
    std::vector<uint8_t> bytes(data, data + size);
    if (anyTransparent && !host::markNoneEntries(&bytes, transparent)) {
      *reason = host::OTHER_SECTION_LAYOUT;
      return false;
    }
    if (isGzipName(target_.path)) {
      std::vector<uint8_t> compressed;
      if (!gzip(bytes, &compressed, reason)) return false;
      bytes = std::move(compressed);
    }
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
