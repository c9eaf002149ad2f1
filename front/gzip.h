// gzip-compressed XPM files (icon.xpm.gz), read by their content and written when the output's
// name ends so, through zlib.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "front/input_format.h"
#include "host/byte_sink.h"

namespace front {

// The most bytes a compressed input may expand to: far above any XPM the filter loads, and a
// bound on what a small compressed file can make xpmtool hold.
inline constexpr size_t GZIP_EXPANDED_MAX = size_t{1} << 30;

// Whether an output of this name is compressed: it ends in ".gz".
bool isGzipName(const std::string& path);

// Expands gzip data (every member, as gzip -d does) a piece at a time, so that a caller can look
// at the first bytes before it expands the rest.
class GzipExpander {
 public:
  // data stays the caller's, unchanged, while the expander lives.
  GzipExpander(const uint8_t* data, size_t size);
  ~GzipExpander();
  GzipExpander(const GzipExpander&) = delete;
  GzipExpander& operator=(const GzipExpander&) = delete;

  // Appends expanded bytes to out until it holds at least `bytes` or the data ends; false with a
  // reason when the data is damaged or ends early, or the whole expands beyond GZIP_EXPANDED_MAX.
  bool expandTo(size_t bytes, std::vector<uint8_t>* out, std::string* reason);
  bool ended() const { return ended_; }

 private:
  struct Stream;
  std::unique_ptr<Stream> stream_;
  size_t left_ = 0;  // bytes of data not yet given to zlib
  size_t expanded_ = 0;
  bool ended_ = false;
};

// The expanded bytes of every gzip member of data; false with a reason when the data is damaged
// or expands beyond GZIP_EXPANDED_MAX.
bool gunzip(const std::vector<uint8_t>& data, std::vector<uint8_t>* expanded, std::string* reason);

// A compressed input as every front end takes it: its first HEAD_BYTES expanded first, and one
// that holds neither XPM nor PNG (another gzip file among them) refused from those before the rest
// is expanded. format is then Xpm or Png; false with the reason in the front ends' words.
bool expandInput(const uint8_t* compressed, size_t size, std::vector<uint8_t>* expanded,
                 Format* format, std::string* reason);

// Compresses the bytes it takes into another sink, as one gzip member at the best compression.
class GzipSink : public host::ByteSink {
 public:
  explicit GzipSink(host::ByteSink& out);
  ~GzipSink() override;
  GzipSink(const GzipSink&) = delete;
  GzipSink& operator=(const GzipSink&) = delete;

  bool write(const uint8_t* data, size_t size) override;
  int error() const override { return error_; }
  // Ends the member; false with a reason when the compressed bytes could not all go.
  bool finish(std::string* reason);

 private:
  bool deflateInto(int flush);
  struct Stream;
  std::unique_ptr<Stream> stream_;
  host::ByteSink& out_;
  int error_ = 0;
};

}  // namespace front
