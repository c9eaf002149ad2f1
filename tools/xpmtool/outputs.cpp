#include "tools/xpmtool/outputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "front/xpm_input.h"
#include "host/none_entries.h"
#include "src/xpm/xpm.h"
#include "tools/xpmtool/files.h"

namespace xpmtool {
namespace {

constexpr size_t COPY_BLOCK_BYTES = size_t{1} << 20;
constexpr size_t HEADER_READ_BYTES = 64 * 1024;  // holds the header and 256 colour lines
// The array name of an XPM on standard output, which has no file name.
constexpr char STDOUT_ARRAY_NAME[] = "image";

// The line that declares the array of a save under fileName, as the filter's writer writes it.
std::string declarationOf(const std::u16string& fileName) {
  char name[XPM_ARRAY_NAME_MAX + 1];
  xpmArrayName(fileName.c_str(), name);
  std::string line(XPM_ARRAY_LINE_OPEN);
  line += name;
  line += XPM_ARRAY_LINE_CLOSE;
  return line;
}

// The first lines of a file the filter saved under the name savedAs, their array renamed as a
// save under name names it; false when they do not declare it as the filter's writer does.
bool renameArray(std::string* head, const std::u16string& savedAs, const std::u16string& name) {
  const std::string saved = declarationOf(savedAs);
  size_t at = head->find(saved);
  if (at == std::string::npos) return false;
  head->replace(at, saved.size(), declarationOf(name));
  return true;
}

// A read that a signal does not cut short: the bytes read, 0 at the end, -1 with errno.
ssize_t readAt(int descriptor, uint8_t* to, size_t size, off_t offset) {
  for (;;) {
    ssize_t got = ::pread(descriptor, to, size, offset);
    if (got >= 0 || errno != EINTR) return got;
  }
}

}  // namespace

std::unique_ptr<host::OutputFile> openOutput(const std::string& path, std::string* reason) {
  host::OutputFailure failure;
  std::unique_ptr<host::OutputFile> file = host::OutputFile::open(path, {}, &failure);
  if (!file) *reason = failure.reason;
  return file;
}

bool PngOutput::finish(std::string* reason) {
  if (!writer_.finish(reason)) return false;
  host::OutputFailure failure;
  if (output_.file->commit(&failure)) return true;
  *reason = failure.reason;
  return false;
}

SavedText::~SavedText() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

bool SavedText::open(std::string* reason) {
  std::error_code error;
  std::string place = std::filesystem::temp_directory_path(error).string();
  if (error) place = "/tmp";
  descriptor_ = ::open(place.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (descriptor_ < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // No unnamed temporaries here: a named one, unnamed at once.
    std::string name = place + "/.xpmtool-XXXXXX";
    descriptor_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (descriptor_ >= 0) ::unlink(name.c_str());
  }
  if (descriptor_ < 0) {
    *reason = systemReason(errno);
    return false;
  }
  kernelName_ = host::toFileName("/proc/self/fd/" + std::to_string(descriptor_));
  return true;
}

std::string SavedText::writeFailure() const {
  struct stat status {};
  if (::fstat(descriptor_, &status) != 0) return systemReason(errno);
  std::vector<uint8_t> block(COPY_BLOCK_BYTES);
  if (::pwrite(descriptor_, block.data(), block.size(), status.st_size) < 0 ||
      ::fsync(descriptor_) != 0) {
    return systemReason(errno);
  }
  return {};
}

bool SavedText::copyTo(host::ByteSink& out, const std::string& arrayName,
                       const std::vector<bool>& transparent, std::string* reason) const {
  std::vector<uint8_t> block(std::max(HEADER_READ_BYTES, COPY_BLOCK_BYTES));
  ssize_t got = readAt(descriptor_, block.data(), HEADER_READ_BYTES, 0);
  if (got < 0) {
    *reason = systemReason(errno);
    return false;
  }
  std::string head(block.begin(), block.begin() + got);
  if (!renameArray(&head, kernelName_, host::toFileName(arrayName))) {
    *reason = "the filter wrote a header of another layout";
    return false;
  }
  if (std::find(transparent.begin(), transparent.end(), true) != transparent.end()) {
    size_t sectionEnd = 0;
    std::string section;
    if (!host::rewriteNoneEntries(reinterpret_cast<const uint8_t*>(head.data()), head.size(),
                                  transparent, &section, &sectionEnd)) {
      *reason = host::OTHER_SECTION_LAYOUT;
      return false;
    }
    head = section + head.substr(sectionEnd);
  }
  auto sent = [&](const uint8_t* data, size_t size) {
    if (out.write(data, size)) return true;
    *reason = systemReason(out.error());
    return false;
  };
  if (!sent(reinterpret_cast<const uint8_t*>(head.data()), head.size())) return false;
  for (off_t at = got;; at += got) {
    got = readAt(descriptor_, block.data(), block.size(), at);
    if (got < 0) {
      *reason = systemReason(errno);
      return false;
    }
    if (got == 0) return true;
    if (!sent(block.data(), size_t(got))) return false;
  }
}

bool XpmOutput::save(const ImageFormat& format,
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
  std::string rowReason;
  host::SaveOptions options;
  options.recordRows = false;
  options.rowSource = [&](int32_t index, uint8_t* row) {
    progress_.row(index, format.height, "writing");
    return nextRow(row, &rowReason);
  };

  SavedText text;
  reason->clear();
  if (!text.open(reason)) return false;
  host::SaveResult saved = filter_.save(image, text.kernelName(), options);
  if (saved.result != FLT_OK) {
    if (!rowReason.empty()) {
      *reason = rowReason;
    } else if (saved.result == FLT_ERR_OPEN) {
      *reason = text.writeFailure();
    }
    if (reason->empty()) *reason = describeResult(saved.result, Stage::Save);
    return false;
  }
  return send(text, transparent, reason);
}

bool XpmOutput::send(const SavedText& text, const std::vector<bool>& transparent,
                     std::string* reason) {
  const std::string arrayName = output_.path == "-" ? STDOUT_ARRAY_NAME : output_.path;
  host::OutputFailure failure;
  if (isGzipName(output_.path)) {
    GzipSink compressed(*output_.file);
    if (!text.copyTo(compressed, arrayName, transparent, reason) || !compressed.finish(reason)) {
      return false;
    }
  } else if (!text.copyTo(*output_.file, arrayName, transparent, reason)) {
    return false;
  }
  if (output_.file->commit(&failure)) return true;
  *reason = failure.reason;
  return false;
}

}  // namespace xpmtool
