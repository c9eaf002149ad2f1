// Output files as the system has them, for every front end that writes one: a regular file is
// written under a name no one else sees and replaces the old file only once complete; anything
// else (a device, a FIFO, a terminal, standard output) is written in place and left where it is.
// The path is opened as open(2) opens it, so the kernel's protections of symbolic links, FIFOs and
// regular files in shared sticky directories apply as they do to a shell's redirection.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/byte_sink.h"

namespace host {

// Why an output could not be opened, written or put in place: the system's error and its words.
struct OutputFailure {
  int error = 0;
  std::string reason;  // strerror's text for error
};

struct OutputOptions {
  // Off: the temporary of a regular file has a short unique name beside the target from the
  // start, as where the file system has no unnamed temporary files (O_TMPFILE).
  bool unnamedTemporary = true;
  // The caller has seen that the path names nothing (a batch that listed its directory): the
  // output is made as a new file without looking the name up first, which in a directory that
  // many outputs fill at once is a wait for the directory's lock. Should a file have the name by
  // commit(), the output goes where open() would then have put it.
  bool seenMissing = false;
};

// An output file, written through its sink. "-" is standard output.
//
// A regular file (a new one, or an existing one the user may write) is written into a temporary
// in the directory where the file really lies: an unnamed one (O_TMPFILE), which commit() links
// in under the new file's name (one change of the directory) or, to replace a file, under a short
// unique name that it renames over the file; or, where the file system has none, one of a short
// unique name from the start. The new file keeps the replaced one's permissions (and,
// as root, its owner and group). Dropped without commit(), or failing, the output leaves the old
// file exactly as it was and nothing of its own.
//
// Anything else is opened with open(2) and written in place: never truncated, renamed over or
// unlinked. A FIFO without a reader fails at once (ENXIO) instead of waiting for one.
//
// Writes are collected in a buffer, so a failure may surface at a later write or at commit().
class OutputFile : public ByteSink {
 public:
  static std::unique_ptr<OutputFile> open(const std::string& path, const OutputOptions& options,
                                          OutputFailure* failure);
  ~OutputFile() override;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  bool write(const uint8_t* data, size_t size) override;
  int error() const override { return error_; }

  // Sends what is still buffered and completes the output: a regular file is put in place, any
  // other target closed. False, with the system's reason, when any of it failed.
  bool commit(OutputFailure* failure);

 private:
  OutputFile() = default;
  bool flush();
  bool fail(int error);
#if defined(_WIN32)
  // Windows: the target's handle when written in place; else a temporary beside the target,
  // which commit() moves over it (ReplaceFileW keeps the replaced file's attributes and ACL).
  void* target_ = nullptr;   // HANDLE
  bool ownsTarget_ = false;  // standard output is not closed
  std::wstring targetPath_;
  std::wstring temporaryPath_;
  void* temporary_ = nullptr;  // HANDLE
  bool replacing_ = false;
  bool openTemporary(OutputFailure* failure);
#else
  // The target open as descriptor, which stat saw as seen before the open (null: the open made it
  // through a link to nothing).
  bool openInPlaceOrReplace(int descriptor, const std::string& path, const struct stat* seen,
                            const OutputOptions& options, OutputFailure* failure);
  bool openNew(const std::string& directory, const std::string& name, const OutputOptions& options,
               OutputFailure* failure);
  bool openTemporary(bool unnamed, OutputFailure* failure);
  bool putInPlace(OutputFailure* failure);
  // A new file's unnamed temporary linked in under the file's name: Taken when another file has
  // the name by now, which the rename then replaces as it would one there at the open.
  enum class NewLink { Done, Taken, Failed };
  NewLink linkNew(OutputFailure* failure);
  // The temporary's bytes written to where an open of the path puts them now.
  bool putAsOpenedNow(OutputFailure* failure);
  void releaseSlot();

  int target_ = -1;          // a target written in place
  bool ownsTarget_ = false;  // standard output is not closed
  int directory_ = -1;       // the directory of a regular file (O_PATH)
  std::string name_;         // the regular file's name in that directory
  bool replacing_ = false;   // it existed: its status carries over
  struct stat replaced_ {};
  int temporary_ = -1;  // the temporary that becomes the file
  int slot_ = -1;       // the slot of the temporary's name while it has one
  std::string temporaryName_;
  std::string seenMissing_;  // the path, opened as seen missing
#endif
  std::vector<uint8_t> buffer_;
  int error_ = 0;
  bool committed_ = false;
};

// Removes the named temporaries of outputs that are not complete: for the handler of a signal
// that ends the program. Async-signal-safe.
void removeOutputTemporaries();

// At most this many outputs hold a named temporary at once; one more fails with EMFILE.
inline constexpr int NAMED_TEMPORARIES_MAX = 256;

}  // namespace host
