// One version of an input's bytes, under a name the stand-in kernel opens: fltInfo, fltLoad, the
// kit's walk of the colour section and the diagnosis of a refusal all read the same bytes, whatever
// happens to the file meanwhile (rewritten in place, renamed over, cut). A small input, a pipe or
// a device is held in a memory file of the kernel; a large regular file becomes a private copy in
// an unnamed temporary file (a reflink where the file system has them, else copy_file_range),
// which a file of the host's own serves, so that its bytes cost the page cache and no memory of
// the process. Where no such copy can be made, the memory file stands in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/limits.h"

namespace host {

// Why a file could not be read or written: the result code a caller of the filter sees (FLT_OK
// never), the cause in words, and the system's error (errno) where it is the cause, else 0.
struct FileFailure {
  int32_t result = 0;
  std::string words;
  int systemError = 0;
};

// A regular file of more bytes than this becomes a private copy rather than a memory file.
inline constexpr uint64_t MEMORY_VERSION_MAX = uint64_t{4} << 20;

class FileVersion {
 public:
  FileVersion() = default;
  FileVersion(FileVersion&& other) noexcept;
  FileVersion& operator=(FileVersion&& other) noexcept;
  FileVersion(const FileVersion&) = delete;
  FileVersion& operator=(const FileVersion&) = delete;
  ~FileVersion();

  // A copy of size bytes the caller holds.
  static FileVersion ofBytes(const void* data, size_t size);
  // The caller's bytes read where they are, with no copy: for a call that lasts no longer than
  // they stay as they are.
  static FileVersion borrowing(const void* data, size_t size);
  // The file at path (the system's bytes), read once, at most limits.inputBytes() of it. A FIFO
  // is opened without waiting for a writer.
  static bool ofPath(const std::string& path, const Limits& limits, FileVersion* version,
                     FileFailure* failure);
  // The bytes from where descriptor stands to its end, after head, which the caller read from it
  // already; the descriptor stays the caller's. path, when known, is where its file lies, so that
  // a copy is made beside it (on the same file system a reflink costs nothing).
  static bool ofDescriptor(int descriptor, const std::vector<uint8_t>& head, const Limits& limits,
                           FileVersion* version, FileFailure* failure,
                           const std::string& path = {});
  // At most the first `bytes` bytes of the file at path: for a read of the header alone, which
  // asks again for more while the header lies beyond them. whole tells whether they are all the
  // file holds.
  static bool headOfPath(const std::string& path, size_t bytes, FileVersion* version, bool* whole,
                         FileFailure* failure);

  bool held() const { return !name_.empty(); }
  const std::u16string& name() const { return name_; }
  uint64_t size() const { return size_; }
  // The version is a private copy on disk rather than a memory file.
  bool onDisk() const;

  struct PrivateCopy;

 private:
  struct CopyDeleter {
    void operator()(PrivateCopy* copy) const;
  };
  void release();

  std::u16string name_;
  uint64_t size_ = 0;
  // A file of the host's own that serves the version (a private copy, or the caller's bytes);
  // none: a memory file.
  std::unique_ptr<PrivateCopy, CopyDeleter> copy_;
};

}  // namespace host
