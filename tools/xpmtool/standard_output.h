// Standard output as xpmtool writes it: results, JSON and pictures through these calls alone, so
// that the first failure's reason is kept and told at the end (a full disk is "No space left on
// device", not a later call's error).
#pragma once

#include <string>

namespace xpmtool {

// text as it is: JSON (all ASCII) and pictures (the terminal's colour sequences are theirs).
void printText(const std::string& text);
// One line of results, its names and file text escaped for the terminal (terminalSafe), then a
// newline.
void printLine(const std::string& line);
// Sends what is buffered, as before a message on standard error.
void flushStandardOutput();
// status when everything reached standard output; else the reason goes to standard error and
// the status becomes a failure.
int withStandardOutputChecked(int status);

// The JSON that info and check print: one document, an array with one object per file, each
// object printed as soon as its file is done, with its comma; "[" first and "]" at the end.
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
