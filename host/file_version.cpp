#include "host/file_version.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "host/file_name.h"
#include "host/standin_kernel.h"
#include "host/system_words.h"
#include "xpmfilter/records.h"

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif
#if defined(__linux__) && !defined(__EMSCRIPTEN__)
#include <linux/fs.h>
#include <sys/ioctl.h>
#define XPM_PRIVATE_COPIES 1
#endif

namespace host {

namespace {

constexpr size_t READ_BLOCK_BYTES = size_t{1} << 20;

std::u16string uniqueName() {
  static std::atomic<uint64_t> made{0};
  return toFileName("\x01xpmhost: a version of an input, " + std::to_string(made.fetch_add(1)));
}

bool failWith(FileFailure* failure, int32_t result, std::string words, int error) {
  *failure = FileFailure{result, std::move(words), error};
  return false;
}

bool systemFailure(FileFailure* failure, int error) {
  return failWith(failure, error == ENOMEM ? FLT_ERR_NOMEM : FLT_ERR_OPEN, systemWords(error),
                  error);
}

bool limitFailure(FileFailure* failure, const Limits& limits) {
  return failWith(failure, FLT_ERR_NOMEM, limits.inputWords(), 0);
}

// A read that a signal does not cut short: the bytes read, 0 at the end, -1 with errno.
int64_t readSome(int descriptor, uint8_t* to, size_t size) {
  for (;;) {
#if defined(_WIN32)
    const int64_t got =
        ::_read(descriptor, to, static_cast<unsigned>(std::min<size_t>(size, 1u << 30)));
#else
    const int64_t got = ::read(descriptor, to, size);
#endif
    if (got >= 0 || errno != EINTR) return got;
  }
}

int openForReading(const std::string& path) {
#if defined(_WIN32)
  const std::u16string wide = toFileName(path);
  return ::_wopen(reinterpret_cast<const wchar_t*>(wide.c_str()), _O_RDONLY | _O_BINARY);
#else
  // Not blocking on the open: a FIFO without a writer opens at once and then reads as empty.
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (descriptor < 0) return descriptor;
  const int flags = ::fcntl(descriptor, F_GETFL);
  if (flags >= 0) ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK);
  return descriptor;
#endif
}

void closeDescriptor(int descriptor) {
#if defined(_WIN32)
  ::_close(descriptor);
#else
  ::close(descriptor);
#endif
}

// A descriptor closed when it goes.
struct OpenedFile {
  int descriptor;
  ~OpenedFile() {
    if (descriptor >= 0) closeDescriptor(descriptor);
  }
};

// Opens path for reading, refusing a directory; false with the system's reason.
bool openInput(const std::string& path, OpenedFile* file, struct stat* status,
               FileFailure* failure) {
  file->descriptor = openForReading(path);
  if (file->descriptor < 0 || ::fstat(file->descriptor, status) != 0) {
    return systemFailure(failure, errno);
  }
  if (S_ISDIR(status->st_mode)) return systemFailure(failure, EISDIR);
  return true;
}

// What descriptor has left, after head, into the memory file name, which grows in place: held
// once, never copied. At most limit bytes in all; expected is what a regular file says it has
// left, and none tells that the input is no regular file, whose bytes come in blocks.
constexpr uint64_t NOT_REGULAR = UINT64_MAX;
bool readIntoMemory(int descriptor, const std::vector<uint8_t>& head, uint64_t expected,
                    const Limits& limits, const std::u16string& name, uint64_t* size,
                    FileFailure* failure) {
  const uint64_t limit = limits.inputBytes();
  // One byte past the limit shows that an input goes beyond it; one past a regular file's size,
  // that it grew.
  const uint64_t ceiling = limit < UINT64_MAX ? limit + 1 : limit;
  uint64_t capacity = expected == NOT_REGULAR ? std::max<uint64_t>(head.size(), READ_BLOCK_BYTES)
                                              : head.size() + expected + 1;
  capacity = std::max<uint64_t>(std::min(capacity, ceiling), head.size());
  uint8_t* bytes = standinResizeMemoryFile(name.c_str(), size_t(capacity));
  if (bytes == nullptr) return systemFailure(failure, ENOMEM);
  if (!head.empty()) std::memcpy(bytes, head.data(), head.size());
  uint64_t held = head.size();
  for (;;) {
    if (held == capacity) {
      if (capacity > limit) return limitFailure(failure, limits);
      capacity = std::min(2 * capacity, ceiling);
      bytes = standinResizeMemoryFile(name.c_str(), size_t(capacity));
      if (bytes == nullptr) return systemFailure(failure, ENOMEM);
    }
    const int64_t got = readSome(descriptor, bytes + held, size_t(capacity - held));
    if (got < 0) return systemFailure(failure, errno);
    if (got == 0) break;
    held += uint64_t(got);
  }
  if (held > limit) return limitFailure(failure, limits);
  standinResizeMemoryFile(name.c_str(), size_t(held));
  *size = held;
  return true;
}

}  // namespace

