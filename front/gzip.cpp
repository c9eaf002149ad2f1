#include "front/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace front {
namespace {

constexpr int GZIP_WINDOW_BITS = 15 + 16;  // the largest window, with the gzip wrapper
constexpr int MEMORY_LEVEL = 8;
constexpr size_t CHUNK_BYTES = size_t{1} << 16;

std::string zlibFailure(const z_stream& stream, int result) {
  if (result == Z_MEM_ERROR) return "out of memory";
  return std::string("the gzip data is damaged") + (stream.msg != nullptr ? " (" : "") +
         (stream.msg != nullptr ? std::string(stream.msg) + ")" : "");
}

}  // namespace

bool isGzipName(const std::string& path) {
  if (path.size() < 3) return false;
  std::string ending = path.substr(path.size() - 3);
  std::transform(ending.begin(), ending.end(), ending.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ending == ".gz";
}

bool gunzip(const std::vector<uint8_t>& data, std::vector<uint8_t>* expanded, std::string* reason) {
  z_stream stream{};
  if (inflateInit2(&stream, GZIP_WINDOW_BITS) != Z_OK) {
    *reason = "out of memory";
    return false;
  }
  stream.next_in = const_cast<Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  expanded->clear();
  std::vector<uint8_t> chunk(CHUNK_BYTES);
  int result = Z_OK;
  for (;;) {
    stream.next_out = chunk.data();
    stream.avail_out = static_cast<uInt>(chunk.size());
    result = inflate(&stream, Z_NO_FLUSH);
    size_t got = chunk.size() - stream.avail_out;
    if (expanded->size() + got > GZIP_EXPANDED_MAX) {
      inflateEnd(&stream);
      *reason = "it expands to more than 1 GiB, beyond any XPM file xpmtool reads";
      return false;
    }
    expanded->insert(expanded->end(), chunk.begin(), chunk.begin() + ptrdiff_t(got));
    // Concatenated members make one file, as gzip -d gives them.
    if (result == Z_STREAM_END && stream.avail_in > 0) {
      inflateReset(&stream);
      continue;
    }
    if (result == Z_STREAM_END) break;
    if (result != Z_OK || (stream.avail_in == 0 && got == 0)) {
      std::string why = result == Z_OK || result == Z_BUF_ERROR
                            ? "the gzip data ends before its end"
                            : zlibFailure(stream, result);
      inflateEnd(&stream);
      *reason = why;
      return false;
    }
  }
  inflateEnd(&stream);
  return true;
}

struct GzipSink::Stream {
  z_stream zlib{};
  bool started = false;
  std::vector<uint8_t> chunk = std::vector<uint8_t>(CHUNK_BYTES);
};

GzipSink::GzipSink(host::ByteSink& out) : stream_(std::make_unique<Stream>()), out_(out) {
  stream_->started = deflateInit2(&stream_->zlib, Z_BEST_COMPRESSION, Z_DEFLATED, GZIP_WINDOW_BITS,
                                  MEMORY_LEVEL, Z_DEFAULT_STRATEGY) == Z_OK;
  if (!stream_->started) error_ = ENOMEM;
}

GzipSink::~GzipSink() {
  if (stream_->started) deflateEnd(&stream_->zlib);
}

// Compresses what zlib holds, passing each full chunk on; false when the sink refused one.
bool GzipSink::deflateInto(int flush) {
  z_stream& zlib = stream_->zlib;
  int result = Z_OK;
  do {
    zlib.next_out = stream_->chunk.data();
    zlib.avail_out = static_cast<uInt>(stream_->chunk.size());
    result = deflate(&zlib, flush);
    if (result == Z_STREAM_ERROR) {
      error_ = EIO;
      return false;
    }
    size_t made = stream_->chunk.size() - zlib.avail_out;
    if (made > 0 && !out_.write(stream_->chunk.data(), made)) {
      error_ = out_.error();
      return false;
    }
  } while (zlib.avail_out == 0 || (flush == Z_FINISH && result == Z_OK));
  return true;
}

bool GzipSink::write(const uint8_t* data, size_t size) {
  if (error_ != 0) return false;
  z_stream& zlib = stream_->zlib;
  while (size > 0) {
    // zlib counts in uInt: a larger write goes in pieces.
    auto piece = static_cast<uInt>(std::min<size_t>(size, CHUNK_BYTES));
    zlib.next_in = const_cast<Bytef*>(data);
    zlib.avail_in = piece;
    if (!deflateInto(Z_NO_FLUSH)) return false;
    data += piece;
    size -= piece;
  }
  return true;
}

bool GzipSink::finish(std::string* reason) {
  if (error_ == 0) {
    stream_->zlib.next_in = nullptr;
    stream_->zlib.avail_in = 0;
    if (deflateInto(Z_FINISH)) return true;
  }
  char text[256];
  *reason = error_ == ENOMEM ? "out of memory" : ::strerror_r(error_, text, sizeof text);
  return false;
}

}  // namespace front
