#include "tools/xpmtool/standard_output.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "front/escape.h"
#include "tools/xpmtool/options.h"

namespace xpmtool {

// The front-end library is this program's vocabulary.
using namespace front;
namespace {

// The errno of the first write to standard output that failed; 0 while none has.
std::atomic<int> g_failure{0};

void noteFailure() {
  int expected = 0;
  g_failure.compare_exchange_strong(expected, errno != 0 ? errno : EIO);
}

}  // namespace

void printText(const std::string& text) {
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) noteFailure();
}

void printLine(const std::string& line) {
  printText(terminalSafe(line) + "\n");
}

void flushStandardOutput() {
  errno = 0;
  if (std::fflush(stdout) != 0) noteFailure();
}

int withStandardOutputChecked(int status) {
  flushStandardOutput();
  if (std::ferror(stdout) != 0 && g_failure == 0) g_failure = EIO;
  if (g_failure == 0) return status;
  char text[256];
  std::fprintf(stderr, "xpmtool: standard output: %s\n",
               ::strerror_r(g_failure, text, sizeof text));
  return EXIT_FILE_FAILED;
}

}  // namespace xpmtool
