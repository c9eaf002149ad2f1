// JSON text as every front end writes it: strings any strict parser takes, whatever bytes a name
// or a file holds.
#pragma once

#include <string>
#include <string_view>

namespace front {

// A JSON string, all ASCII: printable characters as they are (the quote and the backslash after
// a backslash), every other character of the UTF-8 text as \u escapes of its UTF-16 units, and
// each byte that is not part of valid UTF-8 as U+FFFD, so that a strict parser takes any text.
std::string jsonString(std::string_view text);

// The members that name a file: "file", and for a name that is not valid UTF-8 (whose "file" has
// U+FFFD in place of some bytes) "fileEscaped", the exact bytes with every one outside printable
// ASCII, the backslash among them, written \xNN.
std::string jsonFileMembers(const std::string& file);

}  // namespace front
