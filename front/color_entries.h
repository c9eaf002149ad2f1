// The colour entries of an XPM file as the loader reads them, through the module's colour section
// walk and colour functions: which entries say None, and which colours the filter's
// rules change from what X11 readers show, on which line. Why a file is refused comes from the
// module's failure record (host/diagnose.h), not from here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "src/xpm/xpm.h"

namespace front {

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

// The values string and the colour section.
struct ColorEntries {
  XpmHeaderValues values{};
  bool direct = false;
  // Palette mode: one report per entry that defines a code, and each position's transparency
  // (its colour comes from the value "None").
  std::vector<ColorEntryReport> entries;
  std::vector<bool> none;
  // The module's words for why the header or the colour section cannot be read; empty when they
  // read through.
  std::string fault;
};

// The header and colour section of the file the kernel opens under name.
ColorEntries readColorEntries(const std::u16string& name);

// The text of a code or value with bytes outside printable ASCII as \xNN.
std::string printable(const std::string& text);

}  // namespace front
