// xpmtool: a command-line host of the XPM filter. It loads the filter library by path, as any host
// does, and uses it to report on XPM files and to convert them to and from PNG.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"
#include "host/standin_kernel.h"
#include "plugin/records.h"
#include "tools/picture.h"
#include "tools/png_io.h"

#ifndef XPMTOOL_VERSION
// Used by --version when the build defines no version.
#define XPMTOOL_VERSION "unknown"
#endif

namespace {

using xpmtool::Picture;

constexpr int EXIT_SUCCEEDED = 0;
constexpr int EXIT_FILE_FAILED = 1;
constexpr int EXIT_USAGE = 2;

// usageError prints this between its message and the hint, and --help prints it ahead of HELP, so
// it has to end with a newline.
constexpr char USAGE[] =
    "usage: xpmtool [--filter PATH] info FILE...\n"
    "       xpmtool [--filter PATH] convert [--depth 8|16|24|32] IN OUT\n"
    "       xpmtool [--filter PATH] convert -o DIR [--to xpm|png] [--depth 8|16|24|32] IN...\n";

constexpr char HELP[] =
    "Reports on XPM images and converts them to and from PNG through the XPM filter library.\n"
    "\n"
    "Commands:\n"
    "  info FILE...       one line per file: width, height, bits per pixel, image size and\n"
    "                     the number of colours, or why the file is not usable\n"
    "  convert IN OUT     convert by the file endings (.xpm, .png): XPM to PNG, PNG to XPM,\n"
    "                     or XPM to XPM (re-encoded)\n"
    "  convert -o DIR IN...\n"
    "                     convert each IN into DIR, named after IN with the new ending;\n"
    "                     XPM becomes PNG and PNG becomes XPM unless --to says otherwise\n"
    "\n"
    "Options:\n"
    "  --filter PATH      the filter library to load (default: the one built beside xpmtool,\n"
    "                     or XPMFILTER from the environment)\n"
    "  --depth N          bits per pixel of the output: 8 (palette; fails above 256 colours),\n"
    "                     16 (5-6-5), 24 (RGB) or 32 (RGB and alpha)\n"
    "  -o, --output DIR   output directory of a batch (made when missing)\n"
    "  --to xpm|png       output format of a batch\n"
    "  -h, --help         this text\n"
    "  -V, --version      the version\n"
    "\n"
    "Depth by default: XPM output of an XPM keeps its depth. A PNG becomes a 32-bit XPM when a\n"
    "pixel is not opaque; else a palette PNG becomes an 8-bit XPM in its palette order, a PNG "
    "that\n"
    "declares 5-6-5 colours (sBIT) and has only those a 16-bit XPM, one with at most 256 colours\n"
    "an 8-bit XPM and any other a 24-bit XPM. An 8-bit XPM becomes a palette PNG, a 16-bit one an\n"
    "RGB PNG that declares 5-6-5, a 24-bit one an RGB PNG and a 32-bit one an RGBA PNG.\n"
    "\n"
    "An output is written under a temporary name beside it and renamed when complete: a failed\n"
    "conversion leaves no partial file and an existing file untouched.\n"
    "\n"
    "Exit status: 0 success, 1 a file failed (or the filter cannot be loaded), 2 usage error.\n";

enum class Format { Unknown, Xpm, Png };

// Goes by the last ending, in any letter case: "a.b.PNG" is Png. A name that is nothing but ".png"
// counts as a hidden file without an ending and gives Unknown.
Format formatOf(const std::string& path) {
  std::string ending = std::filesystem::path(path).extension().string();
  // tolower is undefined for negative values, so the characters pass through unsigned char.
  std::transform(ending.begin(), ending.end(), ending.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ending == ".xpm") return Format::Xpm;
  if (ending == ".png") return Format::Png;
  return Format::Unknown;
}

// Anything but Png gives ".xpm", so callers must have settled the format first, as convertBatch
// does.
const char* endingOf(Format format) {
  return format == Format::Png ? ".png" : ".xpm";
}

// Messages. Progress on a terminal is a line that each message first clears.
bool g_progressShown = false;

// Returns to the start of the line and erases it. The flag is set only when stderr is a terminal,
// so a redirected stderr gets no escape sequence.
void clearProgress() {
  if (!g_progressShown) return;
  std::fputs("\r\033[K", stderr);
  g_progressShown = false;
}

// Flushing stdout first keeps its lines and these messages in order when both go to the same
// place.
void report(const std::string& file, const std::string& reason) {
  std::fflush(stdout);
  clearProgress();
  std::fprintf(stderr, "xpmtool: %s: %s\n", file.c_str(), reason.c_str());
}

[[noreturn]] void usageError(const std::string& message) {
  std::fprintf(stderr, "xpmtool: %s\n%sTry 'xpmtool --help' for more.\n", message.c_str(), USAGE);
  std::exit(EXIT_USAGE);
}

// The filter's result codes in words, by the call that gave them.
enum class Stage { Info, Load, Save };

// One code can mean different faults depending on the call, hence the stage: FLT_ERR_PARAM is a
// bad values string from info or load, but a refused image from save.
std::string describeResult(int32_t result, Stage stage) {
  switch (result) {
    case FLT_ERR_NOMEM:
      return "out of memory";
    case FLT_ERR_READ:
      return "the data ends before the image is complete, or a pixel code is not in the colour "
             "table";
    case FLT_ERR_FORMAT:
      if (stage == Stage::Info) return "not an XPM file";
      if (stage == Stage::Load) return "the load failed unexpectedly inside the filter";
      return "the filter could not take a row of the image";
    case FLT_ERR_PARAM:
      if (stage == Stage::Save) return "the filter refused the image";
      return "the values string is missing, unterminated or longer than 80 characters";
    case FLT_ERR_OPEN:
      return stage == Stage::Save ? "cannot open or write the file" : "cannot open the file";
    case FLT_ERR_DEPTH:
      if (stage == Stage::Save) return "unsupported bit depth";
      return "unsupported bit depth (the values string gives no colours, or pixel codes that are "
             "not 1 to 7 characters long)";
    // Only a load gives 0 this meaning; at the other stages it falls through to the message with
    // the bare number.
    case 0:
      if (stage == Stage::Load) return "the image has no rows";
      break;
    default:
      break;
  }
  return "the filter failed with result " + std::to_string(result);
}

// Why the filter cannot open a file, as the system tells it.
std::string openReason(const std::string& path) {
  std::string reason = "cannot open the file";
  int descriptor = ::open(path.c_str(), O_RDONLY);
  if (descriptor >= 0) {
    ::close(descriptor);
    return reason;
  }
  return reason + " (" + std::strerror(errno) + ")";
}

// FLT_ERR_READ stands for two faults. Loading once more with one byte per read tells them apart:
// a read that delivers nothing means the loader met the end of the data.
bool loadMetEndOfData(const host::Filter& filter, const std::u16string& name) {
  StandinStats before{};
  StandinStats after{};
  standinLimitReads(1);
  standinGetStats(&before);
  filter.load(name);
  standinGetStats(&after);
  // Set back so that the one-byte limit does not slow the loads that follow.
  standinLimitReads(0);
  return after.reads - before.reads > after.bytesRead - before.bytesRead;
}

// Loads the file a second time through loadMetEndOfData, so it is meant for a load that has just
// failed with FLT_ERR_READ. The row with the bad code is the one after those delivered: 5 rows
// delivered means row 6.
std::string readFaultReason(const host::Filter& filter, const std::u16string& name,
                            size_t rowsDelivered, int32_t height) {
  std::string of = std::to_string(height);
  if (loadMetEndOfData(filter, name)) {
    return "the data ends before the image is complete (after " + std::to_string(rowsDelivered) +
           " of " + of + " rows)";
  }
  return "a pixel code is not in the colour table (row " + std::to_string(rowsDelivered + 1) +
         " of " + of + ")";
}

// The values as the filter's info call gives them, for the report line of the info command.
struct XpmFacts {
  int32_t width = 0;
  int32_t height = 0;
  int32_t bitsPerPixel = 0;
  uint64_t imageSize = 0;
};

// Recognises and loads an XPM file through the filter.
bool loadXpm(const host::Filter& filter, const std::string& path, Picture* picture, XpmFacts* facts,
             std::string* reason) {
  std::error_code error;
  // Opening a directory for reading succeeds on POSIX systems, so openReason could not name this
  // cause.
  if (std::filesystem::is_directory(path, error)) {
    *reason = "cannot open the file (a directory)";
    return false;
  }
  std::u16string name = host::toFileName(path);
  auto info = std::make_unique<FltImageInfo>();
  int32_t result = filter.info(name, info.get());
  if (result != FLT_OK) {
    *reason = result == FLT_ERR_OPEN ? openReason(path) : describeResult(result, Stage::Info);
    return false;
  }
  *facts = XpmFacts{info->width, info->height, info->bitsPerPixel, info->imageSize};
  std::string size = std::to_string(info->width) + " x " + std::to_string(info->height);
  if (info->width <= 0 || info->height <= 0) {
    *reason = "the image has no pixels (" + size + ")";
    return false;
  }
  // Widened before multiplying: 70000 x 70000 is 4,900,000,000, which overflows 32 bits.
  if (int64_t{info->width} * info->height > xpmtool::PICTURE_PIXELS_MAX) {
    *reason = "the image is too large for xpmtool (" + size + " pixels)";
    return false;
  }
  host::LoadOptions options;
  options.copyRows = false;  // the image holds the rows; the calls only count them
  host::LoadResult loaded = filter.load(name, options);
  if (loaded.result != FLT_OK) {
    if (loaded.result == FLT_ERR_READ) {
      *reason = readFaultReason(filter, name, loaded.calls.size(), info->height);
    } else if (loaded.result == FLT_ERR_OPEN) {
      *reason = openReason(path);
    } else {
      *reason = describeResult(loaded.result, Stage::Load);
    }
    return false;
  }
  // The header and the rows come from two separate calls that each name the file, so it may have
  // been replaced in between. Size and row count must match before the picture is built.
  if (loaded.image.width != info->width || loaded.image.height != info->height ||
      loaded.calls.size() != static_cast<size_t>(info->height)) {
    *reason = "the file changed while it was read";
    return false;
  }
  *picture = xpmtool::fromHostImage(loaded.image);
  return true;
}

// The output under its temporary name in the target's directory, until it is complete. The
// temporary keeps the target's name in front, so the array name the filter derives from the file
// name is the target's. A signal that ends the program removes it.
char g_pendingPath[4096];
volatile std::sig_atomic_t g_pendingSet = 0;

// Calls unlink, which POSIX permits in a handler. Restoring the default action and raising the
// signal again makes the process end by that signal, so that a calling shell sees the true cause.
void onTerminatingSignal(int signalNumber) {
  if (g_pendingSet) ::unlink(g_pendingPath);
  std::signal(signalNumber, SIG_DFL);
  std::raise(signalNumber);
}

// Owns the temporary file: create makes it, the caller writes to path(), and commit renames it to
// the target. Without a successful commit the destructor deletes it. The pending globals hold a
// single path, so only one object may exist at a time; convertFile makes one per call.
class PendingOutput {
 public:
  static std::unique_ptr<PendingOutput> create(const std::string& target, std::string* reason) {
    static unsigned counter = 0;
    // For "out/a.xpm" in process 4711 the first name is "out/a.xpm.xpmtool-4711-1.tmp". The
    // process id keeps parallel runs apart and the counter the files of one run.
    std::string path = target + ".xpmtool-" + std::to_string(::getpid()) + "-" +
                       std::to_string(++counter) + ".tmp";
    // Up to 4095 characters fit, leaving room for the terminating zero copied below.
    if (path.size() >= sizeof g_pendingPath) {
      *reason = "the file name is too long";
      return nullptr;
    }
    // O_EXCL makes the call fail if the name exists, so a file that belongs to something else is
    // neither overwritten nor later deleted. The umask narrows the 0666 as for any new file.
    int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (descriptor < 0) {
      *reason = std::string("cannot open or write the file (") + std::strerror(errno) + ")";
      return nullptr;
    }
    ::close(descriptor);
    // The path is copied before the flag is set; the other way round, a signal in between would
    // make the handler unlink a half-written name.
    std::memcpy(g_pendingPath, path.c_str(), path.size() + 1);
    g_pendingSet = 1;
    return std::unique_ptr<PendingOutput>(new PendingOutput(target, path));
  }
  ~PendingOutput() {
    g_pendingSet = 0;
    if (!committed_) ::unlink(path_.c_str());
  }
  PendingOutput(const PendingOutput&) = delete;
  PendingOutput& operator=(const PendingOutput&) = delete;

