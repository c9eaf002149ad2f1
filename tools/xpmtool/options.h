// What the user asked for on the command line, and the exit statuses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/xpmtool/files.h"

namespace xpmtool {

constexpr int EXIT_SUCCEEDED = 0;
constexpr int EXIT_FILE_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr char STDIO_NAME[] = "-";

// Everything the user chose.
struct Settings {
  std::string filterPath;
  std::string command;
  std::vector<std::string> operands;
  int32_t depth = 0;
  std::optional<std::string> outputDirectory;
  Format to = Format::Unknown;
  bool opaque = false;
  bool quiet = false;
  bool noClobber = false;
  bool json = false;
  unsigned jobs = 0;
};

// The settings of args (the words after the program's name). Prints the help and exits, or exits
// with a usage error, when args ask so.
Settings parse(const std::vector<std::string>& args);

}  // namespace xpmtool
