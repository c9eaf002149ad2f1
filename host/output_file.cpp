#include "host/output_file.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

namespace host {

namespace {

constexpr size_t BUFFER_BYTES = size_t{64} << 10;
// A new file's mode before the umask, as a shell's redirection makes it.
constexpr mode_t NEW_FILE_MODE = 0666;
// The temporary of a file it replaces, until it gets that file's mode: readable by no one else,
// since a named one can be opened by name while it is written.
constexpr mode_t REPLACING_MODE = 0600;
constexpr mode_t MODE_BITS = 07777;
constexpr int NAME_ATTEMPTS = 100;
constexpr size_t NAME_BYTES = 256;  // NAME_MAX and its NUL
constexpr char TEMPORARY_MARK[] = ".xpmtool-";

// Named temporaries a signal handler removes: fixed slots, since a handler may take no lock.
// A slot is free (0), being filled (1) or names a temporary (2).
struct NamedTemporary {
  std::atomic<int> state{0};
  int directory = -1;
  char name[NAME_BYTES]{};
};
std::array<NamedTemporary, NAMED_TEMPORARIES_MAX> g_named;
std::atomic<unsigned> g_counter{0};

int takeSlot() {
  for (int i = 0; i < NAMED_TEMPORARIES_MAX; ++i) {
    int expected = 0;
    if (g_named[size_t(i)].state.compare_exchange_strong(expected, 1)) return i;
  }
  return -1;
}

void nameSlot(int slot, int directory, const std::string& name) {
  NamedTemporary& entry = g_named[size_t(slot)];
  entry.state = 1;
  entry.directory = directory;
  std::memcpy(entry.name, name.c_str(), name.size() + 1);
  entry.state = 2;
}

// A short name no other output of this process uses: it never grows with the target's name.
std::string uniqueName() {
  return TEMPORARY_MARK + std::to_string(::getpid()) + "-" + std::to_string(++g_counter);
}

std::string systemWords(int error) {
  char text[256];
  return ::strerror_r(error, text, sizeof text);  // the GNU form: thread-safe, gives the text
}

bool failWith(OutputFailure* failure, int error) {
  if (failure != nullptr) *failure = OutputFailure{error, systemWords(error)};
  return false;
}

// Whether the process sees its descriptors in /proc: an unnamed temporary is linked in through
// its entry there, and a file's real place is read from it.
bool procDescriptors() {
  static const bool available = ::access("/proc/self/fd", X_OK) == 0;
  return available;
}

std::string descriptorPath(int descriptor) {
  return "/proc/self/fd/" + std::to_string(descriptor);
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The path at which the regular file open as descriptor lies, as the kernel names it, checked to
// name that very file; else path itself when it is no symbolic link to it. Empty when neither.
std::string realPathOf(int descriptor, const struct stat& opened, const std::string& path) {
  struct stat there {};
  if (procDescriptors()) {
    std::string real(PATH_MAX, '\0');
    ssize_t length = ::readlink(descriptorPath(descriptor).c_str(), real.data(), real.size());
    if (length > 0 && size_t(length) < real.size()) {
      real.resize(size_t(length));
      if (::lstat(real.c_str(), &there) == 0 && sameFile(there, opened)) return real;
    }
  }
  if (::lstat(path.c_str(), &there) == 0 && S_ISREG(there.st_mode) && sameFile(there, opened)) {
    return path;
  }
  return {};
}

// path as its directory and its last component ("." for a name without one).
void split(const std::string& path, std::string* directory, std::string* name) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    *directory = ".";
    *name = path;
    return;
  }
  *directory = slash == 0 ? "/" : path.substr(0, slash);
  *name = path.substr(slash + 1);
}

// Writes all of size bytes to descriptor; errno when false. A descriptor someone else made
// non-blocking (standard output) is waited for.
bool writeAll(int descriptor, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t put = ::write(descriptor, data, size);
    if (put > 0) {
      data += put;
      size -= size_t(put);
      continue;
    }
    if (put == 0) {
      errno = EIO;
      return false;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd ready{descriptor, POLLOUT, 0};
      if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<OutputFile> OutputFile::open(const std::string& path, const OutputOptions& options,
                                             OutputFailure* failure) {
  std::unique_ptr<OutputFile> output(new OutputFile);
  output->buffer_.reserve(BUFFER_BYTES);
  if (path == "-") {
    output->target_ = STDOUT_FILENO;
    return output;
  }
  if (path.empty()) {
    failWith(failure, ENOENT);
    return nullptr;
  }
  // Not blocking on the open: a FIFO without a reader fails at once. O_CREAT applies the
  // kernel's protections of FIFOs and regular files in sticky directories, as a redirection does;
  // the file exists, so nothing is created.
  constexpr int OPEN_FLAGS = O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  std::string directory;
  std::string name;
  if (options.seenMissing && options.unnamedTemporary && procDescriptors()) {
    output->seenMissing_ = path;
    split(path, &directory, &name);
    if (!output->openNew(directory, name, options, failure)) return nullptr;
    if (output->slot_ < 0) return output;
    // A file system without unnamed temporaries: the name is looked up as for any output.
    output.reset(new OutputFile);
    output->buffer_.reserve(BUFFER_BYTES);
  }
  struct stat seen {};
  if (::stat(path.c_str(), &seen) == 0) {
    int descriptor = ::open(path.c_str(), OPEN_FLAGS, NEW_FILE_MODE);
    if (descriptor < 0) {
      failWith(failure, errno);
      return nullptr;
    }
    if (!output->openInPlaceOrReplace(descriptor, path, &seen, options, failure)) return nullptr;
    return output;
  }
  if (errno != ENOENT) {
    failWith(failure, errno);
    return nullptr;
  }
  struct stat link {};
  if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    // A link to a file yet to be made: open(2) makes it where the link points, if the kernel lets
    // the link be followed, and the file is then written there.
    int descriptor = ::open(path.c_str(), OPEN_FLAGS, NEW_FILE_MODE);
    if (descriptor < 0) {
      failWith(failure, errno);
      return nullptr;
    }
    if (!output->openInPlaceOrReplace(descriptor, path, nullptr, options, failure)) return nullptr;
    return output;
  }
  split(path, &directory, &name);
  if (!output->openNew(directory, name, options, failure)) return nullptr;
  return output;
}

bool OutputFile::openInPlaceOrReplace(int descriptor, const std::string& path,
                                      const struct stat* seen, const OutputOptions& options,
                                      OutputFailure* failure) {
  struct stat opened {};
  if (::fstat(descriptor, &opened) != 0) {
    int error = errno;
    ::close(descriptor);
    return failWith(failure, error);
  }
  if (!S_ISREG(opened.st_mode)) {
    // Written as it is, blocking as a device or FIFO does.
    int flags = ::fcntl(descriptor, F_GETFL);
    if (flags >= 0) ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK);
    target_ = descriptor;
    ownsTarget_ = true;
    return true;
  }
  std::string real = realPathOf(descriptor, opened, path);
  ::close(descriptor);
  if (real.empty()) return failWith(failure, ENOENT);
  // An empty file of ours that the open made (through a link to nothing, or in place of one that
  // went since it was seen) only shows where the new file goes.
  const bool made = seen == nullptr || !sameFile(*seen, opened);
  if (made && opened.st_size == 0 && opened.st_uid == ::geteuid()) {
    ::unlink(real.c_str());
  } else {
    replacing_ = true;
    replaced_ = opened;
  }
  std::string directory;
  std::string name;
  split(real, &directory, &name);
  return openNew(directory, name, options, failure);
}

bool OutputFile::openNew(const std::string& directory, const std::string& name,
                         const OutputOptions& options, OutputFailure* failure) {
  if (name.empty() || name == "." || name == "..") return failWith(failure, EISDIR);
  directory_ = ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (directory_ < 0) return failWith(failure, errno);
  name_ = name;
  return openTemporary(options.unnamedTemporary && procDescriptors(), failure);
}

bool OutputFile::openTemporary(bool unnamed, OutputFailure* failure) {
  // A new file's temporary has the mode a redirection gives a new file. One that replaces a file
  // is readable by its owner alone until commit() gives it the replaced file's mode.
  const mode_t mode = replacing_ ? REPLACING_MODE : NEW_FILE_MODE;
  if (unnamed) {
    // Readable too where its bytes may have to be copied to where the name leads at commit().
    const int access = seenMissing_.empty() ? O_WRONLY : O_RDWR;
    temporary_ = ::openat(directory_, ".", O_TMPFILE | access | O_CLOEXEC, mode);
    if (temporary_ >= 0) return true;
    // A file system (or kernel) without unnamed temporaries.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return failWith(failure, errno);
  }
  slot_ = takeSlot();
  if (slot_ < 0) return failWith(failure, EMFILE);
  for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
    temporaryName_ = uniqueName();
    nameSlot(slot_, directory_, temporaryName_);
    temporary_ =
        ::openat(directory_, temporaryName_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (temporary_ >= 0) return true;
    if (errno != EEXIST) break;
  }
  int error = errno;
  releaseSlot();
  return failWith(failure, error);
}

OutputFile::~OutputFile() {
  if (temporary_ >= 0) ::close(temporary_);
  if (slot_ >= 0) {
    ::unlinkat(directory_, temporaryName_.c_str(), 0);
    releaseSlot();
  }
  if (directory_ >= 0) ::close(directory_);
  if (ownsTarget_) ::close(target_);
}

void OutputFile::releaseSlot() {
  g_named[size_t(slot_)].state = 0;
  slot_ = -1;
}

bool OutputFile::fail(int error) {
  if (error_ == 0) error_ = error != 0 ? error : EIO;
  return false;
}

bool OutputFile::flush() {
  if (error_ != 0) return false;
  int descriptor = temporary_ >= 0 ? temporary_ : target_;
  bool written = writeAll(descriptor, buffer_.data(), buffer_.size());
  buffer_.clear();
  return written || fail(errno);
}

bool OutputFile::write(const uint8_t* data, size_t size) {
  if (error_ != 0) return false;
  if (buffer_.size() + size > BUFFER_BYTES) {
    if (!flush()) return false;
    if (size >= BUFFER_BYTES) {
      int descriptor = temporary_ >= 0 ? temporary_ : target_;
      return writeAll(descriptor, data, size) || fail(errno);
    }
  }
  buffer_.insert(buffer_.end(), data, data + size);
  return true;
}

bool OutputFile::commit(OutputFailure* failure) {
  if (committed_) return true;
  if (!flush()) return failWith(failure, error_);
  if (temporary_ < 0) {
    committed_ = true;
    if (!ownsTarget_) return true;
    ownsTarget_ = false;
    if (::close(target_) != 0 && errno != EINTR) return failWith(failure, errno);
    return true;
  }
  return putInPlace(failure);
}

bool OutputFile::putInPlace(OutputFailure* failure) {
  if (replacing_) {
    // Owner first: changing it clears the set-user-ID and set-group-ID bits the mode restores.
    // Root gives the owner and group back; anyone else the group, where the system lets them.
    if (::geteuid() == 0) {
      if (::fchown(temporary_, replaced_.st_uid, replaced_.st_gid) != 0) {
        return failWith(failure, errno);
      }
    } else if (::fchown(temporary_, static_cast<uid_t>(-1), replaced_.st_gid) != 0) {
      // Not a group of the user's: the new file has the user's own.
    }
    if (::fchmod(temporary_, replaced_.st_mode & MODE_BITS) != 0) return failWith(failure, errno);
  }
  if (slot_ < 0 && !replacing_) {
    // A new file: the complete unnamed temporary becomes it in one step, one change of the
    // directory instead of two, unless another file took the name since the open.
    const NewLink linked = linkNew(failure);
    if (linked != NewLink::Taken) return linked == NewLink::Done;
    if (!seenMissing_.empty()) return putAsOpenedNow(failure);
  }
  if (slot_ < 0) {
    // The unnamed temporary gets a short name, which a signal removes until the rename.
    slot_ = takeSlot();
    if (slot_ < 0) return failWith(failure, EMFILE);
    const std::string from = descriptorPath(temporary_);
    for (int attempt = 0;; ++attempt) {
      temporaryName_ = uniqueName();
      nameSlot(slot_, directory_, temporaryName_);
      if (::linkat(AT_FDCWD, from.c_str(), directory_, temporaryName_.c_str(), AT_SYMLINK_FOLLOW) ==
          0) {
        break;
      }
      if (errno != EEXIST || attempt + 1 == NAME_ATTEMPTS) {
        int error = errno;
        releaseSlot();
        return failWith(failure, error);
      }
    }
  }
  int closed = ::close(temporary_);
  temporary_ = -1;
  if (closed != 0 && errno != EINTR) return failWith(failure, errno);
  if (::renameat(directory_, temporaryName_.c_str(), directory_, name_.c_str()) != 0) {
    return failWith(failure, errno);
  }
  releaseSlot();
  committed_ = true;
  return true;
}

OutputFile::NewLink OutputFile::linkNew(OutputFailure* failure) {
  struct stat made {};
  if (::fstat(temporary_, &made) != 0) {
    failWith(failure, errno);
    return NewLink::Failed;
  }
  if (::linkat(AT_FDCWD, descriptorPath(temporary_).c_str(), directory_, name_.c_str(),
               AT_SYMLINK_FOLLOW) != 0) {
    if (errno == EEXIST) return NewLink::Taken;
    failWith(failure, errno);
    return NewLink::Failed;
  }
  int closed = ::close(temporary_);
  temporary_ = -1;
  if (closed != 0 && errno != EINTR) {
    // Not complete after all: the name goes again, unless another file has taken it meanwhile.
    int error = errno;
    struct stat there {};
    if (::fstatat(directory_, name_.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        sameFile(there, made)) {
      ::unlinkat(directory_, name_.c_str(), 0);
    }
    failWith(failure, error);
    return NewLink::Failed;
  }
  committed_ = true;
  return NewLink::Done;
}

bool OutputFile::putAsOpenedNow(OutputFailure* failure) {
  std::unique_ptr<OutputFile> now = open(seenMissing_, {}, failure);
  if (!now) return false;
  if (::lseek(temporary_, 0, SEEK_SET) != 0) return failWith(failure, errno);
  std::vector<uint8_t> block(BUFFER_BYTES);
  for (;;) {
    const ssize_t got = ::read(temporary_, block.data(), block.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return failWith(failure, errno);
    if (got == 0) break;
    if (!now->write(block.data(), size_t(got))) return failWith(failure, now->error());
  }
  if (!now->commit(failure)) return false;
  ::close(temporary_);
  temporary_ = -1;
  committed_ = true;
  return true;
}

void removeOutputTemporaries() {
  for (NamedTemporary& entry : g_named) {
    if (entry.state.load() == 2) ::unlinkat(entry.directory, entry.name, 0);
  }
}

}  // namespace host
