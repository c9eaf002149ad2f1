// Text from file names and files as it may reach a terminal: every byte a terminal acts on is
// written as \xNN, so that no name or file can move the cursor, retitle the window, reorder the
// line or end it. The one escaping of every message xpmtool prints, and of the page's.
#pragma once

#include <string>
#include <string_view>

namespace front {

// text with \xNN for each byte of: a C0 control or DEL, a C1 control (U+0080 to U+009F, and the
// same values as lone bytes), a byte that is not part of valid UTF-8, and the Unicode controls
// that reorder text (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069). Everything
// else stays as it is: printable ASCII, the backslash, and any other valid UTF-8. Text already
// escaped so (the module's printable form) comes back unchanged.
std::string terminalSafe(std::string_view text);

}  // namespace front
