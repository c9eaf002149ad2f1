// The colour section is read by the module's own entry reader, observed; the rows are walked as the
// loader's plain path walks them, one code at a time through xpmNextChar. Colours resolve with
// xpmParseHexColor and xpmLookupColorName, so that the scan sees what the filter sees.
#include "tools/xpmtool/xpm_scan.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "src/xpm/color_entry.h"
#include "src/xpm/colors.h"
#include "src/xpm/header.h"
#include "src/xpm/reader.h"
#include "xpmfilter/kernel.h"

namespace xpmtool {

namespace {

constexpr int32_t COMMA = ',';
constexpr size_t READ_BLOCK_BYTES = 64 * 1024;
constexpr size_t REST_OF_ENTRY_MAX = 200;  // what a message quotes of a value's further words

// The keys of a colour pair as X11 readers know them; a word that is none of them continues
// the value before it.
bool isKeyWord(const std::string& word) {
  return word == "c" || word == "m" || word == "s" || word == "g" || word == "g4";
}

bool equalsIgnoringCase(const std::string& text, const char* other) {
  size_t length = std::strlen(other);
  if (text.size() != length) return false;
  for (size_t i = 0; i < length; ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(other[i]))) {
      return false;
    }
  }
  return true;
}

// A kernel file read through the module's reader, which counts the bytes it has taken.
class Source {
 public:
  explicit Source(const std::u16string& name) : block_(READ_BLOCK_BYTES) {
    handle_ = kernelOpen(name.c_str(), KERNEL_MODE_READ, KERNEL_PERMISSION);
    xpmInitReadContext(context_);
    xpmUseReadBlock(context_, block_.data(), static_cast<int32_t>(block_.size()));
  }
  ~Source() {
    if (isOpen()) kernelClose(handle_);
  }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  bool isOpen() const { return handle_ != KERNEL_INVALID_HANDLE; }
  int32_t next() { return xpmNextChar(context_, handle_); }
  XpmReadContext& context() { return context_; }
  int64_t handle() const { return handle_; }

 private:
  std::vector<uint8_t> block_;
  XpmReadContext context_{};
  int64_t handle_ = KERNEL_INVALID_HANDLE;
};

// The line of each offset (ascending), counted over the file's raw bytes.
std::vector<int64_t> linesOf(const std::u16string& name, const std::vector<int64_t>& offsets) {
  std::vector<int64_t> lines;
  if (offsets.empty()) return lines;
  int64_t handle = kernelOpen(name.c_str(), KERNEL_MODE_READ, KERNEL_PERMISSION);
  if (handle == KERNEL_INVALID_HANDLE) return std::vector<int64_t>(offsets.size(), 0);
  std::vector<uint8_t> block(READ_BLOCK_BYTES);
  int64_t line = 1;
  int64_t position = 0;
  size_t next = 0;
  for (;;) {
    int32_t got = kernelRead(handle, block.data(), static_cast<int32_t>(block.size()));
    if (got <= 0) break;
    for (int32_t i = 0; i < got && next < offsets.size(); ++i, ++position) {
      while (next < offsets.size() && offsets[next] <= position) {
        lines.push_back(line);
        ++next;
      }
      if (block[size_t(i)] == '\n') ++line;
    }
    if (next == offsets.size()) break;
  }
  kernelClose(handle);
  while (lines.size() < offsets.size())
    lines.push_back(line);
  return lines;
}

struct Layout {
  bool direct = false;
  int32_t entryCount = 0;
  int32_t codeLength = 0;
  int32_t bytesPerPixel = 1;
};

// One colour entry as the loader reads it, observed: its code, the value of its last pair that
// sets a colour, and what X11 readers would make of it.
class EntryReportObserver {
 public:
  EntryReportObserver(XpmReadContext& context, ColorEntryReport& report)
      : context_(context), report_(report) {}