// What a file of the host's own serves under the version's name: a private copy's descriptor, or
// bytes of the caller's.
struct FileVersion::PrivateCopy {
  int descriptor = -1;
  const uint8_t* bytes = nullptr;
  uint64_t size = 0;
  std::u16string name;

  ~PrivateCopy() {
    if (!name.empty()) standinRemoveHostFile(name.c_str());
    if (descriptor >= 0) closeDescriptor(descriptor);
  }

  // Serves the bytes under name from now on.
  void serve(const std::u16string& servedName) {
    name = servedName;
    const StandinHostFile served{this, read, nullptr, int64_t(size)};
    standinPutHostFile(name.c_str(), &served);
  }

  static int32_t read(void* context, int64_t offset, void* buffer, int32_t count) {
    const auto* copy = static_cast<const PrivateCopy*>(context);
    if (copy->bytes != nullptr) {
      if (offset < 0 || uint64_t(offset) >= copy->size) return 0;
      const size_t given =
          size_t(std::min<uint64_t>(uint64_t(count), copy->size - uint64_t(offset)));
      std::memcpy(buffer, copy->bytes + offset, given);
      return static_cast<int32_t>(given);
    }
#if defined(_WIN32)
    (void)buffer;
    return -1;
#else
    for (;;) {
      const ssize_t got = ::pread(copy->descriptor, buffer, size_t(count), off_t(offset));
      if (got >= 0) return static_cast<int32_t>(got);
      if (errno != EINTR) return -1;
    }
#endif
  }
};

#if defined(XPM_PRIVATE_COPIES)

