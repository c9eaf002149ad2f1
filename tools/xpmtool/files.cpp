#include "tools/xpmtool/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include "front/gzip.h"
#include "front/png_io.h"
#include "front/xpm_input.h"
#include "host/host.h"
#include "host/none_entries.h"
#include "host/standin_kernel.h"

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

// A read that a signal does not cut short: the bytes read, 0 at the end, -1 with errno.
ssize_t readSome(int descriptor, uint8_t* to, size_t size) {
  for (;;) {
    ssize_t got = ::read(descriptor, to, size);
    if (got >= 0 || errno != EINTR) return got;
  }
}

}  // namespace

std::string systemReason(int error) {
  char text[256];
  return ::strerror_r(error, text, sizeof text);  // the GNU form: thread-safe, gives the text
}

uint64_t inputLimitOf(uint64_t maxPixels) {
  if (maxPixels > (UINT64_MAX - INPUT_BYTES_BESIDE_PIXELS) / INPUT_BYTES_PER_PIXEL)
    return UINT64_MAX;
  return maxPixels * INPUT_BYTES_PER_PIXEL + INPUT_BYTES_BESIDE_PIXELS;
}

bool Input::openDescriptor(const std::string& path, std::string* reason) {
  path_ = path;
  // Not blocking on the open: a FIFO without a writer opens at once and then reads as empty.
  descriptor_ =
      path == "-" ? ::dup(STDIN_FILENO) : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (descriptor_ < 0 || ::fstat(descriptor_, &status_) != 0) {
    *reason = systemReason(errno);
    return false;
  }
  if (S_ISDIR(status_.st_mode)) {
    *reason = systemReason(EISDIR);
    return false;
  }
  int flags = ::fcntl(descriptor_, F_GETFL);
  if (path != "-" && flags >= 0) ::fcntl(descriptor_, F_SETFL, flags & ~O_NONBLOCK);
  return true;
}

bool Input::identify(const std::string& path, InputKind* kind, std::string* reason) {
  if (!openDescriptor(path, reason)) return false;
  bool decided = false;
  bool ended = false;
  while (!decided) {
    size_t had = head_.size();
    head_.resize(HEAD_BYTES);
    ssize_t got = readSome(descriptor_, head_.data() + had, head_.size() - had);
    if (got < 0) {
      *reason = systemReason(errno);
      return false;
    }
    head_.resize(had + size_t(got));
    ended = got == 0;
    kind->format = formatOfHead(head_, ended, &decided);
  }
  if (kind->format == Format::Unknown) kind->refusal = refusalOfHead(head_);
  format_ = kind->format;
  return true;
}

