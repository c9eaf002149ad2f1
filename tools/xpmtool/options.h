// What the user asked for on the command line, and the exit statuses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/limits.h"
#include "host/output_file.h"
#include "tools/xpmtool/files.h"

namespace xpmtool {

constexpr int EXIT_SUCCEEDED = 0;
constexpr int EXIT_FILE_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr char STDIO_NAME[] = "-";

// The most files a batch converts at once (-j): each holds an output's temporary.
inline constexpr int JOBS_MAX = host::NAMED_TEMPORARIES_MAX;

// The most colours --colors reduces an image to: what an 8-bit XPM holds.
constexpr int32_t REDUCED_COLORS_MAX = 256;

// When messages and pictures use the terminal's colours (--color).
enum class ColorMode { Auto, Always, Never };

// Everything the user chose.
struct Settings {
  std::string filterPath;
  std::string command;
  std::vector<std::string> operands;
  int32_t depth = 0;
  int32_t colors = 0;  // --colors: reduce to at most this many; 0 keeps every colour
  // -o: a directory for a batch, or the one output file of a single input.
  std::optional<std::string> outputDirectory;
  std::optional<std::string> outputFile;
  front::Format to = front::Format::Unknown;
  ColorMode color = ColorMode::Auto;
  bool opaque = false;
  bool quiet = false;
  bool verbose = false;
  bool noClobber = false;
  bool json = false;
  unsigned jobs = 0;
  uint64_t maxPixels = host::DEFAULT_MAX_PIXELS;
  // The limits of every input, named with the option that raises them.
  host::Limits limits() const { return host::Limits{maxPixels, "--max-pixels"}; }
};

// The settings of args (the words after the program's name). Prints the help and exits, or exits
// with a usage error, when args ask so.
Settings parse(const std::vector<std::string>& args);

}  // namespace xpmtool