  const std::string& path() const { return path_; }
  // The temporary lies in the target's directory, so rename replaces an existing target in one
  // step and no half-written output appears under its name. If it fails, committed_ stays false
  // and the destructor removes the temporary.
  bool commit(std::string* reason) {
    if (std::rename(path_.c_str(), target_.c_str()) != 0) {
      *reason = std::string("cannot open or write the file (") + std::strerror(errno) + ")";
      return false;
    }
    committed_ = true;
    return true;
  }

 private:
  PendingOutput(std::string target, std::string path)
      : target_(std::move(target)), path_(std::move(path)) {}
  std::string target_;
  std::string path_;
  bool committed_ = false;
};

struct Options {
  std::string filterPath;
  std::string command;
  std::vector<std::string> operands;
  // 0 means not given: convertFile then picks the depth itself.
  int32_t depth = 0;
  // When set, the operands are the inputs of a batch; when empty, they are IN and OUT.
  std::optional<std::string> outputDirectory;
  // Unknown means not given: each input of a batch then goes to the other format.
  Format to = Format::Unknown;
};

// Runs the command that parse has already checked, so the operand counts and the command name are
// not tested again here.
class Tool {
 public:
  explicit Tool(Options options) : options_(std::move(options)) {}

  // The filter is opened first because info and convertFile use filter_ without a null check. Even
  // a PNG input needs it, as its output is saved through the filter.
  int run() {
    if (!openFilter()) return EXIT_FILE_FAILED;
    return options_.command == "info" ? info() : convert();
  }

