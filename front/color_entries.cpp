// The header through the module's header stage, each colour entry through its entry reader,
// observed, and colours resolved with xpmParseHexColor and xpmLookupColorName: what the loader
// reads, step by step as it reads it.
#include "front/color_entries.h"

#include <cctype>
#include <cstring>

#include "src/xpm/color_entry.h"
#include "src/xpm/colors.h"
#include "src/xpm/failure.h"
#include "src/xpm/header.h"
#include "src/xpm/reader.h"
#include "xpmfilter/kernel.h"

namespace xpmtool {

namespace {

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

// A kernel file read through the module's reader in blocks of the loader's size.
class Source {
 public:
  explicit Source(const std::u16string& name)
      : block_(XPM_READ_BLOCK_SIZE),
        handle_(kernelOpen(name.c_str(), KERNEL_MODE_READ, KERNEL_PERMISSION)) {
    xpmInitReadContext(context_);
    xpmUseReadBlock(context_, block_.data(), XPM_READ_BLOCK_SIZE);
  }
  ~Source() {
    if (isOpen()) kernelClose(handle_);
  }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  bool isOpen() const { return handle_ != KERNEL_INVALID_HANDLE; }
  XpmReadContext& context() { return context_; }
  int64_t handle() const { return handle_; }

 private:
  std::vector<uint8_t> block_;
  XpmReadContext context_{};
  int64_t handle_;
};

// The line of each offset (ascending), counted over the file's raw bytes.
std::vector<int64_t> linesOf(const std::u16string& name, const std::vector<int64_t>& offsets) {
  std::vector<int64_t> lines;
  if (offsets.empty()) return lines;
  int64_t handle = kernelOpen(name.c_str(), KERNEL_MODE_READ, KERNEL_PERMISSION);
  if (handle == KERNEL_INVALID_HANDLE) return std::vector<int64_t>(offsets.size(), 0);
  std::vector<uint8_t> block(XPM_READ_BLOCK_SIZE);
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

}  // namespace

std::string printable(const std::string& text) {
  return xpmPrintable(text);
}

ColorEntries readColorEntries(const std::u16string& name) {
  ColorEntries section;
  Source in(name);
  XpmFailure failure;
  XpmLayout layout;
  if (!in.isOpen()) {
    failure.note(XpmFailureKind::OpenFailed);
  } else if (xpmReadHeader(in.context(), in.handle(), layout, failure)) {
    section.direct = layout.direct;
  }
  section.values = failure.header;
  if (failure.failed()) {
    section.fault = xpmFailureWords(failure);
    return section;
  }

  std::vector<int64_t> offsets;
  section.none.assign(size_t(layout.entryCount), false);
  for (int32_t m = 0; m < layout.entryCount; ++m) {
    ColorEntryReport report;
    report.position = m;
    EntryReportObserver entry(in.context(), report);
    if (!xpmReadColorEntry(in.context(), in.handle(), layout.codeLength, entry)) {
      failure.noteEntry(XpmFailureKind::EntryCut, m, xpmConsumed(in.context()));
      section.fault = xpmFailureWords(failure);
      break;
    }
    entry.finish();
    if (!entry.definesCode || layout.direct) continue;
    section.none[size_t(m)] = entry.isNone;
    noteColor(report);
    offsets.push_back(entry.quoteOffset);
    section.entries.push_back(std::move(report));
  }
  std::vector<int64_t> lines = linesOf(name, offsets);
  for (size_t i = 0; i < section.entries.size(); ++i)
    section.entries[i].line = lines[i];
  return section;
}

}  // namespace xpmtool
