// The command line: its words, its help text, and which options belong to which command.
#include "tools/xpmtool/options.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace xpmtool {
namespace {

constexpr char USAGE[] =
    "usage: xpmtool [--filter PATH] info [--json] FILE...\n"
    "       xpmtool [--filter PATH] check [--opaque] FILE...\n"
    "       xpmtool [--filter PATH] convert [OPTIONS] IN OUT\n"
    "       xpmtool [--filter PATH] convert [OPTIONS] -o DIR [-j N] IN...\n";

constexpr char HELP[] =
    "Reports on XPM images and converts them to and from PNG through the XPM filter library.\n"
    "\n"
    "Commands:\n"
    "  info FILE...       one line per file: width, height, bits per pixel, image size and\n"
    "                     the number of colours (--json: one JSON object per file)\n"
    "  check FILE...      the colour entries whose colour the filter's rules change from what\n"
    "                     X11 readers show, with their lines; exit status 1 when there are any\n"
    "  convert IN OUT     XPM to PNG, PNG to XPM, or XPM to XPM (re-encoded); the input's format\n"
    "                     comes from its first bytes, the output's from OUT's ending or --to\n"
    "  convert -o DIR IN...\n"
    "                     convert each IN into DIR, named after IN with the new ending;\n"
    "                     XPM becomes PNG and PNG becomes XPM unless --to says otherwise\n"
    "A FILE, IN or OUT of '-' is standard input or output.\n"
    "\n"
    "Options:\n"
    "  --filter PATH      the filter library to load (default: the one built beside xpmtool,\n"
    "                     or XPMFILTER from the environment)\n"
    "  --depth N          bits per pixel of the output: 8 (palette; fails above 256 colours),\n"
    "                     16 (5-6-5), 24 (RGB) or 32 (RGB and alpha)\n"
    "  --to xpm|png       the output format (needed when OUT is '-')\n"
    "  --opaque           keep the filter's opaque colour for None instead of transparency\n"
    "  -q, --quiet        no warning about colours the filter changes\n"
    "  -n, --no-clobber   leave outputs that exist as they are\n"
    "  -o, --output DIR   output directory of a batch (made when missing)\n"
    "  -j, --jobs N       files converted at once in a batch (default: the machine's cores)\n"
    "  --json             info as one JSON object per file\n"
    "  -h, --help         this text\n"
    "  -V, --version      the version and the filter loaded\n"
    "\n"
    "Transparency: an XPM colour entry whose colour is exactly None becomes transparent in PNG\n"
    "(unless --opaque); fully transparent PNG pixels become one entry whose colour is None.\n"
    "\n"
    "Depth by default: XPM output of an XPM keeps its depth. A PNG becomes a 32-bit XPM when a\n"
    "pixel is partly transparent, or transparent with more than 255 other colours; else a palette\n"
    "PNG becomes an 8-bit XPM in its palette order, a PNG that declares 5-6-5 colours (sBIT) and\n"
    "has only those a 16-bit XPM, one with at most 256 colours an 8-bit XPM and any other a\n"
    "24-bit XPM. An 8-bit XPM becomes a palette PNG, a 16-bit one an RGB PNG that declares\n"
    "5-6-5, a 24-bit one an RGB PNG and a 32-bit one an RGBA PNG.\n"
    "\n"
    "Outputs: written under a temporary name beside the file and renamed when complete, so a\n"
    "failed conversion leaves no partial file and an existing file untouched. A file you may not\n"
    "write is not replaced; a replaced file keeps its mode; a symbolic link is written through.\n"
    "A batch does not overwrite its own inputs.\n"
    "\n"
    "Exit status: 0 success, 1 a file failed (or the filter cannot be loaded), 2 usage error.\n";

[[noreturn]] void usageError(const std::string& message) {
  std::fprintf(stderr, "xpmtool: %s\n%sTry 'xpmtool --help' for more.\n", message.c_str(), USAGE);
  std::exit(EXIT_USAGE);
}

// Takes the value of an option given as "--name VALUE", "--name=VALUE" or "-xVALUE".
std::string optionValue(const std::vector<std::string>& args, size_t* i, std::string_view name) {
  const std::string& arg = args[*i];
  if (arg.size() > name.size() && arg.compare(0, name.size(), name) == 0) {
    size_t skip = arg[name.size()] == '=' ? name.size() + 1 : name.size();
    return arg.substr(skip);
  }
  if (*i + 1 >= args.size()) usageError("option " + std::string(name) + " needs a value");
  return args[++*i];
}

bool startsWithOption(const std::string& arg, std::string_view name) {
  if (arg == name) return true;
  if (arg.compare(0, name.size(), name) != 0) return false;
  // Long options take "=VALUE"; the short ones also take their value joined.
  return arg[name.size()] == '=' || (name.size() == 2 && name[0] == '-' && name[1] != '-');
}

void checkCommand(const Settings& settings, bool depthGiven, bool toGiven) {
  const std::string& command = settings.command;
  bool convertOnly = depthGiven || toGiven || settings.outputDirectory || settings.quiet ||
                     settings.noClobber || settings.jobs != 0;
  if (command == "info" || command == "check") {
    if (settings.operands.empty()) usageError(command + " needs at least one file");
    if (convertOnly) usageError("--depth, --to, -o, -j, -n and --quiet belong to convert");
    if (command == "info" && settings.opaque) usageError("--opaque belongs to convert and check");
    if (command == "check" && settings.json) usageError("--json belongs to info");
    return;
  }
  if (command != "convert") usageError("unknown command '" + command + "'");
  if (settings.json) usageError("--json belongs to info");
  if (settings.outputDirectory) {
    if (settings.operands.empty()) usageError("convert -o DIR needs at least one input");
    if (std::find(settings.operands.begin(), settings.operands.end(), STDIO_NAME) !=
        settings.operands.end()) {
      usageError("a batch names its outputs after its inputs; '-' has no name");
    }
    return;
  }
  if (settings.jobs != 0) usageError("-j runs a batch; give -o DIR too");
  if (settings.operands.size() != 2) usageError("convert takes IN and OUT, or -o DIR and inputs");
  const std::string& out = settings.operands[1];
  if (settings.to == Format::Unknown) {
    if (out == STDIO_NAME) usageError("an output of '-' needs --to xpm or --to png");
    if (formatOfName(out) == Format::Unknown) {
      usageError("cannot tell the output format by the ending of " + out +
                 " (.xpm or .png, or --to)");
    }
  }
}

}  // namespace

