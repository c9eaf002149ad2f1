// The colour entries that say None. The filter gives None an opaque key colour and writes every
// entry as a hexadecimal colour; a host that shows None as transparent finds those entries with
// the module's own colour section walk, as the loader reads them, and puts None into the text the
// filter writes as it passes on to its target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/byte_sink.h"
#include "host/colors.h"

namespace host {

// The palette entries of the XPM file the kernel opens under name, as the loader reads them.
struct SectionEntries {
  bool direct = false;  // a direct-colour file: no palette
  // Each entry's colour as the loader gives it (opaque; black where no pair sets one).
  std::vector<Rgba> colors;
  // Whether each entry's colour comes from the value "None" (exactly that spelling, in the
  // entry's last pair that sets a colour).
  std::vector<bool> none;
  // The module's words for why the header or the colour section cannot be read; empty when they
  // read through. The entries before the one where the data ends are there.
  std::string fault;
};
SectionEntries readSectionEntries(const std::u16string& name);

// Why a host cannot mark None in the text the filter wrote: its colour section is not laid out as
// the writer lays it out.
inline constexpr char OTHER_SECTION_LAYOUT[] =
    "the filter wrote a colour section of another layout";

// Passes the text of a save on to out with each transparent entry's colour line made "None". It
// holds the text up to the end of the colour section (a header ending in "/* colors */", then one
// line per palette entry, as the writer lays them out), and passes the rest on as it comes.
class NoneMarker : public ByteSink {
 public:
  NoneMarker(ByteSink& out, std::vector<bool> transparent);

  // False when out fails, or when the colour section is not laid out as the writer lays it out.
  bool write(const uint8_t* data, size_t size) override;
  int error() const override { return out_.error(); }
  // Passes on what is still held at the end of the text; false as write() is.
  bool finish();
  // The text was refused: its colour section is of another layout.
  bool otherLayout() const { return otherLayout_; }

 private:
  bool markHeld(bool atEnd);

  ByteSink& out_;
  std::vector<bool> transparent_;
  std::string held_;  // the text up to the end of the colour section, until it is all there
  bool passing_ = false;
  bool otherLayout_ = false;
};

}  // namespace host
