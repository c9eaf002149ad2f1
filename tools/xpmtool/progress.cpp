#include "tools/xpmtool/progress.h"

#include <unistd.h>

namespace xpmtool {

Terminal& Terminal::get() {
  static Terminal terminal;
  return terminal;
}

Terminal::Terminal() : terminal_(::isatty(STDERR_FILENO) != 0) {}

}  // namespace xpmtool
