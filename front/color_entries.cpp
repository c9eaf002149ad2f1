// The header and each colour entry through the module's colour section walk, which reads them
// as the loader does, and colours resolved with xpmParseHexColor and xpmLookupColorName.
#include "front/color_entries.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>

#include "host/kernel_file.h"
#include "src/xpm/xpm.h"
#include "xpmfilter/kernel.h"

namespace front {

namespace {

// A word that is none of XPM's keys continues the value before it, as X11 readers take it.
bool isKeyWord(const std::string& word) {
  return std::find(std::begin(XPM_COLOR_KEYS), std::end(XPM_COLOR_KEYS), word) !=
         std::end(XPM_COLOR_KEYS);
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

// The line of each offset (ascending), counted over the file's raw bytes.
std::vector<int64_t> linesOf(const std::u16string& name, const std::vector<int64_t>& offsets) {
  std::vector<int64_t> lines;
  if (offsets.empty()) return lines;
  host::KernelFile file(name);
  if (!file.isOpen()) return std::vector<int64_t>(offsets.size(), 0);
  std::vector<uint8_t> block(XPM_READ_BLOCK_SIZE);
  int64_t line = 1;
  int64_t position = 0;
  size_t next = 0;
  for (;;) {
    int32_t got = kernelRead(file.handle(), block.data(), static_cast<int32_t>(block.size()));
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
  while (lines.size() < offsets.size())
    lines.push_back(line);
  return lines;
}

// What X11 readers take as the value: the entry's colour and the words after it up to the next
// key, which the loader passes over.
std::string shownValue(const XpmSectionEntry& entry) {
  std::string shown(entry.color());
  const std::string rest(entry.passedOverText());
  size_t word = 0;
  while (word < rest.size()) {
    size_t end = rest.find_first_of(" \t", word);
    std::string text = rest.substr(word, end == std::string::npos ? end : end - word);
    if (isKeyWord(text)) break;
    shown += " " + text;
    if (end == std::string::npos) break;
    word = rest.find_first_not_of(" \t", end);
    if (word == std::string::npos) break;
  }
  return shown;
}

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

// The reports of a palette file's entries that define a code, and each position's None.
class ReportVisitor : public XpmColorSectionVisitor {
 public:
  explicit ReportVisitor(ColorEntries& section) : section_(section) {}

  bool layout(const XpmLayout& layout) override {
    section_.direct = layout.direct;
    section_.none.assign(size_t(layout.entryCount), false);
    return true;
  }
  void entry(const XpmSectionEntry& entry) override {
    if (!entry.setsColor() || section_.direct) return;
    section_.none[size_t(entry.position)] = entry.saysNone();
    ColorEntryReport report;
    report.position = entry.position;
    report.code = entry.pixelCode();
    report.value = entry.color();
    report.shown = shownValue(entry);
    noteColor(report);
    offsets.push_back(entry.offset);
    section_.entries.push_back(std::move(report));
  }

  std::vector<int64_t> offsets;

 private:
  ColorEntries& section_;
};

}  // namespace

std::string printable(const std::string& text) {
  return xpmPrintable(text);
}

ColorEntries readColorEntries(const std::u16string& name) {
  ColorEntries section;
  ReportVisitor visitor(section);
  XpmFailure failure;
  xpmReadColorSection(name.c_str(), visitor, failure);
  section.values = failure.header;
  if (failure.failed()) section.fault = xpmFailureWords(failure);
  std::vector<int64_t> lines = linesOf(name, visitor.offsets);
  for (size_t i = 0; i < section.entries.size(); ++i)
    section.entries[i].line = lines[i];
  return section;
}

}  // namespace front
