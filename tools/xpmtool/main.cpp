// xpmtool: a command-line host of the XPM filter. It loads the filter library by path, as any host
// does, and uses it to report on XPM files and to convert them to and from PNG. Images travel row
// by row: rows the filter delivers go straight into the PNG being written, and rows libpng
// decodes go straight to the filter's save.
#include <dlfcn.h>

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

#ifndef XPMTOOL_VERSION
#define XPMTOOL_VERSION "unknown"
#endif

namespace {

using namespace xpmtool;

class Tool {
 public:
  explicit Tool(Settings settings) : settings_(std::move(settings)) {}

  int run() {
    if (!openFilter()) return EXIT_FILE_FAILED;
    if (settings_.command == "version") return version();
    if (settings_.command == "info") return runInfo(*filter_, settings_);
    if (settings_.command == "check") return runCheck(settings_);
    return runConvert(*filter_, settings_);
  }

 private:
  bool openFilter() {
    std::string error;
    std::string path = settings_.filterPath;
    // A bare file name means the file here, not one on the library search path.
    if (!path.empty() && path.find('/') == std::string::npos) path = "./" + path;
    filter_ = path.empty() ? host::Filter::openDefault(&error) : host::Filter::open(path, &error);
    if (!filter_) std::fprintf(stderr, "xpmtool: cannot load the filter: %s\n", error.c_str());
    return filter_ != nullptr;
  }

  int version() {
    Dl_info where{};
    std::string path = "unknown";
    if (::dladdr(reinterpret_cast<void*>(filter_->fltInfo), &where) != 0 &&
        where.dli_fname != nullptr) {
      std::error_code error;
      std::filesystem::path found = std::filesystem::canonical(where.dli_fname, error);
      path = error ? where.dli_fname : found.string();
    }
    std::printf("xpmtool %s\nfilter %s\n", XPMTOOL_VERSION, path.c_str());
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

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  Settings settings = parse(args);
  for (int signalNumber : {SIGINT, SIGTERM, SIGHUP})
    std::signal(signalNumber, onTerminatingSignal);
  return Tool(std::move(settings)).run();
}
