// xpmtool's inputs and outputs as the system has them: an input read once (one version of its
// bytes, its identity kept), and an output written under a temporary name beside its target and
// put in place only when complete.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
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
  Format format = Format::Unknown;
  std::string refusal;  // why it is neither, when format is Unknown
};

// One input, read once, whole, through one open descriptor: a regular file, standard input ("-"),
// a pipe or a device alike. Its first bytes decide its format (a gzip file's after expanding),
// and one that is neither XPM nor PNG is refused before the rest is read. An XPM input becomes one
// version of its bytes (host/file_version.h), which every reading of it sees whatever happens to
// the file meanwhile; a PNG input is held as the chunks the reader uses.
class Input {
 public:
  // Reads the input, within the limits; false with a reason.
  bool open(const std::string& path, const host::Limits& limits, std::string* reason);
  // Opens the input and reads its first bytes only, for its format and identity; false with a
  // reason.
  bool identify(const std::string& path, InputKind* kind, std::string* reason);
  Input() = default;
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  ~Input();

  const std::string& path() const { return path_; }
  Format format() const { return format_; }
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
  bool openDescriptor(const std::string& path, std::string* reason);
  bool readXpm(const host::Limits& limits, std::string* reason);
  bool readPng(const host::Limits& limits, std::string* reason);
  bool readGzip(const host::Limits& limits, std::string* reason);
  static std::string refusalOfHead(const std::vector<uint8_t>& head);

  std::string path_;
  host::FileVersion version_;
  Format format_ = Format::Unknown;
  bool gzipped_ = false;
  int descriptor_ = -1;
  struct stat status_ {};
  std::vector<uint8_t> head_;  // the first bytes, read to decide the format
  size_t bytes_ = 0;
  std::vector<uint8_t> pngBytes_;
};

// Where an output goes. "-" is standard output. A symbolic link is followed to the file it names,
// which is then written, as shell redirection does.
struct OutputTarget {
  std::string path;  // as the user named it
  std::string file;  // the file written: the path with symbolic links followed
  bool toStdout = false;
  bool exists = false;
  struct stat status {};
};

// Resolves path; false with a reason when it cannot be written (a directory, a file the user may
// not write, a link that loops).
bool resolveOutput(const std::string& path, OutputTarget* target, std::string* reason);

// At most this many outputs are pending at once: a batch runs no more jobs.
inline constexpr int PENDING_OUTPUTS_MAX = 256;

// A temporary file beside the target, removed unless committed; a signal that ends the program
// removes it too. A replaced file's mode carries over.
class PendingOutput {
 public:
  static std::unique_ptr<PendingOutput> create(const OutputTarget& target, std::string* reason);
  ~PendingOutput();
  PendingOutput(const PendingOutput&) = delete;
  PendingOutput& operator=(const PendingOutput&) = delete;

  const std::string& path() const { return path_; }
  bool commit(std::string* reason);
  // Why writing the temporary failed, as the system says when it is asked to write there; empty
  // when the system finds no fault.
  std::string writeFailure() const;
  // A temporary of the system's temporary directory whose name begins with stem, for an output
  // to standard output that must be complete before it is sent; it is always removed.
  static std::unique_ptr<PendingOutput> createScratch(const std::string& stem, std::string* reason);

 private:
  PendingOutput(std::string target, std::string path, int slot)
      : target_(std::move(target)), path_(std::move(path)), slot_(slot) {}
  std::string target_;
  std::string path_;
  int slot_;
  std::optional<mode_t> mode_;  // the mode of the file it replaces
  bool committed_ = false;
};

// Copies the file at path to standard output; false with the system's reason.
bool sendToStdout(const std::string& path, std::string* reason);

// A failed write of standard output is told once: by the output that failed, or at the end.
void noteStdoutFailureTold();
bool stdoutFailureTold();

// Removes every pending temporary; safe in a signal handler.
void removePendingOutputs();

// Bytes written to a file descriptor as they come (standard output, or a pending output's
// temporary), the system's error kept.
class DescriptorSink : public host::ByteSink {
 public:
  explicit DescriptorSink(int descriptor) : descriptor_(descriptor) {}
  bool write(const uint8_t* data, size_t size) override;
  int error() const override { return error_; }

 private:
  int descriptor_;
  int error_ = 0;
};

}  // namespace xpmtool
