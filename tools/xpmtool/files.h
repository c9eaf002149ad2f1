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

#include "tools/xpmtool/color_section.h"

namespace xpmtool {

// The system's reason for the last failed call, as strerror gives it.
std::string systemReason(int error);

enum class Format { Unknown, Xpm, Png };

const char* endingOf(Format format);
// The format a file name's ending names (".xpm.gz" is XPM), or Unknown.
Format formatOfName(const std::string& path);

// One input. "-" is standard input. A regular file stays open, so that its identity can be
// checked around a load by name; anything else (a pipe, a terminal, a device) is read whole into
// a stand-in kernel memory file, which the filter opens by the kernel name.
class Input {
 public:
  // Opens the input and finds its format from its first bytes; false with a reason.
  bool open(const std::string& path, std::string* reason);
  ~Input();

  const std::string& path() const { return path_; }
  Format format() const { return format_; }
  // The name under which the kernel opens this input's bytes.
  const std::u16string& kernelName() const { return kernelName_; }
  bool inMemory() const { return inMemory_; }
  // The file was gzip-compressed; it is held expanded.
  bool gzipped() const { return gzipped_; }
  // The whole file, taken once (a PNG is decoded from memory); false with a reason.
  bool takeBytes(std::vector<uint8_t>* bytes, std::string* reason);
  // True when the name still holds the file first opened, unchanged.
  bool unchanged() const;
  // The file's status when it was opened (its device and inode tell when an output would
  // replace it).
  const struct stat& status() const { return identity_; }

 private:
  std::string path_;
  std::u16string kernelName_;
  Format format_ = Format::Unknown;
  bool expandGzip(std::string* reason);

  bool inMemory_ = false;
  bool gzipped_ = false;
  int descriptor_ = -1;
  struct stat identity_ {};
  std::vector<uint8_t> memoryCopy_;  // empty once the kernel holds it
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

 private:
  PendingOutput(std::string target, std::string path, int slot)
      : target_(std::move(target)), path_(std::move(path)), slot_(slot) {}
  std::string target_;
  std::string path_;
  int slot_;
  std::optional<mode_t> mode_;  // the mode of the file it replaces
  bool committed_ = false;
};

// Removes every pending temporary; safe in a signal handler.
void removePendingOutputs();

// markNoneEntries (tools/xpmtool/color_section.h) on the file at path, in place.
bool markNoneEntries(const std::string& path, const std::vector<bool>& transparent,
                     std::string* reason);

}  // namespace xpmtool