namespace {

// copy_file_range moves at most this much per call, so that a file that grows while it is copied
// is stopped at the input limit.
constexpr size_t COPY_CALL_BYTES = size_t{64} << 20;

// An unnamed temporary file for a copy: beside the input where that may be (a reflink needs the
// same file system), else in the system's temporary directory.
int unnamedTemporary(const std::string& path) {
  std::vector<std::string> directories;
  if (!path.empty() && path != "-") {
    const size_t slash = path.find_last_of('/');
    directories.push_back(slash == std::string::npos ? "." : path.substr(0, slash + 1));
  }
  const char* temporary = std::getenv("TMPDIR");
  if (temporary != nullptr && *temporary != 0) directories.emplace_back(temporary);
  directories.emplace_back("/tmp");
  for (const std::string& directory : directories) {
    const int descriptor = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (descriptor >= 0) return descriptor;
  }
  return -1;
}

bool writeAll(int descriptor, const uint8_t* bytes, size_t size) {
  while (size > 0) {
    const ssize_t put = ::write(descriptor, bytes, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    bytes += put;
    size -= size_t(put);
  }
  return true;
}

// The rest of source from offset into copy by copy_file_range (the kernel copies, the process
// holds nothing), at most limit bytes and one more to tell that there are more. The bytes copied,
// or -1 when the system cannot copy so.
int64_t copyRange(int source, off_t offset, int copy, uint64_t limit) {
  uint64_t copied = 0;
  for (;;) {
    const uint64_t room = limit - copied;
    const size_t want = room >= COPY_CALL_BYTES ? COPY_CALL_BYTES : size_t(room + 1);
    const ssize_t moved = ::copy_file_range(source, &offset, copy, nullptr, want, 0);
    if (moved < 0 && errno == EINTR) continue;
    if (moved < 0) return -1;
    if (moved == 0) return int64_t(copied);
    copied += uint64_t(moved);
    if (copied > limit) return int64_t(copied);
  }
}

// Whether the copy holds source's bytes from where it stands, after head; bytes gets their
// number. A reflink clones the whole file when the caller read nothing of it but head.
bool copyInto(int source, const std::vector<uint8_t>& head, uint64_t limit, int copy,
              uint64_t* bytes) {
  const off_t position = ::lseek(source, 0, SEEK_CUR);
  if (position < 0) return false;
  struct stat cloned {};
  if (uint64_t(position) == head.size() && ::ioctl(copy, FICLONE, source) == 0 &&
      ::fstat(copy, &cloned) == 0) {
    *bytes = uint64_t(cloned.st_size);
    return true;
  }
  if (!writeAll(copy, head.data(), head.size())) return false;
  const int64_t rest =
      copyRange(source, position, copy, limit - std::min<uint64_t>(limit, head.size()));
  if (rest < 0) return false;
  *bytes = head.size() + uint64_t(rest);
  return true;
}

}  // namespace

#endif

void FileVersion::CopyDeleter::operator()(PrivateCopy* copy) const {
  delete copy;
}

FileVersion::FileVersion(FileVersion&& other) noexcept
    : name_(std::move(other.name_)), size_(other.size_), copy_(std::move(other.copy_)) {
  other.name_.clear();
}

FileVersion& FileVersion::operator=(FileVersion&& other) noexcept {
  if (this != &other) {
    release();
    name_ = std::move(other.name_);
    size_ = other.size_;
    copy_ = std::move(other.copy_);
    other.name_.clear();
  }
  return *this;
}

FileVersion::~FileVersion() {
  release();
}

void FileVersion::release() {
  if (copy_ == nullptr && !name_.empty()) standinRemoveMemoryFile(name_.c_str());
  copy_.reset();
  name_.clear();
}

bool FileVersion::onDisk() const {
  return copy_ != nullptr && copy_->descriptor >= 0;
}

FileVersion FileVersion::borrowing(const void* data, size_t size) {
  FileVersion version;
  version.name_ = uniqueName();
  version.size_ = size;
  version.copy_.reset(new PrivateCopy);
  version.copy_->bytes = static_cast<const uint8_t*>(data);
  version.copy_->size = size;
  version.copy_->serve(version.name_);
  return version;
}

FileVersion FileVersion::ofBytes(const void* data, size_t size) {
  FileVersion version;
  version.name_ = uniqueName();
  version.size_ = size;
  standinPutMemoryFile(version.name_.c_str(), data, size);
  return version;
}

bool FileVersion::ofPath(const std::string& path, const Limits& limits, FileVersion* version,
                         FileFailure* failure) {
  OpenedFile file{-1};
  struct stat status {};
  if (!openInput(path, &file, &status, failure)) return false;
  return ofDescriptor(file.descriptor, {}, limits, version, failure, path);
}

bool FileVersion::ofDescriptor(int descriptor, const std::vector<uint8_t>& head,
                               const Limits& limits, FileVersion* version, FileFailure* failure,
                               [[maybe_unused]] const std::string& path) {
  struct stat status {};
  if (::fstat(descriptor, &status) != 0) return systemFailure(failure, errno);
  const bool regular = S_ISREG(status.st_mode);
  uint64_t left = 0;
  if (regular) {
    const int64_t position = ::lseek(descriptor, 0, SEEK_CUR);
    left = position >= 0 && status.st_size > position ? uint64_t(status.st_size - position) : 0;
    if (head.size() + left > limits.inputBytes()) return limitFailure(failure, limits);
  }
  FileVersion made;
  made.name_ = uniqueName();
#if defined(XPM_PRIVATE_COPIES)
  if (regular && head.size() + left > MEMORY_VERSION_MAX) {
    std::unique_ptr<PrivateCopy, CopyDeleter> copy(new PrivateCopy);
    copy->descriptor = unnamedTemporary(path);
    uint64_t bytes = 0;
    if (copy->descriptor >= 0 &&
        copyInto(descriptor, head, limits.inputBytes(), copy->descriptor, &bytes)) {
      if (bytes > limits.inputBytes()) return limitFailure(failure, limits);
      copy->size = bytes;
      copy->serve(made.name_);
      made.size_ = bytes;
      made.copy_ = std::move(copy);
      *version = std::move(made);
      return true;
    }
  }
#endif
  if (!readIntoMemory(descriptor, head, regular ? left : NOT_REGULAR, limits, made.name_,
                      &made.size_, failure)) {
    return false;
  }
  *version = std::move(made);
  return true;
}

bool FileVersion::headOfPath(const std::string& path, size_t bytes, FileVersion* version,
                             bool* whole, FileFailure* failure) {
  OpenedFile file{-1};
  struct stat status {};
  if (!openInput(path, &file, &status, failure)) return false;
  // One byte more than asked for tells whether the file ends within them.
  std::vector<uint8_t> head(bytes + 1);
  size_t got = 0;
  while (got < head.size()) {
    const int64_t read = readSome(file.descriptor, head.data() + got, head.size() - got);
    if (read < 0) return systemFailure(failure, errno);
    if (read == 0) break;
    got += size_t(read);
  }
  *whole = got <= bytes;
  *version = ofBytes(head.data(), std::min(got, bytes));
  return true;
}

}  // namespace host
