// xpmtool's inputs and outputs as the system has them: an input read once (a pipe into a kernel
// memory file, a regular file by name with its identity kept), and an output written under a
// temporary name beside its target and put in place only when complete.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "front/input_format.h"

namespace xpmtool {

// The system's reason for the last failed call, as strerror gives it.
std::string systemReason(int error);

// Pixels a PNG may have unless the user allows more (--max-pixels): as many as Pillow takes before
// it refuses an image as a decompression bomb.
inline constexpr uint64_t DEFAULT_MAX_PIXELS = 178956970;

// Inputs larger than this many bytes per pixel of the pixel limit, plus a little for the colour
// section, are refused: more than the direct-colour form's two characters per byte of a 32-bit
// pixel and a row's quotes and comma need.
inline constexpr uint64_t INPUT_BYTES_PER_PIXEL = 16;
inline constexpr uint64_t INPUT_BYTES_BESIDE_PIXELS = uint64_t{1} << 20;
uint64_t inputLimitOf(uint64_t maxPixels);

// How an input begins: its first bytes tell its format, or that it is neither.
struct InputKind {
  Format format = Format::Unknown;
  std::string refusal;  // why it is neither, when format is Unknown
};

// One input, read once, whole, through one open descriptor: a regular file, standard input ("-"),
// a pipe or a device alike. Its first bytes decide its format (a gzip file's after expanding),
// and one that is neither XPM nor PNG is refused before the rest is read. An XPM input becomes a
// stand-in kernel memory file, which both of the filter's calls open, so that they see the same
// bytes whatever happens to the file meanwhile; a PNG input is held as the chunks the reader uses.
class Input {
 public:
  // Reads the input, at most maxBytes of it; false with a reason.
  bool open(const std::string& path, uint64_t maxBytes, std::string* reason);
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
  // The kernel name of an XPM input's bytes.
  const std::u16string& kernelName() const { return kernelName_; }
  // Bytes the input held (of a PNG: the bytes kept).
  size_t bytes() const { return bytes_; }
  // A PNG input's bytes, handed over once.
  std::vector<uint8_t> takeBytes() { return std::move(pngBytes_); }
  // The file's status when it was opened (its device and inode tell when an output would
  // replace it).
  const struct stat& status() const { return status_; }

 private:
  bool openDescriptor(const std::string& path, std::string* reason);
  bool readXpm(uint64_t maxBytes, std::string* reason);
  bool readPng(uint64_t maxBytes, std::string* reason);
  bool readGzip(uint64_t maxBytes, std::string* reason);
  static std::string refusalOfHead(const std::vector<uint8_t>& head);

  std::string path_;
  std::u16string kernelName_;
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

// The None marking of the host kit (host/none_entries.h) on the file the filter wrote at path, in
// place: the shorter colour section written over the old one and the rows moved down after it.
bool markNoneEntriesInPlace(const std::string& path, const std::vector<bool>& transparent,
                            std::string* reason);

}  // namespace xpmtool
