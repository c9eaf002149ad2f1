// xpmtool: a command-line host of the XPM filter. It loads the filter library by path, as any host
// does, and uses it to report on XPM files and to convert them to and from PNG. Images travel row
// by row: rows the filter delivers go straight into the PNG being written, and rows libpng
// decodes go straight to the filter's save.
#include <dlfcn.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "host/host.h"
#include "tools/xpmtool/commands.h"
#include "tools/xpmtool/files.h"
#include "tools/xpmtool/options.h"
#include "tools/xpmtool/progress.h"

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
    std::printf("xpmtool %s\n%s", XPMTOOL_VERSION, LICENCE);
    if (!filter_) {
      std::printf("filter: none can be loaded (%s)\n", error.c_str());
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
    std::printf("filter %s\n", path.c_str());
    return EXIT_SUCCEEDED;
  }

  Settings settings_;
  std::unique_ptr<host::Filter> filter_;
};

void onTerminatingSignal(int signalNumber) {
  removePendingOutputs();
  std::signal(signalNumber, SIG_DFL);
  std::raise(signalNumber);
}

// What was printed reached standard output, else the reason goes to standard error and the
// status becomes a failure.
int withStdoutChecked(int status) {
  errno = 0;
  if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return status;
  if (stdoutFailureTold()) return EXIT_FILE_FAILED;
  std::fprintf(stderr, "xpmtool: standard output: %s\n",
               systemReason(errno != 0 ? errno : EIO).c_str());
  return EXIT_FILE_FAILED;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  Settings settings = parse(args);
  for (int signalNumber : {SIGINT, SIGTERM, SIGHUP})
    std::signal(signalNumber, onTerminatingSignal);
  // A closed pipe is a failed write like any other: its file fails, and temporaries go.
  std::signal(SIGPIPE, SIG_IGN);
  return withStdoutChecked(Tool(std::move(settings)).run());
}
