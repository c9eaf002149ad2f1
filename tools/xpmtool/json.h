// The JSON that info and check print: one document, an array with one object per file, each
// object printed as soon as its file is done.
#pragma once

#include <string>
#include <string_view>

#include "tools/xpmtool/standard_output.h"

namespace xpmtool {

// A JSON string, all ASCII: printable characters as they are (the quote and the backslash after
// a backslash), every other character of the UTF-8 text as \u escapes of its UTF-16 units, and
// each byte that is not part of valid UTF-8 as U+FFFD, so that a strict parser takes any text.
std::string jsonString(std::string_view text);

// The members that name a file: "file", and for a name that is not valid UTF-8 (whose "file" has
// U+FFFD in place of some bytes) "fileEscaped", the exact bytes with every one outside printable
// ASCII, the backslash among them, written \xNN.
std::string jsonFileMembers(const std::string& file);

// Prints "[", the objects with their commas, and "]" on standard output.
class JsonArray {
 public:
  explicit JsonArray(bool active) : active_(active) {
    if (active_) printText("[");
  }
  ~JsonArray() {
    if (active_) printText(first_ ? "]\n" : "\n]\n");
  }
  JsonArray(const JsonArray&) = delete;
  JsonArray& operator=(const JsonArray&) = delete;
  void add(const std::string& object) {
    printText(std::string(first_ ? "" : ",") + "\n  " + object);
    first_ = false;
  }

 private:
  bool active_;
  bool first_ = true;
};

}  // namespace xpmtool
