/*
 * Runs zlib's inflate and deflate in chunks of 64 KiB. On the way in, expandInput has GzipExpander
 * expand the head alone, lets formatOfHead judge it, and only then has the same expander append
 * the rest; gunzip skips the judging. On the way out, GzipSink compresses each write and hands the
 * result to the sink it wraps. Its finish must come last, since zlib holds data back until then.
 */
#include "front/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "host/system_words.h"

namespace front {
namespace {

constexpr int GZIP_WINDOW_BITS = 15 + 16;  // the largest window, with the gzip wrapper
constexpr int MEMORY_LEVEL = 8;
constexpr size_t CHUNK_BYTES = size_t{1} << 16;
// Must fit zlib's uInt, which counts the input of one call; 1 GiB does where uInt has 32 bits.
constexpr size_t INPUT_PIECE_BYTES = size_t{1} << 30;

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

struct GzipExpander::Stream {
  z_stream zlib{};
  bool started = false;
};

GzipExpander::GzipExpander(const uint8_t* data, size_t size) : stream_(std::make_unique<Stream>()) {
  z_stream& zlib = stream_->zlib;
  // The destructor calls inflateEnd only if this succeeded, and expandTo reports a failure here as
  // its own.
  stream_->started = inflateInit2(&zlib, GZIP_WINDOW_BITS) == Z_OK;
  // zlib declares its input pointer without const, but inflate only reads through it.
  zlib.next_in = const_cast<Bytef*>(data);
  zlib.avail_in = 0;
  left_ = size;
}

GzipExpander::~GzipExpander() {
  if (stream_->started) inflateEnd(&stream_->zlib);
}

// The target is the total size of out, not an amount to add, so a second call with a larger target
// carries on where the first stopped. Output comes in whole chunks and may overshoot the target by
// nearly 64 KiB.
bool GzipExpander::expandTo(size_t bytes, std::vector<uint8_t>* out, std::string* reason) {
  z_stream& zlib = stream_->zlib;
  if (!stream_->started) {
    *reason = "out of memory";
    return false;
  }
  while (!ended_ && out->size() < bytes) {
    // zlib counts in uInt: a larger input goes in pieces.
    if (zlib.avail_in == 0 && left_ > 0) {
      // next_in is set once, in the constructor: inflate advances it, and the pieces lie one after
      // another in the same buffer, so only the count needs refilling.
      zlib.avail_in = static_cast<uInt>(std::min<size_t>(left_, INPUT_PIECE_BYTES));
      left_ -= zlib.avail_in;
    }
    const size_t had = out->size();
    out->resize(had + CHUNK_BYTES);
    zlib.next_out = out->data() + had;
    zlib.avail_out = static_cast<uInt>(CHUNK_BYTES);
    const int result = inflate(&zlib, Z_NO_FLUSH);
    const size_t got = CHUNK_BYTES - zlib.avail_out;
    // Cuts off the part of the chunk inflate left unfilled; the next round appends right after the
    // real bytes.
    out->resize(had + got);
    expanded_ += got;
    // The total runs over all members and calls, and is checked after each chunk, so out never
    // grows more than one chunk past the limit.
    if (expanded_ > GZIP_EXPANDED_MAX) {
      *reason = "it expands to more than 1 GiB, beyond any XPM file xpmtool reads";
      return false;
    }
    const bool moreInput = zlib.avail_in > 0 || left_ > 0;
    if (result == Z_STREAM_END) {
      // Concatenated members make one file, as gzip -d gives them.
      if (moreInput) {
        // The reset readies zlib for a new header but leaves next_in and avail_in alone, so the
        // next member is read from the byte after this one's trailer.
        inflateReset(&zlib);
      } else {
        ended_ = true;
      }
      continue;
    }
    // Z_OK with no input left and nothing produced means the stream wants bytes that don't exist;
    // without this test the loop would never end on truncated data. While output still comes, zlib
    // may be draining what it holds, so the loop goes on.
    if (result != Z_OK || (!moreInput && got == 0)) {
      *reason = result == Z_OK || result == Z_BUF_ERROR ? "the gzip data ends before its end"
                                                        : zlibFailure(zlib, result);
      return false;
    }
  }
  return true;
}

bool gunzip(const std::vector<uint8_t>& data, std::vector<uint8_t>* expanded, std::string* reason) {
  expanded->clear();
  GzipExpander expander(data.data(), data.size());
  // No vector reaches SIZE_MAX bytes, so this stops only at the end of the data or on a failure.
  return expander.expandTo(SIZE_MAX, expanded, reason);
}

bool expandInput(const uint8_t* compressed, size_t size, std::vector<uint8_t>* expanded,
                 Format* format, std::string* reason) {
  GzipExpander expander(compressed, size);
  expanded->clear();
  std::string why;
  // The whole expansion is put off until the head is accepted, so a file of the wrong kind costs
  // little memory.
  if (!expander.expandTo(HEAD_BYTES, expanded, &why)) {
    *reason = "a gzip file that cannot be read: " + why;
    return false;
  }
  bool decided = false;
  *format = formatOfHead(*expanded, expander.ended(), &decided);
  if (*format == Format::Gzip) {
    *reason = "a gzip file inside a gzip file";
    return false;
  }
  if (*format == Format::Unknown) {
    *reason = refusalOfHead(*expanded);
    return false;
  }
  // Appends to the head already in expanded; a fresh expander would have to repeat it.
  if (!expander.expandTo(SIZE_MAX, expanded, &why)) {
    *reason = "a gzip file that cannot be read: " + why;
    return false;
  }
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
  // A full output buffer means zlib may hold more, so it is called again with an empty one. With
  // Z_FINISH the loop also runs until the result is no longer Z_OK, which is when the trailer has
  // been written.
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
  // An error sticks: once a chunk is lost the member can't be completed, so later writes are
  // refused and finish gives the reason.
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
    // The last write's data is used up; Z_FINISH only flushes what zlib still holds and adds the
    // trailer.
    stream_->zlib.next_in = nullptr;
    stream_->zlib.avail_in = 0;
    if (deflateInto(Z_FINISH)) return true;
  }
  *reason = error_ == ENOMEM ? "out of memory" : host::systemWords(error_);
  return false;
}

}  // namespace front
