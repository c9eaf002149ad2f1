// Written bytes kept in memory: the text of a save for a caller that hands it out whole (the
// picture interface's memory save, the page, the fuzzers, a compressor that takes it at once).
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "host/byte_sink.h"

namespace host {

class MemorySink : public ByteSink {
 public:
  bool write(const uint8_t* data, size_t size) override {
    if (error_ != 0) return false;
    try {
      bytes.insert(bytes.end(), data, data + size);
      return true;
    } catch (const std::bad_alloc&) {
      error_ = ENOMEM;
      return false;
    }
  }
  int error() const override { return error_; }

  std::vector<uint8_t> bytes;

 private:
  int error_ = 0;
};

}  // namespace host