  // The entry's opening quote is the last byte taken.
  void opened() { quoteOffset = xpmConsumed(context_) - 1; }
  void code(const char* code, int32_t length) { report_.code.assign(code, size_t(length)); }
  void pair(const char* key, const char* value) {
    if (!xpmPairSetsColor(key)) return;
    definesCode = true;
    report_.value = value;
    report_.shown = value;
  }
  // The loader passes over the rest of the string after a colour pair; X11 readers take the words
  // up to the next key as more of the value.
  void passedOver(int32_t c) {
    if (rest_.size() < REST_OF_ENTRY_MAX) rest_ += static_cast<char>(c);
  }

  // Once the entry is read: the further words into shown, and whether it says None.
  void finish() {
    size_t word = 0;
    while (word < rest_.size()) {
      size_t end = rest_.find_first_of(" \t", word);
      std::string text = rest_.substr(word, end == std::string::npos ? end : end - word);
      if (isKeyWord(text)) break;
      report_.shown += " " + text;
      if (end == std::string::npos) break;
      word = rest_.find_first_not_of(" \t", end);
      if (word == std::string::npos) break;
    }
    isNone = definesCode && report_.value == XPM_NONE_NAME;
  }

  bool definesCode = false;
  bool isNone = false;
  int64_t quoteOffset = 0;

 private:
  XpmReadContext& context_;
  ColorEntryReport& report_;
  std::string rest_;
};

void noteColor(ColorEntryReport& report) {
  const std::string& value = report.value;
  if (value == XPM_NONE_NAME) {
    report.notes.push_back(ColorNote::NoneColor);
  } else if (equalsIgnoringCase(value, XPM_NONE_NAME)) {
    report.notes.push_back(ColorNote::LowerCaseNone);
  } else if (!value.empty() && value[0] == '#') {
    if (!xpmParseHexColor(value.c_str())) report.notes.push_back(ColorNote::BadHex);
  } else if (!xpmLookupColorName(value.c_str())) {
    report.notes.push_back(ColorNote::UnknownName);
  }
  if (report.shown != value) report.notes.push_back(ColorNote::SeveralWords);
}

// The code as the loader's lookup compares it: up to its first NUL.
std::string lookupKey(const std::string& code) {
  return code.substr(0, code.find('\0'));
}

std::string rowsOf(int64_t rows) {
  return std::to_string(rows);
}

// A direct-colour row holds no blanks; a colour entry where the rows should begin is a standard
// XPM whose colours the filter cannot read. Looks at the code and the string's next characters.
bool restHasBlank(Source& in, std::string text) {
  constexpr size_t LOOK_AHEAD = 64;
  for (size_t k = 0; k < LOOK_AHEAD; ++k) {
    int32_t c = in.next();
    if (c == '"' || c == XPM_END_OF_DATA) break;
    text += static_cast<char>(c);
  }
  return text.find_first_of(" \t") != std::string::npos;
}

std::string standardManyColors(const XpmScan& scan) {
  return "standard XPM with " + std::to_string(scan.values.num_colors) +
         " colours: this filter reads more than 256 colours only in its direct-colour form";
}

// The rows as the loader walks them; the cause of the first fault in words, or "".
std::string scanRows(Source& in, const XpmScan& scan, const Layout& layout,
                     const std::unordered_set<std::string>& codes) {
  int32_t height = scan.values.height;
  size_t codesPerRow =
      scan.values.width > 0 ? size_t(scan.values.width) * size_t(layout.bytesPerPixel) : 0;
  std::string total = rowsOf(height);
  std::string missingComma;
  std::string code;
  for (int32_t r = 0; r < height; ++r) {
    std::string row = std::to_string(r + 1);
    auto endedIn = [&]() {
      if (!missingComma.empty()) return missingComma;
      return "the data ends before the image is complete (in row " + row + " of " + total + ")";
    };
    int32_t c = in.next();
    while (c != '"') {
      if (c == XPM_END_OF_DATA) return endedIn();
      c = in.next();
    }
    for (size_t k = 0; k < codesPerRow; ++k) {
      code.clear();
      for (int32_t i = 0; i < layout.codeLength; ++i) {
        c = in.next();
        if (c == XPM_END_OF_DATA) return endedIn();
        code += static_cast<char>(c);
      }
      if (codes.count(lookupKey(code)) == 0) {
        if (layout.direct && r == 0 && restHasBlank(in, code)) return standardManyColors(scan);
        if (!missingComma.empty()) return missingComma;
        return "row " + row + " of " + total + " uses the pixel code '" + printable(code) +
               "', which the colour section does not define";
      }
    }
    // The rest of the row up to its comma. A string that opens first is the next row, which the
    // loader then passes over as part of this one.
    for (;;) {
      c = in.next();
      if (c == COMMA || c == XPM_END_OF_DATA) break;
      if (c == '"' && in.context().inString() && r + 1 < height && missingComma.empty()) {
        missingComma =
            "rows " + row + " and " + std::to_string(r + 2) + " are not separated by a comma";
      }
    }
  }
  return missingComma;
}

}  // namespace

