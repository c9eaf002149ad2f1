#include "host/none_entries.h"

#include <string_view>

#include "src/xpm/xpm.h"

namespace host {

namespace {

constexpr char HEX_COLOR_PREFIX[] = " c #";
constexpr size_t HEX_COLOR_DIGITS = 12;
// The writer's header and 256 colour lines fit in this many bytes with room to spare (its array
// name is short): a text that holds more before its colour section ends is of another layout.
constexpr size_t SECTION_BYTES_MAX = size_t{64} << 10;

// Each palette entry of a file's walk, as the loader reads it; a direct-colour file has none.
class EntriesVisitor : public XpmColorSectionVisitor {
 public:
  explicit EntriesVisitor(SectionEntries& section) : section_(section) {}

  bool layout(const XpmLayout& layout) override {
    section_.direct = layout.direct;
    return !layout.direct;
  }
  void entry(const XpmSectionEntry& entry) override {
    const XpmRgb rgb = entry.loaderColor();
    section_.colors.push_back(Rgba{rgb.red, rgb.green, rgb.blue, ALPHA_OPAQUE});
    section_.none.push_back(entry.saysNone());
  }

 private:
  SectionEntries& section_;
};

enum class Marking { Done, NeedMore, OtherLayout };

// The colour section of the text the writer wrote, with each transparent entry's colour made
// "None": the new text up to the end of the section, and where the section ends in text.
Marking markSection(std::string_view text, const std::vector<bool>& transparent,
                    std::string* section, size_t* sectionEnd) {
  size_t start = text.find(XPM_COLORS_COMMENT);
  if (start == std::string_view::npos) return Marking::NeedMore;
  start += XPM_COLORS_COMMENT.size();
  section->assign(text.substr(0, start));
  size_t at = start;
  for (bool none : transparent) {
    const size_t end = text.find('\n', at);
    if (end == std::string_view::npos) return Marking::NeedMore;
    const std::string_view line = text.substr(at, end + 1 - at);
    const size_t hex = line.find(HEX_COLOR_PREFIX);
    if (line[0] != '"' || hex == std::string_view::npos ||
        hex + sizeof HEX_COLOR_PREFIX - 1 + HEX_COLOR_DIGITS > line.size()) {
      return Marking::OtherLayout;
    }
    if (none) {
      const size_t digits = hex + sizeof HEX_COLOR_PREFIX - 1;
      section->append(line.substr(0, digits - 1));
      section->append(XPM_NONE_NAME);
      section->append(line.substr(digits + HEX_COLOR_DIGITS));
    } else {
      section->append(line);
    }
    at = end + 1;
  }
  *sectionEnd = at;
  return Marking::Done;
}

}  // namespace

SectionEntries readSectionEntries(const std::u16string& name) {
  SectionEntries section;
  EntriesVisitor visitor(section);
  XpmFailure failure;
  if (!xpmReadColorSection(name.c_str(), visitor, failure) && failure.failed()) {
    section.fault = xpmFailureWords(failure);
  }
  return section;
}

NoneMarker::NoneMarker(ByteSink& out, std::vector<bool> transparent)
    : out_(out), transparent_(std::move(transparent)) {}

bool NoneMarker::write(const uint8_t* data, size_t size) {
  if (passing_) return out_.write(data, size);
  if (otherLayout_) return false;
  held_.append(reinterpret_cast<const char*>(data), size);
  return markHeld(false);
}

bool NoneMarker::finish() {
  return passing_ || markHeld(true);
}

bool NoneMarker::markHeld(bool atEnd) {
  std::string section;
  size_t sectionEnd = 0;
  const Marking marking = markSection(held_, transparent_, &section, &sectionEnd);
  if (marking == Marking::NeedMore && !atEnd && held_.size() <= SECTION_BYTES_MAX) return true;
  if (marking != Marking::Done) {
    otherLayout_ = true;
    return false;
  }
  passing_ = true;
  const std::string rest = held_.substr(sectionEnd);
  held_ = {};
  return out_.write(reinterpret_cast<const uint8_t*>(section.data()), section.size()) &&
         out_.write(reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
}

}  // namespace host
