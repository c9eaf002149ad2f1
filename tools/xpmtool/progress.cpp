/*
 * Writes messages and the progress line to standard error through one shared Terminal. configure
 * stores the colour and quiet choices without taking the lock, so it has to run before other
 * threads use the terminal. print, progress and done then work under the mutex, and shown_ records
 * whether a progress line is standing that the next message or done must erase.
 */
#include "tools/xpmtool/progress.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "front/escape.h"
#include "tools/xpmtool/standard_output.h"

namespace xpmtool {

// The front-end library is this program's vocabulary.
using namespace front;
namespace {

constexpr char WARNING_MARK[] = "warning: ";
constexpr char BOLD[] = "\033[1m";
constexpr char RED[] = "\033[31m";
constexpr char YELLOW[] = "\033[33m";
constexpr char PLAIN[] = "\033[0m";

}  // namespace

bool colorWanted(ColorMode mode, int descriptor) {
  if (mode != ColorMode::Auto) return mode == ColorMode::Always;
  // An empty NO_COLOR counts as unset and leaves colour on for a terminal.
  const char* noColor = std::getenv("NO_COLOR");
  return ::isatty(descriptor) != 0 && (noColor == nullptr || *noColor == 0);
}

Terminal& Terminal::get() {
  static Terminal terminal;
  return terminal;
}

Terminal::Terminal() : terminal_(::isatty(STDERR_FILENO) != 0) {}

void Terminal::configure(ColorMode color, bool quiet) {
  color_ = colorWanted(color, STDERR_FILENO);
  quiet_ = quiet;
}

// "xpmtool: FILE: TEXT", the file in bold and, in colour, a warning's mark yellow and a failure
// red; the file's name and the text escaped for the terminal.
void Terminal::print(const Report& report) {
  std::lock_guard<std::mutex> lock(mutex_);
  flushStandardOutput();
  clear();
  for (const Report::Message& message : report.messages) {
    const std::string file = terminalSafe(message.file);
    const std::string text = terminalSafe(message.text);
    if (!color_ || message.note) {
      std::fprintf(stderr, "xpmtool: %s: %s\n", file.c_str(), text.c_str());
      continue;
    }
    bool warning = text.rfind(WARNING_MARK, 0) == 0;
    // sizeof counts the closing NUL, so the cut is at index 8 and keeps the space: "warning: x"
    // becomes a yellow "warning:" followed by " x".
    std::string shown =
        warning ? std::string(YELLOW) + "warning:" + PLAIN + text.substr(sizeof WARNING_MARK - 2)
                : std::string(RED) + text + PLAIN;
    std::fprintf(stderr, "xpmtool: %s%s%s: %s\n", BOLD, file.c_str(), PLAIN, shown.c_str());
  }
}

void Terminal::progress(const std::string& text) {
  if (!showsProgress()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  std::fprintf(stderr, "\r\033[K%s", terminalSafe(text).c_str());
  std::fflush(stderr);
  shown_ = true;
}

void Terminal::done() {
  std::lock_guard<std::mutex> lock(mutex_);
  clear();
}

// Takes no lock itself: callers must hold mutex_, which is not recursive.
void Terminal::clear() {
  if (!shown_) return;
  std::fputs("\r\033[K", stderr);
  shown_ = false;
}

}  // namespace xpmtool
