// The one way to read and write an XPM file through the filter, for every front end: xpmtool, the
// picture interface (libxpmhost, and so Python), the page and the fuzzers.
//
// Reading works on one version of the file's bytes (host/file_version.h), which fltInfo, fltLoad
// and the kit's own readings all see. It gives fltInfo's facts, refuses what the limits refuse, an
// image without pixels and a file of another XPM version (XPM2, XPM1) in the same words for every
// front end, reads the palette with the entries that say None transparent, streams the rows to
// the caller, and says why the filter refused a load in the module's own words.
//
// Writing hands a picture (size, depth, palette with alpha, rows from the caller) to the filter's
// save, which writes through a file of the kit's own: the text goes to a ByteSink (a file, memory,
// standard output, a compressor) as the filter writes it, with the None entries' colour lines put
// in on the way.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/byte_sink.h"
#include "host/colors.h"
#include "host/file_version.h"
#include "host/host.h"
#include "host/limits.h"

namespace host {

// What a file that ran out of memory is told.
inline constexpr char OUT_OF_MEMORY[] = "out of memory";

struct ReadOptions {
  Limits limits;
  // Entries that say None keep the filter's opaque key colour instead of alpha 0.
  bool opaque = false;
  // The words for a file that is no XPM at all (neither its signature nor a values string that
  // gives colours); empty: the module's ("not an XPM file"). A front end that also reads other
  // formats names them.
  std::string neitherWords;
};

// The facts and, for an 8-bit file, the palette: each entry's colour as the loader reads it, alpha
// 0 where it says None (unless opaque).
struct XpmHeader {
  FileFacts facts;
  std::vector<Rgba> palette;
};

class XpmReader {
 public:
  XpmReader(const Filter& filter, const FileVersion& file, ReadOptions options = {});

  // fltInfo's answer alone: the facts as the header gives them, or why fltInfo refused the file.
  bool info(FileFacts* facts, FileFailure* failure) const;
  // The facts of a file that can be loaded: also refused when the image has no pixels ("the image
  // has no pixels (4 x 0)", FLT_NO_ROWS) or more than the pixel limit (FLT_ERR_NOMEM).
  bool facts(FileFacts* facts, FileFailure* failure) const;
  // The facts and the palette, from the header and the colour section alone (no row is read):
  // for a host that opens a file before it loads it.
  bool header(XpmHeader* header, FileFailure* failure) const;

  // At the first row: the palette as the filter attached it (8 bits; empty otherwise), with the
  // None entries transparent unless opaque. False with a reason stops the load.
  using Start = std::function<bool(const std::vector<Rgba>& palette, std::string* reason)>;
  // Each row as the filter delivers it, in order from 0, rowBytesOf(width, depth) bytes in the
  // host's layout. False with a reason stops the load.
  using Row = std::function<bool(const uint8_t* row, int32_t index, std::string* reason)>;
  // Loads the rows of a file whose facts() these are; false with the failure: the filter's
  // refusal in the module's words, a stop of start or onRow (result ROWS_REFUSED and their
  // reason, or FLT_ERR_NOMEM when memory ran out), or fewer rows than the image has.
  bool rows(const FileFacts& facts, const Start& start, const Row& onRow,
            FileFailure* failure) const;

 private:
  const Filter& filter_;
  const FileVersion& file_;
  ReadOptions options_;
};

// Why fltInfo did not recognise the file the kernel opens under name, in the words every front end
// gives: an XPM of an older version (XPM2, XPM1) named as such, a file without the XPM comment (and
// the comment it has instead, quoted), the module's cause, or else neitherWords for a file that is
// no XPM at all (empty: the module's words). For a front end that looks at an input's first bytes.
std::string unrecognisedWords(const std::u16string& name, const std::string& neitherWords = {});

// A picture to write: 8 bits with its palette (an entry of alpha 0 is written None; other alpha
// values are not kept), or 16, 24 or 32 bits of direct colour.
struct XpmImage {
  int32_t width = 0;
  int32_t height = 0;
  int32_t bitsPerPixel = 8;
  std::vector<Rgba> palette;
};

// Fills row (rowBytesOf(width, depth) bytes in the host's layout) with the row of that index, top
// row first; false with a reason stops the save.
using RowSource = std::function<bool(int32_t index, uint8_t* row, std::string* reason)>;

// Writes image through the filter's save into sink, which gets the text as the filter writes it,
// None entries marked on the way. fileName names the C array (the part of its last component
// before the first '.', as the filter takes it). False with the failure: the row source's reason,
// the sink's system error, or the filter's result in words. The sink may hold part of the text
// then: a caller that replaces a file commits it only on success.
bool writeXpm(const Filter& filter, const XpmImage& image, const std::string& fileName,
              const RowSource& rows, ByteSink& sink, FileFailure* failure);

}  // namespace host
