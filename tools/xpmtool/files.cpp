#include "tools/xpmtool/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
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

}  // namespace xpmtool
