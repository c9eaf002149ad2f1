// xpmtool: a command-line host of the XPM filter. It loads the filter library by path, as any host
// does, and uses it to report on XPM files and to convert them to and from PNG. Images travel row
// by row: rows the filter delivers go straight into the PNG being written, and rows libpng
// decodes go straight to the filter's save.
#include <dlfcn.h>
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/output_file.h"
#include "tools/xpmtool/commands.h"
#include "tools/xpmtool/options.h"
#include "tools/xpmtool/progress.h"
#include "tools/xpmtool/standard_output.h"

#ifndef XPMTOOL_VERSION
#define XPMTOOL_VERSION "unknown"
#endif

namespace {

using namespace xpmtool;

class Tool {
 public:
  explicit Tool(Settings settings) : settings_(std::move(settings)) {}

  int run() {
    Terminal::get().configure(settings_.color, settings_.quiet);
    std::string error;
    bool opened = openFilter(&error);
    if (settings_.command == "version") return version(error);
    if (!opened) {
      Report report;
      report.add("cannot load the filter", error);
      Terminal::get().print(report);
      return EXIT_FILE_FAILED;
    }
    if (settings_.command == "info") return runInfo(*filter_, settings_);
    if (settings_.command == "check") return runCheck(*filter_, settings_);
    if (settings_.command == "show") return runShow(*filter_, settings_);
    return runConvert(*filter_, settings_);
  }

 private:
  bool openFilter(std::string* error) {
    std::string path = settings_.filterPath;
    // A bare file name means the file here, not one on the library search path.
    if (!path.empty() && path.find('/') == std::string::npos) path = "./" + path;
    filter_ = path.empty() ? host::Filter::openDefault(error) : host::Filter::open(path, error);
    return filter_ != nullptr;
  }

  // xpmtool links libimagequant, whose licence is the GPL, version 3 or later; the sources, the
  // filter and the libraries are MIT.
  static constexpr char LICENCE[] =
      "Licence: GPL-3.0-or-later, as it links libimagequant; its sources, the filter and the\n"
      "libraries are MIT. There is NO WARRANTY, to the extent permitted by law.\n";

  // The version and the licence, whether or not a filter can be loaded.
  int version(const std::string& error) {
    printLine("xpmtool " XPMTOOL_VERSION);
    printText(LICENCE);
    if (!filter_) {
      printLine("filter: none can be loaded (" + error + ")");
      return EXIT_SUCCEEDED;
    }
    Dl_info where{};
    std::string path = "unknown";
    if (::dladdr(reinterpret_cast<void*>(filter_->fltInfo), &where) != 0 &&
        where.dli_fname != nullptr) {
      std::error_code failed;
      std::filesystem::path found = std::filesystem::canonical(where.dli_fname, failed);
      path = failed ? where.dli_fname : found.string();
    }
    printLine("filter " + path);
    return EXIT_SUCCEEDED;
  }

  Settings settings_;
  std::unique_ptr<host::Filter> filter_;
};

// A signal that ends the program takes the outputs' named temporaries with it (unnamed ones go
// by themselves), then ends it as it would have.
void onTerminatingSignal(int signalNumber) {
  host::removeOutputTemporaries();
  std::signal(signalNumber, SIG_DFL);
  std::raise(signalNumber);
}

// Every signal whose default ends the program and that is sent rather than caused by a fault.
// One the program was started with ignored (nohup) stays ignored.
void handleTerminatingSignals() {
  for (int signalNumber : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
                           SIGPROF, SIGXCPU, SIGIO, SIGPWR}) {
    struct sigaction current {};
    if (::sigaction(signalNumber, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
      continue;
    }
    std::signal(signalNumber, onTerminatingSignal);
  }
  // A closed pipe is a failed write like any other, and a file larger than the file-size limit
  // fails with EFBIG ("File too large"): the one file fails, a batch goes on.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  handleTerminatingSignals();
  Settings settings = parse(args);
  return withStandardOutputChecked(Tool(std::move(settings)).run());
}