std::string printable(const std::string& text) {
  std::string out;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      out += c;
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    }
  }
  return out;
}

XpmScan scanXpm(const std::u16string& name, bool rows) {
  XpmScan scan;
  Source in(name);
  if (!in.isOpen()) {
    scan.fault = "cannot open the file";
    return scan;
  }
  char text[XPM_VALUES_TEXT_MAX + 1];
  if (!xpmReadValuesText(in.context(), in.handle(), text)) {
    scan.fault = "the values string is missing, unterminated or longer than 80 characters";
    return scan;
  }
  scan.headerRead = true;
  scan.values = xpmScanValues(text);
  const XpmHeaderValues& values = scan.values;
  if (values.num_colors == 0 || values.chars_per_pixel <= 0) {
    scan.fault = "the values string gives no colours or no characters per pixel";
    return scan;
  }
  Layout layout;
  layout.direct = values.num_colors > uint32_t{XPM_PALETTE_COLORS_MAX};
  if (layout.direct) {
    layout.entryCount = XPM_DIRECT_CODES;
    layout.codeLength = XPM_DIRECT_CODE_LENGTH;
    layout.bytesPerPixel = xpmBitsPerPixel(values.num_colors) / 8;
  } else {
    if (values.chars_per_pixel > XPM_CODE_MAX) {
      scan.fault = "pixel codes of " + std::to_string(values.chars_per_pixel) +
                   " characters; the filter reads 1 to 7";
      return scan;
    }
    layout.entryCount = static_cast<int32_t>(values.num_colors);
    layout.codeLength = values.chars_per_pixel;
  }
  scan.direct = layout.direct;

  std::unordered_set<std::string> codes;
  std::vector<int64_t> offsets;
  scan.none.assign(size_t(layout.entryCount), false);
  for (int32_t m = 0; m < layout.entryCount; ++m) {
    ColorEntryReport report;
    report.position = m;
    EntryReportObserver entry(in.context(), report);
    if (!xpmReadColorEntry(in.context(), in.handle(), layout.codeLength, entry)) {
      scan.fault = "the data ends in colour entry " + std::to_string(m + 1) + " of " +
                   std::to_string(layout.entryCount);
      break;
    }
    entry.finish();
    if (!entry.definesCode) continue;
    codes.insert(lookupKey(report.code));
    if (layout.direct) continue;
    scan.none[size_t(m)] = entry.isNone;
    noteColor(report);
    offsets.push_back(entry.quoteOffset);
    scan.entries.push_back(std::move(report));
  }
  std::vector<int64_t> lines = linesOf(name, offsets);
  for (size_t i = 0; i < scan.entries.size(); ++i)
    scan.entries[i].line = lines[i];
  if (scan.fault.empty() && rows && values.height > 0)
    scan.fault = scanRows(in, scan, layout, codes);
  return scan;
}

std::string probeFailure(const std::u16string& name) {
  XpmScan scan = scanXpm(name, false);
  if (!scan.headerRead || scan.values.num_colors == 0 || scan.values.chars_per_pixel == 0) {
    return "not an XPM or PNG file";
  }
  return "no XPM signature";
}

}  // namespace xpmtool