 private:
  bool openFilter() {
    std::string error;
    std::string path = options_.filterPath;
    // A bare file name means the file here, not one on the library search path.
    if (!path.empty() && path.find('/') == std::string::npos) path = "./" + path;
    filter_ = path.empty() ? host::Filter::openDefault(&error) : host::Filter::open(path, &error);
    if (!filter_) std::fprintf(stderr, "xpmtool: cannot load the filter: %s\n", error.c_str());
    return filter_ != nullptr;
  }

  // A file that fails gets its line on stdout like the others, so the output has one line per
  // operand. The loop goes on, and the failure shows in the exit status.
  int info() {
    bool allGood = true;
    for (const std::string& file : options_.operands) {
      Picture picture;
      XpmFacts facts;
      std::string reason;
      if (!loadXpm(*filter_, file, &picture, &facts, &reason)) {
        std::printf("%s: %s\n", file.c_str(), reason.c_str());
        allGood = false;
        continue;
      }
      std::string colors = std::to_string(xpmtool::countColors(picture)) + " colours";
      if (picture.depth == xpmtool::DEPTH_PALETTE) {
        colors += " (palette of " + std::to_string(picture.palette.size()) + ")";
      }
      std::printf("%s: %d x %d, %d bits per pixel, image size %llu bytes, %s\n", file.c_str(),
                  facts.width, facts.height, facts.bitsPerPixel,
                  static_cast<unsigned long long>(facts.imageSize), colors.c_str());
    }
    return allGood ? EXIT_SUCCEEDED : EXIT_FILE_FAILED;
  }

