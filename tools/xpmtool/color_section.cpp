#include "tools/xpmtool/color_section.h"

#include <string_view>

namespace xpmtool {

namespace {

constexpr char COLORS_COMMENT[] = "/* colors */\n";
constexpr char HEX_COLOR_PREFIX[] = " c #";
constexpr size_t HEX_COLOR_DIGITS = 12;
constexpr char NONE_VALUE[] = "None";

}  // namespace

bool rewriteColorSection(const uint8_t* data, size_t size, const std::vector<bool>& transparent,
                         size_t* sectionEnd, std::string* text, std::string* reason) {
  std::string_view file(reinterpret_cast<const char*>(data), size);
  size_t start = file.find(COLORS_COMMENT);
  *reason = "the filter wrote a colour section of another layout";
  if (start == std::string_view::npos) return false;
  start += sizeof COLORS_COMMENT - 1;
  text->assign(file.substr(0, start));
  size_t at = start;
  for (bool none : transparent) {
    size_t end = file.find('\n', at);
    if (end == std::string_view::npos) return false;
    std::string_view line = file.substr(at, end + 1 - at);
    size_t hex = line.find(HEX_COLOR_PREFIX);
    if (line.empty() || line[0] != '"' || hex == std::string_view::npos ||
        hex + sizeof HEX_COLOR_PREFIX - 1 + HEX_COLOR_DIGITS > line.size()) {
      return false;
    }
    if (none) {
      size_t digits = hex + sizeof HEX_COLOR_PREFIX - 1;
      text->append(line.substr(0, digits - 1));
      text->append(NONE_VALUE);
      text->append(line.substr(digits + HEX_COLOR_DIGITS));
    } else {
      text->append(line);
    }
    at = end + 1;
  }
  *sectionEnd = at;
  return true;
}

bool markNoneEntries(std::vector<uint8_t>* file, const std::vector<bool>& transparent,
                     std::string* reason) {
  size_t sectionEnd = 0;
  std::string text;
  if (!rewriteColorSection(file->data(), file->size(), transparent, &sectionEnd, &text, reason)) {
    return false;
  }
  std::vector<uint8_t> out(text.begin(), text.end());
  out.insert(out.end(), file->begin() + long(sectionEnd), file->end());
  *file = std::move(out);
  return true;
}

}  // namespace xpmtool
