/*
 * Adds xpmtool's reasons to the host kit's None rewriting, and renames the array that a saved
 * header declares. The two None functions set the reason before the call, so it means something
 * only when they return false.
 */
#include "tools/xpmtool/color_section.h"

#include "host/none_entries.h"
#include "src/xpm/writer.h"

namespace xpmtool {

namespace {

constexpr char OTHER_LAYOUT[] = "the filter wrote a colour section of another layout";
constexpr char OTHER_HEADER[] = "the filter wrote a header of another layout";

// Built from the writer's own naming function and line pieces, so that renameArray can find the
// declaration by exact text.
std::string declarationOf(const std::u16string& fileName) {
  char name[XPM_ARRAY_NAME_MAX + 1];
  xpmArrayName(fileName.c_str(), name);
  std::string line(XPM_ARRAY_LINE_OPEN);
  line += name;
  line += XPM_ARRAY_LINE_CLOSE;
  return line;
}

}  // namespace

bool rewriteColorSection(const uint8_t* data, size_t size, const std::vector<bool>& transparent,
                         size_t* sectionEnd, std::string* text, std::string* reason) {
  *reason = OTHER_LAYOUT;
  return host::rewriteNoneEntries(data, size, transparent, text, sectionEnd);
}

bool markNoneEntries(std::vector<uint8_t>* file, const std::vector<bool>& transparent,
                     std::string* reason) {
  *reason = OTHER_LAYOUT;
  return host::markNoneEntries(file, transparent);
}

bool renameArray(std::string* head, const std::u16string& savedAs, const std::u16string& name,
                 std::string* reason) {
  // Only this exact declaration is accepted; if it is not found, head stays unchanged.
  const std::string saved = declarationOf(savedAs);
  size_t at = head->find(saved);
  if (at == std::string::npos) {
    *reason = OTHER_HEADER;
    return false;
  }
  // The new name may be longer or shorter, so offsets into head taken earlier no longer hold.
  head->replace(at, saved.size(), declarationOf(name));
  return true;
}

}  // namespace xpmtool