  int convert() {
    if (!options_.outputDirectory) {
      const std::string& in = options_.operands[0];
      const std::string& out = options_.operands[1];
      return convertFile(in, formatOf(in), out, formatOf(out)) ? EXIT_SUCCEEDED : EXIT_FILE_FAILED;
    }
    return convertBatch();
  }

  int convertBatch() {
    const std::string& directory = *options_.outputDirectory;
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    // The outcome is judged by whether the directory is there now, not by the error of the call
    // above, so an existing directory is fine.
    if (!std::filesystem::is_directory(directory, error)) {
      report(directory, "cannot make the output directory");
      return EXIT_FILE_FAILED;
    }
    bool terminal = ::isatty(STDERR_FILENO) != 0;
    size_t total = options_.operands.size();
    size_t converted = 0;
    // Output paths already claimed. With --to xpm, "a/x.png" and "b/x.png" both lead to DIR/x.xpm;
    // the second is refused instead of overwriting the first, even if the first failed to convert.
    std::set<std::string> targets;
    for (size_t i = 0; i < total; ++i) {
      const std::string& in = options_.operands[i];
      // The line has no newline, so the next file's line or a message can replace it, and it needs
      // an explicit flush for the same reason as any unfinished line may.
      if (terminal) {
        clearProgress();
        std::fprintf(stderr, "[%zu/%zu] %s", i + 1, total, in.c_str());
        std::fflush(stderr);
        g_progressShown = true;
      }
      Format from = formatOf(in);
      if (from == Format::Unknown) {
        report(in, "unknown file ending (.xpm or .png expected)");
        continue;
      }
      Format to = options_.to != Format::Unknown ? options_.to
                  : from == Format::Xpm          ? Format::Png
                                                 : Format::Xpm;
      std::filesystem::path target =
          std::filesystem::path(directory) /
          std::filesystem::path(in).filename().replace_extension(endingOf(to));
      std::string out = target.lexically_normal().string();
      if (!targets.insert(out).second) {
        report(in, "another input of this batch is also converted to " + out);
        continue;
      }
      if (convertFile(in, from, out, to)) ++converted;
    }
    clearProgress();
    std::printf("converted %zu of %zu files into %s", converted, total, directory.c_str());
    // Refused inputs, such as unknown endings and repeated targets, count as failed as well,
    // because converted grows only after a successful convertFile.
    if (converted != total) std::printf(", %zu failed", total - converted);
    std::printf("\n");
    return converted == total ? EXIT_SUCCEEDED : EXIT_FILE_FAILED;
  }

