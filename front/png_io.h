// PNG files through libpng's row interface: a reader that decodes one row at a time from the
// file's bytes, and a writer that encodes rows as they come.
#pragma once

#include <png.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "front/describe.h"
#include "front/input_format.h"
#include "front/picture.h"
#include "host/byte_sink.h"
#include "host/colors.h"
#include "host/limits.h"

namespace front {

// Keeps, of a PNG file's bytes as they are read, the signature and the chunks the reader uses
// (the critical ones, tRNS and sBIT), and tells when the rest may stay unread: after the end
// chunk, or at a chunk header that no PNG has (the reader then reports it).
class PngChunkFilter {
 public:
  explicit PngChunkFilter(std::vector<uint8_t>* kept) : kept_(kept) {}
  // Takes the next bytes of the file; false once no later byte matters.
  bool take(const uint8_t* data, size_t size);

 private:
  enum class Part { Signature, Header, Kept, Skipped, Done };
  void onHeader();
  std::vector<uint8_t>* kept_;
  Part part_ = Part::Signature;
  uint8_t header_[8]{};
  size_t got_ = 0;     // bytes of the signature or header so far
  uint64_t left_ = 0;  // bytes of the chunk's data and CRC still to come
  bool lastChunk_ = false;
};

// Reads a PNG held in memory. A palette PNG gives 8-bit rows of indices with its palette (alpha
// from its tRNS chunk); any other gives 32-bit rows (16-bit samples rounded to 8 bits). Memory
// follows the data: an image of more than the pixel limit, or larger than its compressed data
// can hold, is refused before a row is decoded; ancillary chunks other than tRNS and sBIT are
// passed over. An interlaced file is decoded on the first row, since its rows are complete only
// then, into a picture that grows as its passes reach new rows.
class PngReader {
 public:
  PngReader(const uint8_t* data, size_t size, const host::Limits& limits);
  ~PngReader();
  PngReader(const PngReader&) = delete;
  PngReader& operator=(const PngReader&) = delete;

  // Reads the header; false with a reason when the file is not a usable PNG.
  bool open(std::string* reason);
  const ImageFormat& format() const { return format_; }
  // The next row, top row first, into format().rowBytes() bytes; false with a reason.
  bool readRow(uint8_t* row, std::string* reason);

  struct State;  // libpng's structures and the jump target, kept apart from C++ objects

 private:
  std::unique_ptr<State> state_;
  ImageFormat format_;
  bool readInterlaced(std::string* reason);
  host::Limits limits_;
  std::vector<uint8_t> whole_;  // an interlaced image, decoded on the first row
  int32_t nextRow_ = 0;
};

// What one decoding of a PNG tells of its pixels: its format, the census that settles the depth,
// and its number of colours (the direct-colour warning's and info's), counted in fixed memory.
struct PngContents {
  PngContents() = default;
  PngContents(const PngContents&) = delete;
  PngContents& operator=(const PngContents&) = delete;

  ImageFormat format;
  std::unique_ptr<ColorCensus> census;  // of format
  host::ColorCount colors;
};
// Decodes the PNG once, row by row, holding none of its rows; false with a reason.
bool readPngContents(const uint8_t* data, size_t size, const host::Limits& limits,
                     PngContents* contents, std::string* reason);

// A PNG's kind from its header, its first bytes: "8-bit RGBA", "4-bit palette".
std::string pngKind(const std::vector<uint8_t>& bytes);
// A PNG as xpmtool info describes it: its size, kind, colours and transparency, from its bytes
// (those its reader keeps, or all) and one decoding of them.
Description describePng(const std::vector<uint8_t>& bytes, const PngContents& contents);

// Writes rows of a settled format: 8 bits as a palette PNG (1, 2, 4 or 8 bits per index, as few
// as the palette allows; a tRNS chunk for transparent entries), 16 as RGB with an sBIT chunk
// saying 5-6-5, 24 as RGB, 32 as RGBA.
class PngWriter {
 public:
  PngWriter();
  ~PngWriter();
  PngWriter(const PngWriter&) = delete;
  PngWriter& operator=(const PngWriter&) = delete;

  // Writes the header to out, which stays the caller's; false with a reason.
  bool start(host::ByteSink& out, const ImageFormat& format, std::string* reason);
  bool writeRow(const uint8_t* row, std::string* reason);
  // Ends the image; the output still needs its commit.
  bool finish(std::string* reason);

  struct State;

 private:
  std::unique_ptr<State> state_;
  ImageFormat format_;
  std::vector<uint8_t> row_;
};

}  // namespace front
