#include "front/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>

namespace xpmtool {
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

bool gzip(const std::vector<uint8_t>& data, std::vector<uint8_t>* compressed, std::string* reason) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, GZIP_WINDOW_BITS, MEMORY_LEVEL,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    *reason = "out of memory";
    return false;
  }
  compressed->resize(deflateBound(&stream, static_cast<uLong>(data.size())) + 32);
  stream.next_in = const_cast<Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = compressed->data();
  stream.avail_out = static_cast<uInt>(compressed->size());
  int result = deflate(&stream, Z_FINISH);
  compressed->resize(stream.total_out);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) {
    *reason = "gzip could not compress the file";
    return false;
  }
  return true;
}

}  // namespace xpmtool