  // Loads, settles the depth, then writes. The input is held in memory before any output is made
  // and the output arrives by rename, so an XPM can be re-encoded onto itself.
  bool convertFile(const std::string& in, Format from, const std::string& out, Format to) {
    // parse refuses this pair for IN and OUT, but a batch with --to png can still bring a PNG
    // here.
    if (from == Format::Png && to == Format::Png) {
      report(in, "PNG to PNG is no conversion of xpmtool's");
      return false;
    }
    Picture picture;
    std::string reason;
    if (from == Format::Xpm) {
      XpmFacts facts;
      if (!loadXpm(*filter_, in, &picture, &facts, &reason)) {
        report(in, reason);
        return false;
      }
    } else if (!xpmtool::readPng(in, &picture, &reason)) {
      report(in, reason);
      return false;
    }

    // An explicit --depth wins; otherwise an XPM keeps its own depth and a PNG gets one from its
    // content.
    int32_t depth = options_.depth != 0   ? options_.depth
                    : from == Format::Xpm ? picture.depth
                                          : xpmtool::defaultDepthOfPng(picture);
    Picture output;
    bool droppedAlpha = false;
    if (!xpmtool::changeDepth(picture, depth, &output, &droppedAlpha, &reason)) {
      report(in, "cannot make an image of " + std::to_string(depth) + " bits per pixel: " + reason);
      return false;
    }
    // Merely a warning: the conversion goes on and can still count as a success.
    if (droppedAlpha) {
      report(in, "warning: the " + std::to_string(depth) +
                     "-bit output drops the transparency of some pixels");
    }

    // Made after the picture is ready, so bad input creates no file. Every return below destroys
    // pending, which deletes the temporary unless commit succeeded.
    std::unique_ptr<PendingOutput> pending = PendingOutput::create(out, &reason);
    if (!pending) {
      report(out, reason);
      return false;
    }
    bool written = false;
    if (to == Format::Xpm) {
      host::SaveResult saved =
          filter_->save(xpmtool::toHostImage(output), host::toFileName(pending->path()));
      written = saved.result == FLT_OK;
      if (!written) reason = describeResult(saved.result, Stage::Save);
    } else {
      written = xpmtool::writePng(pending->path(), output, &reason);
    }
    if (!written || !pending->commit(&reason)) {
      report(out, reason);
      return false;
    }
    return true;
  }

