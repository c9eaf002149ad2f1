#include "tools/xpmtool/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>

#include "host/host.h"
#include "host/standin_kernel.h"
#include "tools/xpmtool/color_section.h"
#include "tools/xpmtool/gzip.h"
#include "tools/xpmtool/png_io.h"

namespace xpmtool {

namespace {

constexpr size_t COPY_BLOCK_BYTES = size_t{1} << 20;
constexpr int SYMLINK_DEPTH_MAX = 40;
constexpr mode_t NEW_FILE_MODE = 0666;
constexpr mode_t MODE_BITS = 07777;
constexpr size_t HEADER_READ_BYTES = 64 * 1024;  // holds the header and 256 colour lines

// Temporaries a signal must remove: fixed slots, since a handler may take no lock.
constexpr int PENDING_SLOTS = PENDING_OUTPUTS_MAX;
constexpr size_t PENDING_PATH_BYTES = 4096;
std::array<char[PENDING_PATH_BYTES], PENDING_SLOTS> g_pendingPaths;
std::array<std::atomic<int>, PENDING_SLOTS> g_pendingSet{};

int takeSlot(const std::string& path) {
  if (path.size() >= PENDING_PATH_BYTES) return -1;
  for (int i = 0; i < PENDING_SLOTS; ++i) {
    int expected = 0;
    if (g_pendingSet[size_t(i)].compare_exchange_strong(expected, 2)) {
      std::memcpy(g_pendingPaths[size_t(i)], path.c_str(), path.size() + 1);
      g_pendingSet[size_t(i)] = 1;
      return i;
    }
  }
  return -1;
}

std::atomic<unsigned> g_counter{0};

bool readWhole(int descriptor, std::vector<uint8_t>* bytes, std::string* reason) {
  std::vector<uint8_t> block(COPY_BLOCK_BYTES);
  for (;;) {
    ssize_t got = ::read(descriptor, block.data(), block.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      *reason = systemReason(errno);
      return false;
    }
    if (got == 0) return true;
    bytes->insert(bytes->end(), block.begin(), block.begin() + got);
  }
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The same file with the same bytes, as far as the system tells. The change time counts besides
// the modification time: a rewrite that keeps the size and then sets the old modification time
// back (cp -p, touch -r) still moves it, and no one can set it back. (Other changes of the file's
// status move it too, and then the file is refused though its bytes stayed.)
bool sameStatus(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         sameTime(a.st_mtim, b.st_mtim) && sameTime(a.st_ctim, b.st_ctim);
}

}  // namespace

std::string systemReason(int error) {
  char text[256];
  return ::strerror_r(error, text, sizeof text);  // the GNU form: thread-safe, gives the text
}

const char* endingOf(Format format) {
  return format == Format::Png ? ".png" : ".xpm";
}

Format formatOfName(const std::string& path) {
  std::string ending = std::filesystem::path(path).extension().string();
  std::transform(ending.begin(), ending.end(), ending.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ending == ".gz") {
    std::string inner = std::filesystem::path(path).stem().extension().string();
    std::transform(inner.begin(), inner.end(), inner.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return inner == ".xpm" ? Format::Xpm : Format::Unknown;
  }
  if (ending == ".xpm") return Format::Xpm;
  if (ending == ".png") return Format::Png;
  return Format::Unknown;
}

bool Input::open(const std::string& path, std::string* reason) {
  path_ = path;
  if (path == "-") {
    descriptor_ = ::dup(STDIN_FILENO);
  } else {
    descriptor_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  if (descriptor_ < 0 || ::fstat(descriptor_, &identity_) != 0) {
    *reason = systemReason(errno);
    return false;
  }
  if (S_ISDIR(identity_.st_mode)) {
    *reason = systemReason(EISDIR);
    return false;
  }
  uint8_t first[PNG_SIGNATURE_BYTES]{};
  size_t firstBytes = 0;
  if (S_ISREG(identity_.st_mode) && path != "-") {
    kernelName_ = host::toFileName(path);
    ssize_t got = ::pread(descriptor_, first, sizeof first, 0);
    firstBytes = got > 0 ? size_t(got) : 0;
  } else {
    // Read once, whole: a pipe gives its bytes only once, and both of the filter's calls must
    // see the same ones.
    inMemory_ = true;
    if (!readWhole(descriptor_, &memoryCopy_, reason)) return false;
    firstBytes = std::min(memoryCopy_.size(), sizeof first);
    std::memcpy(first, memoryCopy_.data(), firstBytes);
    std::string name =
        "xpmtool-input-" + std::to_string(::getpid()) + "-" + std::to_string(++g_counter);
    kernelName_ = host::toFileName(name);
  }
  if (isGzipSignature(first, firstBytes) && !expandGzip(reason)) return false;
  if (gzipped_) {
    firstBytes = std::min(memoryCopy_.size(), sizeof first);
    std::memcpy(first, memoryCopy_.data(), firstBytes);
  }
  format_ = isPngSignature(first, firstBytes) ? Format::Png : Format::Xpm;
  if (inMemory_ && format_ == Format::Xpm) {
    standinPutMemoryFile(kernelName_.c_str(), memoryCopy_.data(), memoryCopy_.size());
    memoryCopy_ = {};
  }
  return true;
}

// A compressed input is held expanded, as a pipe's bytes are.
bool Input::expandGzip(std::string* reason) {
  std::vector<uint8_t> compressed;
  if (inMemory_) {
    compressed = std::move(memoryCopy_);
  } else if (::lseek(descriptor_, 0, SEEK_SET) < 0 ||
             !readWhole(descriptor_, &compressed, reason)) {
    if (reason->empty()) *reason = systemReason(errno);
    return false;
  }
  std::string why;
  if (!gunzip(compressed, &memoryCopy_, &why)) {
    *reason = "a gzip file that cannot be read: " + why;
    return false;
  }
  gzipped_ = true;
  if (!inMemory_) {
    inMemory_ = true;
    kernelName_ = host::toFileName("xpmtool-input-" + std::to_string(::getpid()) + "-" +
                                   std::to_string(++g_counter));
  }
  return true;
}

Input::~Input() {
  if (descriptor_ >= 0) ::close(descriptor_);
  // The kernel keeps the name; its bytes go.
  if (inMemory_ && format_ == Format::Xpm) standinPutMemoryFile(kernelName_.c_str(), nullptr, 0);
}

bool Input::takeBytes(std::vector<uint8_t>* bytes, std::string* reason) {
  if (inMemory_) {
    *bytes = std::move(memoryCopy_);
    memoryCopy_ = {};
    return true;
  }
  bytes->clear();
  bytes->reserve(static_cast<size_t>(std::max<off_t>(identity_.st_size, 0)));
  if (::lseek(descriptor_, 0, SEEK_SET) < 0) {
    *reason = systemReason(errno);
    return false;
  }
  return readWhole(descriptor_, bytes, reason);
}

bool Input::unchanged() const {
  if (inMemory_) return true;
  struct stat now {};
  struct stat named {};
  return ::fstat(descriptor_, &now) == 0 && ::stat(path_.c_str(), &named) == 0 &&
         sameStatus(now, identity_) && sameStatus(named, identity_);
}

bool resolveOutput(const std::string& path, OutputTarget* target, std::string* reason) {
  target->path = path;
  if (path == "-") {
    target->toStdout = true;
    return true;
  }
  std::filesystem::path file = path;
  for (int depth = 0;; ++depth) {
    struct stat link {};
    if (::lstat(file.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) break;
    if (depth == SYMLINK_DEPTH_MAX) {
      *reason = systemReason(ELOOP);
      return false;
    }
    std::error_code error;
    std::filesystem::path next = std::filesystem::read_symlink(file, error);
    if (error) {
      *reason = error.message();
      return false;
    }
    file = next.is_absolute() ? next : file.parent_path() / next;
  }
  target->file = file.string();
  target->exists = ::stat(target->file.c_str(), &target->status) == 0;
  if (!target->exists) return true;
  if (S_ISDIR(target->status.st_mode)) {
    *reason = systemReason(EISDIR);
    return false;
  }
  // A file the user may not write is not replaced, although the directory would allow it.
  if (::faccessat(AT_FDCWD, target->file.c_str(), W_OK, AT_EACCESS) != 0) {
    *reason = systemReason(errno);
    return false;
  }
  return true;
}

std::unique_ptr<PendingOutput> PendingOutput::create(const OutputTarget& target,
                                                     std::string* reason) {
  // The temporary keeps the target's name in front, so that the C array name the filter takes
  // from the part before the first '.' is the target's.
  std::string path = target.file + ".xpmtool-" + std::to_string(::getpid()) + "-" +
                     std::to_string(++g_counter) + ".tmp";
  int slot = takeSlot(path);
  if (slot < 0) {
    *reason = systemReason(ENAMETOOLONG);
    return nullptr;
  }
  int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, NEW_FILE_MODE);
  if (descriptor < 0) {
    *reason = systemReason(errno);
    g_pendingSet[size_t(slot)] = 0;
    return nullptr;
  }
  ::close(descriptor);
  auto pending = std::unique_ptr<PendingOutput>(new PendingOutput(target.file, path, slot));
  if (target.exists) pending->mode_ = target.status.st_mode & MODE_BITS;
  return pending;
}

PendingOutput::~PendingOutput() {
  if (!committed_) ::unlink(path_.c_str());
  g_pendingSet[size_t(slot_)] = 0;
}

bool PendingOutput::commit(std::string* reason) {
  // The replaced file's mode, given only now: the temporary had to be written and read back.
  if (mode_ && ::chmod(path_.c_str(), *mode_) != 0) {
    *reason = systemReason(errno);
    return false;
  }
  if (std::rename(path_.c_str(), target_.c_str()) != 0) {
    *reason = systemReason(errno);
    return false;
  }
  committed_ = true;
  return true;
}

std::string PendingOutput::writeFailure() const {
  int descriptor = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  std::string reason;
  if (descriptor < 0) return systemReason(errno);
  std::vector<uint8_t> block(COPY_BLOCK_BYTES);
  if (::write(descriptor, block.data(), block.size()) < 0 || ::fsync(descriptor) != 0) {
    reason = systemReason(errno);
  }
  ::close(descriptor);
  return reason;
}

void removePendingOutputs() {
  for (int i = 0; i < PENDING_SLOTS; ++i) {
    if (g_pendingSet[size_t(i)] == 1) ::unlink(g_pendingPaths[size_t(i)]);
  }
}

bool markNoneEntries(const std::string& path, const std::vector<bool>& transparent,
                     std::string* reason) {
  int descriptor = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (descriptor < 0) {
    *reason = systemReason(errno);
    return false;
  }
  struct Closer {
    int descriptor;
    ~Closer() { ::close(descriptor); }
  } closer{descriptor};
  std::vector<uint8_t> head(HEADER_READ_BYTES);
  ssize_t got = ::pread(descriptor, head.data(), head.size(), 0);
  if (got < 0) {
    *reason = systemReason(errno);
    return false;
  }
  size_t sectionEnd = 0;
  std::string text;
  if (!rewriteColorSection(head.data(), size_t(got), transparent, &sectionEnd, &text, reason)) {
    return false;
  }
  // The new section is shorter: write it, then move the rows down after it.
  if (::pwrite(descriptor, text.data(), text.size(), 0) != ssize_t(text.size())) {
    *reason = systemReason(errno);
    return false;
  }
  off_t from = off_t(sectionEnd);
  off_t to = off_t(text.size());
  std::vector<uint8_t> block(COPY_BLOCK_BYTES);
  for (;;) {
    ssize_t moved = ::pread(descriptor, block.data(), block.size(), from);
    if (moved < 0) {
      *reason = systemReason(errno);
      return false;
    }
    if (moved == 0) break;
    if (::pwrite(descriptor, block.data(), size_t(moved), to) != moved) {
      *reason = systemReason(errno);
      return false;
    }
    from += moved;
    to += moved;
  }
  if (::ftruncate(descriptor, to) != 0) {
    *reason = systemReason(errno);
    return false;
  }
  return true;
}

}  // namespace xpmtool
