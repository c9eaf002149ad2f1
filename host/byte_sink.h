// Where written bytes go: an output file (host/output_file.h), a compressor in front of one, or
// memory. Header-only, so that a writer of bytes needs nothing of the host kit but this.
#pragma once

#include <cstddef>
#include <cstdint>

namespace host {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Takes size bytes; false when they could not go, error() then telling why.
  virtual bool write(const uint8_t* data, size_t size) = 0;
  // The errno of the first failure, 0 while there is none.
  virtual int error() const = 0;
};

}  // namespace host
