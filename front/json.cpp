#include "front/json.h"

#include "host/host.h"

namespace xpmtool {

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (char16_t unit : host::toFileName(text)) {
    if (unit >= 0x20 && unit < 0x7F && unit != '"' && unit != '\\') {
      out += static_cast<char>(unit);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", unsigned(unit));
      out += escaped;
    }
  }
  return out + "\"";
}

}  // namespace xpmtool
