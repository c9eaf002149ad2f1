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

namespace xpmtool {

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

// The count and the noun, singular for 1: "1 colour entry", "2 colour entries".
std::string counted(size_t count, const char* singular, const char* plural);

// Why a picture becomes the direct-colour extension rather than a palette XPM: its partly
// transparent pixels, its 5-6-5 colours, or else its number of colours (colors, needed only then).
std::string directColorCause(bool partialAlpha, int32_t depth, size_t colors);
// The warning of every front end that makes one: "its 1200 colours make a 24-bit XPM, the
// filter's direct-colour extension, which only this filter reads (...)".
std::string directColorWarning(const std::string& cause, int32_t depth);

}  // namespace xpmtool
