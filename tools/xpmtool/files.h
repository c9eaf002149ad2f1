// xpmtool's inputs as the system has them: an input read once (one version of its bytes, its
// identity kept). Outputs are the host kit's (host/output_file.h).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "front/input_format.h"
#include "host/byte_sink.h"
#include "host/file_version.h"
#include "host/limits.h"

namespace xpmtool {

// The system's reason for the last failed call, as strerror gives it (host/system_words.h).
std::string systemReason(int error);

// How an input begins: its first bytes tell its format, or that it is neither.
struct InputKind {
  front::Format format = front::Format::Unknown;
  std::string refusal;  // why it is neither, when format is Unknown
};

// One input, read once, whole, through one open descriptor: a regular file, standard input ("-"),
// a pipe or a device alike. Its first bytes decide its format (a gzip file's after expanding),
// and one that is neither XPM nor PNG is refused before the rest is read. An XPM input becomes one
// version of its bytes (host/file_version.h), which every reading of it sees whatever happens to
// the file meanwhile; a PNG input is held as the chunks the reader uses.
class Input {
 public:
  // Reads the input, within the limits; false with a reason. The same as openFile, identify and
  // read one after the other, with an input of neither format refused.
  bool open(const std::string& path, const host::Limits& limits, std::string* reason);
  // Opens the input and reads nothing of it yet: its status() tells what it is. False with a
  // reason.
  bool openFile(const std::string& path, std::string* reason);
  // Reads the first bytes of the opened input, for its format; false with a reason.
  bool identify(InputKind* kind, std::string* reason);
  // Reads the rest of an identified input of either format, within the limits, and closes it; a
  // gzip file is expanded, and its format is then that of its bytes. False with a reason.
  bool read(const host::Limits& limits, std::string* reason);
  Input() = default;
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  ~Input();

  const std::string& path() const { return path_; }
  front::Format format() const { return format_; }
  // The file was gzip-compressed; it is held expanded.
  bool gzipped() const { return gzipped_; }
  // An XPM input's bytes, and the kernel name they are read under.
  const host::FileVersion& version() const { return version_; }
  const std::u16string& kernelName() const { return version_.name(); }
  // Bytes the input held (of a PNG: the bytes kept).
  size_t bytes() const { return bytes_; }
  // A PNG input's bytes, handed over once.
  std::vector<uint8_t> takeBytes() { return std::move(pngBytes_); }
  // The file's status when it was opened (its device and inode tell when an output would
  // replace it).
  const struct stat& status() const { return status_; }

 private:
  bool readXpm(const host::Limits& limits, std::string* reason);
  bool readPng(const host::Limits& limits, std::string* reason);
  bool readGzip(const host::Limits& limits, std::string* reason);

  std::string path_;
  host::FileVersion version_;
  front::Format format_ = front::Format::Unknown;
  bool gzipped_ = false;
  int descriptor_ = -1;
  struct stat status_ {};
  std::vector<uint8_t> head_;  // the first bytes, read to decide the format
  size_t bytes_ = 0;
  std::vector<uint8_t> pngBytes_;
};

}  // namespace xpmtool
