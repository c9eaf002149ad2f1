// gzip-compressed XPM files (icon.xpm.gz), read by their content and written when the output's
// name ends so, through zlib.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/byte_sink.h"

namespace front {

// The most bytes a compressed input may expand to: far above any XPM the filter loads, and a
// bound on what a small compressed file can make xpmtool hold.
inline constexpr size_t GZIP_EXPANDED_MAX = size_t{1} << 30;

// Whether an output of this name is compressed: it ends in ".gz".
bool isGzipName(const std::string& path);

// The expanded bytes of every gzip member of data; false with a reason when the data is damaged
// or expands beyond GZIP_EXPANDED_MAX.
bool gunzip(const std::vector<uint8_t>& data, std::vector<uint8_t>* expanded, std::string* reason);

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
