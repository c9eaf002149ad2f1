/*
 * Passes both rewrites of transparent entries on to the host kit and adds the reason text. The
 * reason is set before each call, so it is filled on success too: callers must go by the returned
 * bool.
 */
#include "tools/xpmtool/color_section.h"

#include "host/none_entries.h"

namespace xpmtool {

namespace {

constexpr char OTHER_LAYOUT[] = "the filter wrote a colour section of another layout";

}  // namespace

bool rewriteColorSection(const uint8_t* data, size_t size, const std::vector<bool>& transparent,
                         size_t* sectionEnd, std::string* text, std::string* reason) {
  *reason = OTHER_LAYOUT;
  // The host function takes text before sectionEnd, the reverse of the order here.
  return host::rewriteNoneEntries(data, size, transparent, text, sectionEnd);
}

bool markNoneEntries(std::vector<uint8_t>* file, const std::vector<bool>& transparent,
                     std::string* reason) {
  *reason = OTHER_LAYOUT;
  return host::markNoneEntries(file, transparent);
}

}  // namespace xpmtool
