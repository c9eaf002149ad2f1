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

}  // namespace xpmtool