// Why the first bytes are neither format: an older XPM, a header without its signature, or
// nothing of XPM, as the module's reader tells from them.
std::string Input::refusalOfHead(const std::vector<uint8_t>& head) {
  std::u16string name = host::toFileName("xpmtool-head-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(++g_counter));
  standinPutMemoryFile(name.c_str(), head.data(), std::min(head.size(), HEAD_BYTES));
  std::string refusal = unrecognisedFile(name);
  standinPutMemoryFile(name.c_str(), nullptr, 0);
  return refusal;
}

bool Input::open(const std::string& path, uint64_t maxBytes, std::string* reason) {
  InputKind kind;
  if (!identify(path, &kind, reason)) return false;
  if (format_ == Format::Unknown) {
    *reason = kind.refusal;
    return false;
  }
  const std::string tooLarge = "larger than the input limit of " + std::to_string(maxBytes) +
                               " bytes (--max-pixels raises it)";
  if (S_ISREG(status_.st_mode) && uint64_t(status_.st_size) > maxBytes) {
    *reason = tooLarge;
    return false;
  }
  bool read = format_ == Format::Gzip  ? readGzip(maxBytes, reason)
              : format_ == Format::Png ? readPng(maxBytes, reason)
                                       : readXpm(maxBytes, reason);
  ::close(descriptor_);
  descriptor_ = -1;
  if (!read && reason->empty()) *reason = tooLarge;
  return read;
}

// The whole input into a kernel memory file that grows in place: held once, never copied.
bool Input::readXpm(uint64_t maxBytes, std::string* reason) {
  kernelName_ = host::toFileName("xpmtool-input-" + std::to_string(::getpid()) + "-" +
                                 std::to_string(++g_counter));
  size_t capacity = std::max(head_.size(), COPY_BLOCK_BYTES);
  if (S_ISREG(status_.st_mode)) capacity = std::max(capacity, size_t(status_.st_size) + 1);
  uint8_t* bytes = standinResizeMemoryFile(kernelName_.c_str(), capacity);
  if (bytes == nullptr) {
    *reason = systemReason(ENOMEM);
    return false;
  }
  std::memcpy(bytes, head_.data(), head_.size());
  bytes_ = head_.size();
  head_ = {};
  for (;;) {
    if (bytes_ == capacity) {
      if (capacity > maxBytes) return false;
      capacity = size_t(std::min<uint64_t>(2 * uint64_t(capacity), maxBytes + 1));
      bytes = standinResizeMemoryFile(kernelName_.c_str(), capacity);
      if (bytes == nullptr) {
        *reason = systemReason(ENOMEM);
        return false;
      }
    }
    ssize_t got = readSome(descriptor_, bytes + bytes_, capacity - bytes_);
    if (got < 0) {
      *reason = systemReason(errno);
      return false;
    }
    if (got == 0) break;
    bytes_ += size_t(got);
  }
  if (bytes_ > maxBytes) return false;
  standinResizeMemoryFile(kernelName_.c_str(), bytes_);
  return true;
}

// The chunks of the PNG that its reader uses, read up to its end chunk.
bool Input::readPng(uint64_t maxBytes, std::string* reason) {
  // No room is made from the file's size: most of a large PNG may be chunks that are dropped.
  PngChunkFilter chunks(&pngBytes_);
  bool more = chunks.take(head_.data(), head_.size());
  uint64_t seen = head_.size();
  head_ = {};
  std::vector<uint8_t> block(COPY_BLOCK_BYTES);
  while (more) {
    ssize_t got = readSome(descriptor_, block.data(), block.size());
    if (got < 0) {
      *reason = systemReason(errno);
      return false;
    }
    if (got == 0) break;
    seen += uint64_t(got);
    if (seen > maxBytes) return false;
    more = chunks.take(block.data(), size_t(got));
  }
  bytes_ = pngBytes_.size();
  return true;
}

// A compressed input: read whole, expanded, and then taken as the format its expanded bytes
// begin with.
bool Input::readGzip(uint64_t maxBytes, std::string* reason) {
  std::vector<uint8_t> compressed = std::move(head_);
  std::vector<uint8_t> block(COPY_BLOCK_BYTES);
  for (;;) {
    ssize_t got = readSome(descriptor_, block.data(), block.size());
    if (got < 0) {
      *reason = systemReason(errno);
      return false;
    }
    if (got == 0) break;
    if (compressed.size() + size_t(got) > maxBytes) return false;
    compressed.insert(compressed.end(), block.begin(), block.begin() + got);
  }
  std::vector<uint8_t> expanded;
  std::string why;
  if (!gunzip(compressed, &expanded, &why)) {
    *reason = "a gzip file that cannot be read: " + why;
    return false;
  }
  compressed = {};
  gzipped_ = true;
  if (expanded.size() > maxBytes) return false;
  bool decided = false;
  format_ = formatOfHead(expanded, true, &decided);
  if (format_ == Format::Png) {
    PngChunkFilter chunks(&pngBytes_);
    chunks.take(expanded.data(), expanded.size());
    bytes_ = pngBytes_.size();
    return true;
  }
  if (format_ != Format::Xpm) {
    *reason = format_ == Format::Gzip ? "a gzip file inside a gzip file" : refusalOfHead(expanded);
    format_ = Format::Unknown;
    return false;
  }
  kernelName_ = host::toFileName("xpmtool-input-" + std::to_string(::getpid()) + "-" +
                                 std::to_string(++g_counter));
  uint8_t* bytes = standinResizeMemoryFile(kernelName_.c_str(), expanded.size());
  if (bytes == nullptr) {
    *reason = systemReason(ENOMEM);
    return false;
  }
  std::memcpy(bytes, expanded.data(), expanded.size());
  bytes_ = expanded.size();
  return true;
}

Input::~Input() {
  if (descriptor_ >= 0) ::close(descriptor_);
  if (!kernelName_.empty()) standinPutMemoryFile(kernelName_.c_str(), nullptr, 0);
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

std::unique_ptr<PendingOutput> PendingOutput::createScratch(const std::string& stem,
                                                            std::string* reason) {
  OutputTarget scratch;
  std::error_code error;
  scratch.file = (std::filesystem::temp_directory_path(error) / stem).string();
  if (error) scratch.file = "/tmp/" + stem;
  return create(scratch, reason);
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

std::atomic<bool> g_stdoutFailureTold{false};

void noteStdoutFailureTold() {
  g_stdoutFailureTold = true;
}

bool stdoutFailureTold() {
  return g_stdoutFailureTold;
}

bool sendToStdout(const std::string& path, std::string* reason) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    *reason = systemReason(errno);
    return false;
  }
  std::vector<uint8_t> block(COPY_BLOCK_BYTES);
  bool sent = true;
  for (size_t got = 0; sent && (got = std::fread(block.data(), 1, block.size(), file)) > 0;) {
    sent = std::fwrite(block.data(), 1, got, stdout) == got;
  }
  sent = sent && std::fflush(stdout) == 0;
  if (!sent) {
    *reason = systemReason(errno);
    noteStdoutFailureTold();
  }
  if (sent && std::ferror(file) != 0) {
    *reason = systemReason(EIO);
    sent = false;
  }
  std::fclose(file);
  return sent;
}

void removePendingOutputs() {
  for (int i = 0; i < PENDING_SLOTS; ++i) {
    if (g_pendingSet[size_t(i)] == 1) ::unlink(g_pendingPaths[size_t(i)]);
  }
}

bool markNoneEntriesInPlace(const std::string& path, const std::vector<bool>& transparent,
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
  if (!host::rewriteNoneEntries(head.data(), size_t(got), transparent, &text, &sectionEnd)) {
    *reason = host::OTHER_SECTION_LAYOUT;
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
