// The JSON that info and check print: one document, an array with one object per file, each
// object printed as soon as its file is done.
#pragma once

#include <cstdio>
#include <string>

namespace xpmtool {

// A JSON string: printable ASCII as it is, every other character as a \u escape of its UTF-16
// unit (a byte outside UTF-8 as the unit the kernel takes for it).
std::string jsonString(const std::string& text);

// Prints "[", the objects with their commas, and "]" on standard output.
class JsonArray {
 public:
  explicit JsonArray(bool active) : active_(active) {
    if (active_) std::fputs("[", stdout);
  }
  ~JsonArray() {
    if (active_) std::fputs(first_ ? "]\n" : "\n]\n", stdout);
  }
  JsonArray(const JsonArray&) = delete;
  JsonArray& operator=(const JsonArray&) = delete;
  void add(const std::string& object) {
    std::printf("%s\n  %s", first_ ? "" : ",", object.c_str());
    first_ = false;
  }

 private:
  bool active_;
  bool first_ = true;
};

}  // namespace xpmtool
