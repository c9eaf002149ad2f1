/*
 * Finds which palette entries are None by walking the colour section with a visitor, and puts None
 * back by editing a written file's text. Both directions use one flag per entry in palette order,
 * so the flags line up with the section's lines. The rewrite yields only the new head of the file
 * and where the old one ended; markNoneEntries() joins that head to the untouched rest.
 */
#include "host/none_entries.h"

#include <string_view>

#include "src/xpm/xpm.h"

namespace host {

namespace {

constexpr char HEX_COLOR_PREFIX[] = " c #";
constexpr size_t HEX_COLOR_DIGITS = 12;
constexpr char NONE_VALUE[] = "None";

// The None entries of a palette file's walk; a direct-colour file has none.
class NoneVisitor : public XpmColorSectionVisitor {
 public:
  bool layout(const XpmLayout& layout) override { return !layout.direct; }
  void entry(const XpmSectionEntry& entry) override { none.push_back(entry.saysNone()); }

  std::vector<bool> none;
};

}  // namespace

std::vector<bool> noneEntries(const std::u16string& name) {
  NoneVisitor visitor;
  XpmFailure failure;
  // failure is not looked at: entries gathered before the walk stopped are still returned.
  xpmReadColorSection(name.c_str(), visitor, failure);
  return visitor.none;
}

bool rewriteNoneEntries(const uint8_t* data, size_t size, const std::vector<bool>& transparent,
                        std::string* section, size_t* sectionEnd) {
  std::string_view file(reinterpret_cast<const char*>(data), size);
  size_t start = file.find(XPM_COLORS_COMMENT);
  if (start == std::string_view::npos) return false;
  start += XPM_COLORS_COMMENT.size();
  section->assign(file.substr(0, start));
  size_t at = start;
  for (bool none : transparent) {
    size_t end = file.find('\n', at);
    if (end == std::string_view::npos) return false;
    std::string_view line = file.substr(at, end + 1 - at);
    size_t hex = line.find(HEX_COLOR_PREFIX);
    // The line includes its newline, so it is never empty and line[0] exists. sizeof counts the
    // prefix's NUL, hence the - 1.
    if (line[0] != '"' || hex == std::string_view::npos ||
        hex + sizeof HEX_COLOR_PREFIX - 1 + HEX_COLOR_DIGITS > line.size()) {
      return false;
    }
    if (none) {
      size_t digits = hex + sizeof HEX_COLOR_PREFIX - 1;
      // Cuts before the '#', which None must not keep: in "a c #FFFF00000000", digits is 6, so the
      // first 5 characters stay, None follows, and the text resumes at 18 with the closing quote.
      section->append(line.substr(0, digits - 1));
      section->append(NONE_VALUE);
      section->append(line.substr(digits + HEX_COLOR_DIGITS));
    } else {
      section->append(line);
    }
    at = end + 1;
  }
  *sectionEnd = at;
  return true;
}

bool markNoneEntries(std::vector<uint8_t>* file, const std::vector<bool>& transparent) {
  std::string section;
  size_t sectionEnd = 0;
  // The file is assigned to only after the whole section was rewritten, so a false return leaves
  // it as it was.
  if (!rewriteNoneEntries(file->data(), file->size(), transparent, &section, &sectionEnd))
    return false;
  std::vector<uint8_t> out(section.begin(), section.end());
  out.insert(out.end(), file->begin() + static_cast<std::ptrdiff_t>(sectionEnd), file->end());
  *file = std::move(out);
  return true;
}

}  // namespace host
