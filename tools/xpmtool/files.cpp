#include "tools/xpmtool/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include "front/gzip.h"
#include "front/png_io.h"
#include "host/host.h"
#include "host/system_words.h"
#include "host/xpm_file.h"

namespace xpmtool {

// The front-end library is this program's vocabulary.
using namespace front;

namespace {

constexpr size_t COPY_BLOCK_BYTES = size_t{1} << 20;

// A read that a signal does not cut short: the bytes read, 0 at the end, -1 with errno.
ssize_t readSome(int descriptor, uint8_t* to, size_t size) {
  for (;;) {
    ssize_t got = ::read(descriptor, to, size);
    if (got >= 0 || errno != EINTR) return got;
  }
}

}  // namespace

std::string systemReason(int error) {
  return host::systemWords(error);
}

bool Input::openFile(const std::string& path, std::string* reason) {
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
  // A regular file reads the same either way.
  int flags = S_ISREG(status_.st_mode) ? -1 : ::fcntl(descriptor_, F_GETFL);
  if (path != "-" && flags >= 0) ::fcntl(descriptor_, F_SETFL, flags & ~O_NONBLOCK);
  return true;
}

bool Input::identify(InputKind* kind, std::string* reason) {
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

bool Input::open(const std::string& path, const host::Limits& limits, std::string* reason) {
  InputKind kind;
  if (!openFile(path, reason) || !identify(&kind, reason)) return false;
  if (format_ == Format::Unknown) {
    *reason = kind.refusal;
    return false;
  }
  return read(limits, reason);
}

bool Input::read(const host::Limits& limits, std::string* reason) {
  const uint64_t maxBytes = limits.inputBytes();
  if (S_ISREG(status_.st_mode) && uint64_t(status_.st_size) > maxBytes) {
    *reason = limits.inputWords();
    return false;
  }
  bool read = format_ == Format::Gzip  ? readGzip(limits, reason)
              : format_ == Format::Png ? readPng(limits, reason)
                                       : readXpm(limits, reason);
  ::close(descriptor_);
  descriptor_ = -1;
  if (!read && reason->empty()) *reason = limits.inputWords();
  return read;
}

// The whole input as one version of its bytes: a memory file, or a private copy of a large file.
bool Input::readXpm(const host::Limits& limits, std::string* reason) {
  host::FileFailure failure;
  if (!host::FileVersion::ofDescriptor(descriptor_, head_, limits, &version_, &failure, path_)) {
    *reason = failure.words;
    return false;
  }
  head_ = {};
  bytes_ = size_t(version_.size());
  return true;
}

// The chunks of the PNG that its reader uses, read up to its end chunk.
bool Input::readPng(const host::Limits& limits, std::string* reason) {
  const uint64_t maxBytes = limits.inputBytes();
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
bool Input::readGzip(const host::Limits& limits, std::string* reason) {
  const uint64_t maxBytes = limits.inputBytes();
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
  if (!expandInput(compressed.data(), compressed.size(), &expanded, &format_, reason)) {
    format_ = Format::Unknown;
    return false;
  }
  compressed = {};
  gzipped_ = true;
  if (expanded.size() > maxBytes) return false;
  if (format_ == Format::Png) {
    PngChunkFilter chunks(&pngBytes_);
    chunks.take(expanded.data(), expanded.size());
    bytes_ = pngBytes_.size();
    return true;
  }
  version_ = host::FileVersion::ofBytes(expanded.data(), expanded.size());
  bytes_ = expanded.size();
  return true;
}

Input::~Input() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

}  // namespace xpmtool
