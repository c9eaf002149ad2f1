// check: everything a reader of an XPM file sees otherwise than this filter shows it, as data
// that any front end (the command line, a web page) puts in words or JSON. It reads the file
// through the stand-in kernel by name and knows nothing of terminals or options.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "front/color_entries.h"
#include "front/x11_colors.h"
#include "host/colors.h"

namespace front {

// One colour entry that readers see otherwise.
struct CheckFinding {
  int64_t line = 0;  // of the entry's opening quote, from 1
  std::string code;
  std::string value;          // as X11 readers take it, every word
  std::optional<Rgb> filter;  // the filter's colour; nothing for None made transparent
  std::optional<Rgb> x11;     // X11's; nothing when X11 makes it transparent or cannot read it
  bool changes = true;        // counts as a change (None only when it stays opaque)
  std::string text;           // in words, without the file, line and code
};

struct CheckResult {
  bool direct = false;  // the direct-colour extension: no colours, and no other reader opens it
  uint32_t entries = 0;
  size_t changed = 0;  // entries whose colour differs
  std::vector<CheckFinding> findings;
  std::string fault;  // why the colour section cannot be read; "" when it reads through
};

// The findings of the file the kernel opens under name; None counts as a change when opaque.
CheckResult checkColors(const std::u16string& name, bool opaque);
CheckResult checkColors(const ColorEntries& scan, bool opaque);

// The closing line of a file's check: "N colour entries, no colour changes" and the like.
std::string summaryOf(const CheckResult& result);

// A finding as xpmtool check gives it after the file's name and a colon: "5: ' ': None ...", the
// code escaped for a terminal.
std::string findingLine(const CheckFinding& finding);

// The count and the noun, singular for 1 (host/colors.h).
using host::counted;

}  // namespace front