  Options options_;
  std::unique_ptr<host::Filter> filter_;
};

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

// The check of the next character keeps "--depthx" from passing as --depth. It is in range,
// because an argument that begins with the name and differs from it must be longer.
bool startsWithOption(const std::string& arg, std::string_view name) {
  if (arg == name) return true;
  if (arg.compare(0, name.size(), name) != 0) return false;
  // Long options take "=VALUE"; the short -o also takes its value joined.
  return arg[name.size()] == '=' || name == "-o";
}

// The first argument that is not an option is the command and the rest are operands; options may
// stand before, between or after them. Combinations are checked after the loop, once all arguments
// are known. Errors end the program in usageError, so the returned options fit the chosen command.
Options parse(const std::vector<std::string>& args) {
  Options options;
  bool help = false;
  bool version = false;
  bool depthGiven = false;
  bool toGiven = false;
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" is an operand, and after "--" so is everything else, which lets file names begin
    // with a dash.
    if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
      if (options.command.empty()) {
        options.command = arg;
      } else {
        options.operands.push_back(arg);
      }
    } else if (arg == "--") {
      optionsEnded = true;
    } else if (arg == "-h" || arg == "--help") {
      help = true;
    } else if (arg == "-V" || arg == "--version") {
      version = true;
    } else if (startsWithOption(arg, "--filter")) {
      options.filterPath = optionValue(args, &i, "--filter");
      if (options.filterPath.empty()) usageError("--filter needs a path");
    } else if (startsWithOption(arg, "--depth")) {
      std::string value = optionValue(args, &i, "--depth");
      options.depth = value == "8"    ? 8
                      : value == "16" ? 16
                      : value == "24" ? 24
                      : value == "32" ? 32
                                      : 0;
      if (options.depth == 0) usageError("--depth takes 8, 16, 24 or 32, not '" + value + "'");
      depthGiven = true;
    } else if (startsWithOption(arg, "-o") || startsWithOption(arg, "--output")) {
      std::string value =
          optionValue(args, &i, arg.compare(0, 8, "--output") == 0 ? "--output" : "-o");
      if (value.empty()) usageError("-o needs a directory");
      options.outputDirectory = value;
    } else if (startsWithOption(arg, "--to")) {
      std::string value = optionValue(args, &i, "--to");
      options.to = value == "xpm" ? Format::Xpm : value == "png" ? Format::Png : Format::Unknown;
      if (options.to == Format::Unknown) usageError("--to takes xpm or png, not '" + value + "'");
      toGiven = true;
    } else {
      usageError("unknown option '" + arg + "'");
    }
  }
  // Comes before the command checks, so --help works without a command. A bad option anywhere on
  // the line has already ended the program in the loop.
  if (help) {
    std::printf("%s\n%s", USAGE, HELP);
    std::exit(EXIT_SUCCEEDED);
  }
  if (version) {
    std::printf("xpmtool %s\n", XPMTOOL_VERSION);
    std::exit(EXIT_SUCCEEDED);
  }
  if (options.command.empty()) usageError("no command given");
  if (options.command == "info") {
    if (options.operands.empty()) usageError("info needs at least one file");
    if (depthGiven || toGiven || options.outputDirectory) {
      usageError("--depth, -o and --to belong to convert");
    }
  } else if (options.command == "convert") {
    if (options.outputDirectory) {
      if (options.operands.empty()) usageError("convert -o DIR needs at least one input");
    } else {
      // With IN and OUT the format follows from OUT's ending, so a --to could contradict it.
      if (toGiven) usageError("--to chooses the format of a batch; give -o DIR too");
      if (options.operands.size() != 2) {
        usageError("convert takes IN and OUT, or -o DIR and inputs");
      }
      Format from = formatOf(options.operands[0]);
      Format to = formatOf(options.operands[1]);
      if (from == Format::Unknown || to == Format::Unknown) {
        usageError("cannot tell the format by the file ending (.xpm or .png expected)");
      }
      if (from == Format::Png && to == Format::Png) usageError("one of IN and OUT must be XPM");
    }
  } else {
    usageError("unknown command '" + options.command + "'");
  }
  return options;
}

}  // namespace

// The handlers are in place before Tool runs, and so before the first temporary file exists.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  Options options = parse(args);
  for (int signalNumber : {SIGINT, SIGTERM, SIGHUP})
    std::signal(signalNumber, onTerminatingSignal);
  return Tool(std::move(options)).run();
}
