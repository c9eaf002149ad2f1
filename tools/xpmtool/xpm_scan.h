// A second look at an XPM file through the module's own character reader and colour functions:
// the colour section as the loader reads it (which entries say None, which colours the filter's
// rules change from what X11 readers show, on which line), and the pixel rows as the loader
// walks them, to name the cause of a refused load in words.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "src/xpm/header.h"

namespace xpmtool {

// Ways in which the filter's colour of an entry differs from what X11 readers show.
enum class ColorNote {
  NoneColor,      // "None": the filter gives an opaque key colour; X11 readers, transparency
  UnknownName,    // a name outside the filter's table becomes red
  SeveralWords,   // a name of several words is cut to its first word
  LowerCaseNone,  // "none" in other letter case is a name the table lacks: red
  BadHex,         // a '#' form the filter cannot read becomes grey
};

struct ColorEntryReport {
  int32_t position = 0;  // the entry's place in the colour section, from 0
  int64_t line = 0;      // the line of the entry's opening quote, from 1
  std::string code;
  std::string value;  // the colour value the filter takes
  std::string shown;  // the value as X11 readers take it, with every word
  std::vector<ColorNote> notes;
};

struct XpmScan {
  bool headerRead = false;  // the values string was read; values holds its numbers
  XpmHeaderValues values{};
  bool direct = false;
  // Palette mode: one report per entry that defines a code, and each position's transparency
  // (its colour comes from the value "None").
  std::vector<ColorEntryReport> entries;
  std::vector<bool> none;
  // Why the header, the colour section or the rows cannot be loaded, in words; empty when the
  // part scanned reads through.
  std::string fault;
};

// Scans the file the kernel opens under name: the header and colour section, and with rows the
// pixel rows too, as the loader reads them.
XpmScan scanXpm(const std::u16string& name, bool rows);

// Why fltInfo did not recognise the file, found with the module's reader: no values string, no
// colours, or else no signature.
std::string probeFailure(const std::u16string& name);

// The text of a code or value with bytes outside printable ASCII as \xNN.
std::string printable(const std::string& text);

}  // namespace xpmtool
