// The colours X11 readers give names and hexadecimal values, for telling where the filter's
// differ. The names come from Debian's x11-common rgb.txt (make_x11_colors.sh).
#pragma once

#include <optional>
#include <string>

namespace front {

struct Rgb {
  int red = 0;
  int green = 0;
  int blue = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// The colour X11 gives a name, matched without letter case and spaces; nothing when X11 does not
// know the name.
std::optional<Rgb> x11NamedColor(const std::string& name);

// A "#" value as X11 reads it: 1 to 4 digits per component, the high bits first.
std::optional<Rgb> x11HexColor(const std::string& value);

// "r, g, b".
std::string inWords(const Rgb& color);

}  // namespace front