Settings parse(const std::vector<std::string>& args) {
  Settings settings;
  bool help = false;
  bool version = false;
  bool depthGiven = false;
  bool toGiven = false;
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (optionsEnded || arg.empty() || arg[0] != '-' || arg == STDIO_NAME) {
      if (settings.command.empty()) {
        settings.command = arg;
      } else {
        settings.operands.push_back(arg);
      }
    } else if (arg == "--") {
      optionsEnded = true;
    } else if (arg == "-h" || arg == "--help") {
      help = true;
    } else if (arg == "-V" || arg == "--version") {
      version = true;
    } else if (arg == "--opaque") {
      settings.opaque = true;
    } else if (arg == "-q" || arg == "--quiet") {
      settings.quiet = true;
    } else if (arg == "-n" || arg == "--no-clobber") {
      settings.noClobber = true;
    } else if (arg == "--json") {
      settings.json = true;
    } else if (startsWithOption(arg, "--filter")) {
      settings.filterPath = optionValue(args, &i, "--filter");
      if (settings.filterPath.empty()) usageError("--filter needs a path");
    } else if (startsWithOption(arg, "--depth")) {
      std::string value = optionValue(args, &i, "--depth");
      settings.depth = value == "8"    ? 8
                       : value == "16" ? 16
                       : value == "24" ? 24
                       : value == "32" ? 32
                                       : 0;
      if (settings.depth == 0) usageError("--depth takes 8, 16, 24 or 32, not '" + value + "'");
      depthGiven = true;
    } else if (startsWithOption(arg, "-o") || startsWithOption(arg, "--output")) {
      std::string value =
          optionValue(args, &i, arg.compare(0, 8, "--output") == 0 ? "--output" : "-o");
      if (value.empty()) usageError("-o needs a directory");
      settings.outputDirectory = value;
    } else if (startsWithOption(arg, "-j") || startsWithOption(arg, "--jobs")) {
      std::string value = optionValue(args, &i, arg.compare(0, 6, "--jobs") == 0 ? "--jobs" : "-j");
      char* end = nullptr;
      long jobs = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != 0 || jobs < 1 || jobs > long{PENDING_OUTPUTS_MAX}) {
        usageError("-j takes a number of jobs from 1 to " + std::to_string(PENDING_OUTPUTS_MAX) +
                   ", not '" + value + "'");
      }
      settings.jobs = static_cast<unsigned>(jobs);
    } else if (startsWithOption(arg, "--to")) {
      std::string value = optionValue(args, &i, "--to");
      settings.to = value == "xpm" ? Format::Xpm : value == "png" ? Format::Png : Format::Unknown;
      if (settings.to == Format::Unknown) usageError("--to takes xpm or png, not '" + value + "'");
      toGiven = true;
    } else {
      usageError("unknown option '" + arg + "'");
    }
  }
  if (help) {
    std::printf("%s\n%s", USAGE, HELP);
    std::exit(EXIT_SUCCEEDED);
  }
  if (version) {
    settings.command = "version";
    return settings;
  }
  if (settings.command.empty()) usageError("no command given");
  checkCommand(settings, depthGiven, toGiven);
  return settings;
}

}  // namespace xpmtool
