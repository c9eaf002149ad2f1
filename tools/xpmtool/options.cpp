// The command line: its words, the help texts, and which options belong to which command.
#include "tools/xpmtool/options.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string_view>

#include "front/escape.h"
#include "tools/xpmtool/standard_output.h"

namespace xpmtool {

// The front-end library is this program's vocabulary.
using namespace front;
namespace {

// Shared by two callers: usageError prints it on standard error after the message, and printHelp
// puts it at the head of the general help on standard output.
constexpr char USAGE[] =
    "usage: xpmtool [--filter PATH] info [--json] FILE...\n"
    "       xpmtool [--filter PATH] check [--opaque] [--json] FILE...\n"
    "       xpmtool [--filter PATH] convert [OPTIONS] IN OUT\n"
    "       xpmtool [--filter PATH] convert [OPTIONS] -o DIR [-j N] IN...\n"
    "       xpmtool [--filter PATH] show [--opaque] [--color=WHEN] FILE...\n"
    "       xpmtool help [COMMAND]\n";

constexpr char INTRO[] =
    "Reports on XPM images, checks them, shows them and converts them to and from PNG through\n"
    "the XPM filter library.\n";

// The list ends in an empty line of its own because printHelp joins GLOBAL_OPTIONS to it directly,
// without a line break between them.
constexpr char COMMAND_LIST[] =
    "  info FILE...       width, height, depth and colours of each XPM or PNG file\n"
    "  check FILE...      what readers of each XPM file see otherwise than this filter\n"
    "  convert IN OUT     XPM to PNG, PNG to XPM, XPM to XPM\n"
    "  convert -o DIR IN...\n"
    "                     each IN into DIR, several at once\n"
    "  show FILE...       the pictures, drawn in the terminal\n"
    "  help COMMAND       the options of one command\n"
    "\n";

// One command's part of the help: its usage lines and what it does, with its own options.
struct CommandHelp {
  // The word as typed on the command line; commandHelp compares it exactly, so "Info" is no
  // command.
  const char* name;
  const char* usage;
  const char* text;
};

// Besides holding the help, this table decides which command words exist: parse refuses a word
// without an entry here. A new command also needs its option set in belongsTo and a branch in
// Tool::run, which treats whatever it doesn't recognise as convert. "version" has no entry on
// purpose of use: as a typed word it is refused, and parse sets it itself for --version.
constexpr CommandHelp COMMANDS[] = {
    {"info", "usage: xpmtool [--filter PATH] info [--json] FILE...\n",
     "One line per file: XPM files with width, height, bits per pixel, image size and the\n"
     "number of colours; PNG files with width, height, bit depth and colour type, the number\n"
     "of colours and whether pixels are transparent.\n"
     "\n"
     "  --json             one JSON document: an array with one object per file\n"},
    {"check", "usage: xpmtool [--filter PATH] check [--opaque] [--json] FILE...\n",
     "Tells everything a reader of the file sees otherwise than this filter shows it: names the\n"
     "filter's colour table lacks, names whose colour differs from X11's (both colours given),\n"
     "values the filter cuts or cannot read, and None. Each with its line. A file the filter\n"
     "refuses is named with the cause on standard error. Exit status 1 when a colour differs\n"
     "or a file is refused.\n"
     "\n"
     "  --opaque           count None as a change (the filter's opaque colour 178, 192, 220)\n"
     "  --json             one JSON document: an array with one object per file\n"},
    {"convert",
     "usage: xpmtool [--filter PATH] convert [OPTIONS] IN OUT\n"
     "       xpmtool [--filter PATH] convert [OPTIONS] -o FILE IN\n"
     "       xpmtool [--filter PATH] convert [OPTIONS] -o DIR [-j N] IN...\n",
     "XPM to PNG, PNG to XPM, or XPM to XPM (re-encoded). The input's format comes from its\n"
     "first bytes (a gzip-compressed XPM is read too); the output's from OUT's ending (.xpm,\n"
     ".xpm.gz, .png) or --to. Without either, XPM becomes PNG and PNG becomes XPM. With -o DIR\n"
     "each IN goes into DIR, named after IN with the new ending; -o FILE with one IN is that\n"
     "output file (FILE ends in .xpm, .xpm.gz or .png and is no directory).\n"
     "\n"
     "  --depth N          bits per pixel of the output: 8 (palette; fails above 256 colours),\n"
     "                     16 (5-6-5), 24 (RGB) or 32 (RGB and alpha)\n"
     "  --colors N         reduce the image to at most N colours (2 to 256) with libimagequant:\n"
     "                     an 8-bit output that every XPM reader opens\n"
     "  --to xpm|png       the output format\n"
     "  --opaque           keep the filter's opaque colour for None instead of transparency\n"
     "  -o, --output PATH  the output file of one input, or the directory of a batch (made\n"
     "                     when missing)\n"
     "  -j, --jobs N       files converted at once in a batch (default: the machine's cores)\n"
     "  -n, --no-clobber   leave outputs that exist as they are\n"
     "  -q, --quiet        no warnings and no progress line\n"
     "  -v, --verbose      one line per file with the time it took\n"
     "\n"
     "Transparency: an XPM colour entry whose colour is exactly None becomes transparent in PNG\n"
     "(unless --opaque); fully transparent PNG pixels become one entry whose colour is None.\n"
     "\n"
     "Depth by default: XPM output of an XPM keeps its depth. A PNG becomes a 32-bit XPM when a\n"
     "pixel is partly transparent, or transparent with more than 255 other colours; else a\n"
     "palette PNG becomes an 8-bit XPM in its palette order, a PNG that declares 5-6-5 colours\n"
     "(sBIT) and has only those a 16-bit XPM, one with at most 256 colours an 8-bit XPM and any\n"
     "other a 24-bit XPM. XPM files of 16, 24 and 32 bits are the filter's direct-colour\n"
     "extension, which only this filter reads; a warning says so, and --colors 256 makes a\n"
     "palette XPM instead. An 8-bit XPM becomes a palette PNG, a 16-bit one an RGB PNG that\n"
     "declares 5-6-5, a 24-bit one an RGB PNG and a 32-bit one an RGBA PNG.\n"
     "\n"
     "Outputs: written under a temporary name beside the file and renamed when complete, so a\n"
     "failed conversion leaves no partial file and an existing file untouched. A file you may\n"
     "not write is not replaced; a replaced file keeps its mode; a symbolic link is written\n"
     "through. A batch does not overwrite its own inputs.\n"},
    {"show", "usage: xpmtool [--filter PATH] show [--opaque] [--color=WHEN] FILE...\n",
     "Draws each XPM or PNG file in the terminal with 24-bit colour, two pixels per character\n"
     "cell, scaled down to the terminal's width; transparent pixels show a checkerboard. The\n"
     "file's name, size and depth come first. When standard output is no terminal the picture\n"
     "is plain text (unless --color=always).\n"
     "\n"
     "  --opaque           show the filter's opaque colour for None instead of transparency\n"},
    {"help", "usage: xpmtool help [COMMAND]\n",
     "The help of xpmtool, or of one of its commands: info, check, convert, show.\n"},
};

// The options listed here are not entered in Parser's given_, so the check with belongsTo does not
// see them and they pass with whichever command is given.
constexpr char GLOBAL_OPTIONS[] =
    "Options of every command:\n"
    "  --filter PATH      the filter library to load (default: the one installed beside\n"
    "                     xpmtool, or XPMFILTER from the environment)\n"
    "  --max-pixels N     refuse an image of more than N pixels (default 178956970), and\n"
    "                     any input larger than 16 bytes per such pixel and 1 MiB\n"
    "  --color=WHEN       colour in messages and pictures: auto (on a terminal, unless\n"
    "                     NO_COLOR is set), always or never\n"
    "  -h, --help         the help (of the command given)\n"
    "  -V, --version      the version and the filter loaded\n"
    "  --                 the words after it are files, even when they begin with '-'\n"
    "Short options combine (-qn) and take their values joined (-j4) or as the next word.\n"
    "A FILE, IN or OUT of '-' is standard input or output.\n"
    "\n"
    "Exit status: 0 success, 1 a file failed (or the filter cannot be loaded), 2 usage error.\n";

// Returns a pointer into the static table, so it stays valid and is not to be freed. An unknown or
// empty name gives null, which parse uses as its test for a valid command.
const CommandHelp* commandHelp(const std::string& name) {
  for (const CommandHelp& command : COMMANDS) {
    if (name == command.name) return &command;
  }
  return nullptr;
}

// Ends the program with status 2, so callers need no return after it and may rely on the checked
// condition from there on. The message often quotes words of the command line, hence the pass
// through terminalSafe before it reaches the terminal.
[[noreturn]] void usageError(const std::string& message) {
  std::fprintf(stderr, "xpmtool: %s\n%sTry 'xpmtool --help' for more.\n",
               terminalSafe(message).c_str(), USAGE);
  std::exit(EXIT_USAGE);
}

// Prints one command's page or the general one, then exits. An empty or unknown name and "help"
// itself all lead to the general page: "xpmtool help help" shows the same text as "xpmtool
// --help".
[[noreturn]] void printHelp(const std::string& command) {
  const CommandHelp* help = commandHelp(command);
  if (help != nullptr && command != "help") {
    printText(std::string(help->usage) + "\n" + help->text + "\n" + GLOBAL_OPTIONS);
    std::exit(withStandardOutputChecked(EXIT_SUCCEEDED));
  }
  printText(std::string(USAGE) + "\n" + INTRO + "\nCommands:\n" + COMMAND_LIST + GLOBAL_OPTIONS);
  std::exit(withStandardOutputChecked(EXIT_SUCCEEDED));
}

// The options each command takes besides the global ones.
bool belongsTo(const std::string& option, const std::string& command) {
  // The sets hold the spelling that Parser enters in given_, not each spelling a user may type:
  // the letter form where there is one ("-q" for --quiet), and "--colors" for --colours. An option
  // entered under another name would be refused for its own command.
  static const std::set<std::string> INFO = {"--json"};
  static const std::set<std::string> CHECK = {"--json", "--opaque"};
  static const std::set<std::string> CONVERT = {"--depth", "--colors", "--to", "--opaque", "-o",
                                                "-j",      "-n",       "-q",   "-v"};
  static const std::set<std::string> SHOW = {"--opaque"};
  const std::set<std::string>* own = command == "info"      ? &INFO
                                     : command == "check"   ? &CHECK
                                     : command == "convert" ? &CONVERT
                                     : command == "show"    ? &SHOW
                                                            : nullptr;
  return own != nullptr && own->count(option) != 0;
}

// A number option's value within [low, high].
long numberIn(const std::string& option, const std::string& value, long low, long high) {
  // strtol stops at the first character that is no digit, so "4x" leaves end at the 'x' and is
  // refused. A value too large for long comes back as LONG_MAX or LONG_MIN, which the range test
  // refuses for the small ranges used here; errno needs no look.
  char* end = nullptr;
  long number = std::strtol(value.c_str(), &end, 10);
  if (value.empty() || *end != 0 || number < low || number > high) {
    usageError(option + " takes a number from " + std::to_string(low) + " to " +
               std::to_string(high) + ", not '" + value + "'");
  }
  return number;
}

// The command line read word by word. Options go anywhere before "--"; short flags combine
// ("-qn"), and a short option's value may be joined ("-j4") or follow.
class Parser {
 public:
  explicit Parser(const std::vector<std::string>& args) : args_(args) {}

  // Reads all the words first and judges them afterwards, since an option may stand before its
  // command, as in "xpmtool --json info a.xpm". A malformed or unknown option is reported while
  // reading, so it comes before a --help later on the line.
  Settings parse() {
    // The index is a member because value() advances it when an option takes the next word; the
    // loop then goes on behind that word.
    for (i_ = 0; i_ < args_.size(); ++i_) {
      const std::string& arg = args_[i_];
      // A lone "-" is shorter than two characters and so counts as an operand, standard input or
      // output, and an empty word does too. After "--" each word is an operand, even a second
      // "--".
      if (optionsEnded_ || arg.size() < 2 || arg[0] != '-') {
        operand(arg);
      } else if (arg == "--") {
        optionsEnded_ = true;
      } else if (arg[1] == '-') {
        longOption(arg);
      } else {
        shortOptions(arg);
      }
    }
    // Help goes before the version and before the checks of command and options, so "xpmtool info
    // --depth 8 --help" prints the help of info instead of complaining about --depth.
    if (help_) printHelp(settings_.command);
    // Replaces whatever command was given and returns before the checks, so neither a missing
    // command nor stray operands matter here.
    if (version_) {
      settings_.command = "version";
      return settings_;
    }
    if (settings_.command.empty()) usageError("no command given");
    // Each path through this block exits, so help never reaches the checks below and Tool::run
    // never sees it as a command.
    if (settings_.command == "help") {
      if (settings_.operands.size() > 1) usageError("help takes one command");
      if (settings_.operands.empty()) printHelp("");
      if (commandHelp(settings_.operands[0]) == nullptr) {
        usageError("unknown command '" + settings_.operands[0] + "'");
      }
      printHelp(settings_.operands[0]);
    }
    if (commandHelp(settings_.command) == nullptr) {
      usageError("unknown command '" + settings_.command + "'");
    }
    // given_ is a sorted set, so with several misplaced options the first in string order is
    // named, not the first one typed.
    for (const std::string& option : given_) {
      if (!belongsTo(option, settings_.command)) {
        usageError(option + " does not belong to " + settings_.command + " (see 'xpmtool help " +
                   settings_.command + "')");
      }
    }
    checkOperands();
    return settings_;
  }

 private:
  void operand(const std::string& arg) {
    // The first word that is no option is the command, also when it comes after "--"; the words
    // after it become files. Whether the command exists is checked later, in parse.
    if (settings_.command.empty()) {
      settings_.command = arg;
    } else {
      settings_.operands.push_back(arg);
    }
  }

  // The value of an option: joined after '=' (or a short option's letter), or the next word.
  std::string value(const std::string& name, const std::optional<std::string>& joined) {
    // A joined value counts even when it is empty: "--filter=" yields an empty string and does not
    // reach for the next word. The callers decide whether empty is acceptable.
    if (joined) return *joined;
    if (i_ + 1 >= args_.size()) usageError("option " + name + " needs a value");
    // The next word is taken whatever it looks like, so "-o -j4" names an output "-j4". Advancing
    // i_ keeps parse from reading the word again as an operand or option.
    return args_[++i_];
  }

  void longOption(const std::string& arg) {
    // Only the first '=' separates, so "--filter=a=b" has the value "a=b". Without one, substr up
    // to npos takes the whole word as the name and joined stays empty.
    size_t equals = arg.find('=');
    std::string name = arg.substr(0, equals);
    std::optional<std::string> joined;
    if (equals != std::string::npos) joined = arg.substr(equals + 1);
    // Long options with a letter form are passed on to shortOption, so both spellings set the same
    // field and enter the same name in given_. That is also why a bad value for --jobs is reported
    // under -j.
    static const std::pair<const char*, char> SHORT_FORMS[] = {
        {"--help", 'h'},       {"--version", 'V'}, {"--quiet", 'q'}, {"--verbose", 'v'},
        {"--no-clobber", 'n'}, {"--output", 'o'},  {"--jobs", 'j'}};
    for (const auto& [longName, letter] : SHORT_FORMS) {
      if (name != longName) continue;
      bool takesValue = letter == 'o' || letter == 'j';
      // A flag with a value, such as "--quiet=no", is refused rather than read as switched on.
      if (joined && !takesValue) usageError("option " + name + " takes no value");
      shortOption(letter, joined);
      return;
    }
    if (name == "--opaque" || name == "--json") {
      if (joined) usageError("option " + name + " takes no value");
      (name == "--opaque" ? settings_.opaque : settings_.json) = true;
      given_.insert(name);
    } else if (name == "--filter") {
      settings_.filterPath = value(name, joined);
      if (settings_.filterPath.empty()) usageError("--filter needs a path");
    } else if (name == "--max-pixels") {
      std::string text = value(name, joined);
      char* end = nullptr;
      // strtoull sets errno on overflow but does not clear it on success, so a value left by an
      // earlier call would make a good number look too large.
      errno = 0;
      unsigned long long pixels = std::strtoull(text.c_str(), &end, 10);
      if (text.empty() || text[0] == '-' || *end != 0 || errno != 0 || pixels == 0) {
        usageError("--max-pixels takes a number of pixels from 1 up, not '" + text + "'");
      }
      settings_.maxPixels = pixels;
    } else if (name == "--color" || name == "--colour") {
      // The value is taken only when joined. In "--color show a.png" the word "show" is therefore
      // still the command, and the bare option means always.
      std::string when = joined ? *joined : "always";
      // usageColor never returns; it is declared with the type ColorMode only so that it can stand
      // as the last arm of this expression.
      settings_.color = when == "always"  ? ColorMode::Always
                        : when == "never" ? ColorMode::Never
                        : when == "auto"  ? ColorMode::Auto
                                          : usageColor(when);
    } else if (name == "--depth") {
      std::string text = value(name, joined);
      // The text is compared, not parsed, so "08" is refused. The 0 for no match can't be mistaken
      // for a depth, and it is also what Settings holds when --depth is not given.
      settings_.depth = text == "8"    ? 8
                        : text == "16" ? 16
                        : text == "24" ? 24
                        : text == "32" ? 32
                                       : 0;
      if (settings_.depth == 0) usageError("--depth takes 8, 16, 24 or 32, not '" + text + "'");
      given_.insert(name);
    } else if (name == "--colors" || name == "--colours") {
      // numberIn gets the fixed name, so --colours reports its errors as --colors. The lower bound
      // of 2 keeps 0 free to mean that no reduction was asked for.
      settings_.colors =
          static_cast<int32_t>(numberIn("--colors", value(name, joined), 2, REDUCED_COLORS_MAX));
      given_.insert("--colors");
    } else if (name == "--to") {
      std::string text = value(name, joined);
      // Format::Unknown serves here as the mark of a bad value; in Settings it means that --to was
      // not given, which is why it must not get past this point.
      settings_.to = text == "xpm" ? Format::Xpm : text == "png" ? Format::Png : Format::Unknown;
      if (settings_.to == Format::Unknown) usageError("--to takes xpm or png, not '" + text + "'");
      given_.insert(name);
    } else {
      usageError("unknown option '" + arg + "'");
    }
  }

  [[noreturn]] static ColorMode usageColor(const std::string& when) {
    usageError("--color takes auto, always or never, not '" + when + "'");
  }

  // Walks the letters after the dash until one takes a value; the rest of the word then belongs to
  // that letter. "-qj4" sets quiet and 4 jobs, while "-jq" gives -j the value "q", which numberIn
  // refuses.
  void shortOptions(const std::string& arg) {
    for (size_t k = 1; k < arg.size(); ++k) {
      char letter = arg[k];
      if (letter == 'o' || letter == 'j') {
        std::optional<std::string> joined;
        // When the letter ends the word, joined stays empty and value() takes the next word, as in
        // "-qj 4". An '=' is not skipped here: "-o=a.png" names the file "=a.png".
        if (k + 1 < arg.size()) joined = arg.substr(k + 1);
        shortOption(letter, joined);
        return;
      }
      // This test must keep step with the cases of shortOption, whose default branch takes any
      // other letter for 'j'. A new flag needs both its letter here and its case there.
      if (std::string_view("hVqvn").find(letter) == std::string_view::npos) {
        usageError("unknown option '-" + std::string(1, letter) + "'" +
                   (arg.size() > 2 ? " in '" + arg + "'" : ""));
      }
      shortOption(letter, std::nullopt);
    }
  }

  // Applies one option for both spellings. A repeated -o or -j replaces the earlier value. The
  // letters h and V return instead of breaking, which keeps them out of given_, as they go with
  // every command.
  void shortOption(char letter, const std::optional<std::string>& joined) {
    switch (letter) {
      case 'h':
        help_ = true;
        return;
      case 'V':
        version_ = true;
        return;
      case 'q':
        settings_.quiet = true;
        break;
      case 'v':
        settings_.verbose = true;
        break;
      case 'n':
        settings_.noClobber = true;
        break;
      case 'o': {
        std::string path = value("-o", joined);
        if (path.empty()) usageError("-o needs a file or a directory");
        // Only kept for now: whether the path is a file or a directory depends on the number of
        // inputs, which is not known until the last word is read. settleOutput decides it.
        output_ = path;
        break;
      }
      default:  // 'j'
        // The value is at least 1, so a jobs of 0 in Settings means that -j was not given;
        // checkOperands relies on this.
        settings_.jobs = static_cast<unsigned>(numberIn("-j", value("-j", joined), 1, JOBS_MAX));
        break;
    }
    given_.insert(std::string("-") + letter);
  }

  // -o names a file when there is one input and the path is no directory and ends in a format's
  // ending; otherwise it is a batch's directory.
  void settleOutput() {
    if (!output_) return;
    const std::string& path = *output_;
    struct stat status {};
    // stat follows links, so a link to a directory counts as one. A trailing slash makes the path
    // a directory even when nothing exists there yet. back() needs a path that is not empty, which
    // shortOption has made sure of.
    bool directory =
        (::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) || path.back() == '/';
    // With a.xpm as the only input and no directory of that name, "-o b.png" is a file and "-o b"
    // a directory. With two inputs "-o b.png" is a directory too.
    if (settings_.operands.size() == 1 && !directory && formatOfName(path) != Format::Unknown) {
      settings_.outputFile = path;
    } else {
      settings_.outputDirectory = path;
    }
  }

  // After this, a convert has either outputDirectory set and at least one input in operands, or
  // exactly two operands, IN and OUT. The other commands have at least one operand.
  void checkOperands() {
    const std::string& command = settings_.command;
    std::vector<std::string>& operands = settings_.operands;
    if (command != "convert") {
      if (operands.empty()) usageError(command + " needs at least one file");
      return;
    }
    // Has to come before the tests below, which tell a single conversion from a batch by the
    // fields it sets.
    settleOutput();
    // A 0 means the option was not given, so --colors passes alone or with --depth 8, and fails
    // with 16, 24 or 32.
    if (settings_.colors != 0 && settings_.depth != 0 && settings_.depth != 8) {
      usageError("--colors makes an 8-bit image; it does not go with --depth " +
                 std::to_string(settings_.depth));
    }
    if (settings_.outputFile) {
      // Turns "-o b.png a.xpm" into the operands a.xpm and b.png, the same as the form IN OUT, so
      // the checks below and the conversion handle just one form.
      operands.push_back(*settings_.outputFile);
    } else if (settings_.outputDirectory) {
      if (operands.empty()) usageError("convert -o DIR needs at least one input");
      if (std::find(operands.begin(), operands.end(), STDIO_NAME) != operands.end()) {
        usageError("a batch names its outputs after its inputs; '-' has no name");
      }
      // A batch skips the remaining checks: -j is allowed there, and its output names come from
      // the inputs rather than from an OUT.
      return;
    }
    if (settings_.jobs != 0) usageError("-j runs a batch; give -o DIR too");
    if (operands.size() != 2) usageError("convert takes IN and OUT, or -o DIR and inputs");
    const std::string& out = operands[1];
    // An output format is demanded only when OUT is a name that tells none: "-" passes without
    // --to, and with --to the ending doesn't matter.
    if (settings_.to == Format::Unknown && out != STDIO_NAME &&
        formatOfName(out) == Format::Unknown) {
      usageError("cannot tell the output format by the ending of " + out +
                 " (.xpm, .xpm.gz or .png, or --to)");
    }
  }

  // A reference, not a copy: the words must outlive the Parser. In xpmtool::parse it is a
  // temporary that ends with the call, and the Settings it returns hold their own strings.
  const std::vector<std::string>& args_;
  size_t i_ = 0;
  Settings settings_;
  std::set<std::string> given_;  // the command's own options, for the check that they belong
  // The path of -o as typed, empty when the option was not given; settleOutput moves it on to one
  // of the two output fields of Settings.
  std::optional<std::string> output_;
  bool optionsEnded_ = false;
  bool help_ = false;
  bool version_ = false;
};

}  // namespace

Settings parse(const std::vector<std::string>& args) {
  return Parser(args).parse();
}

}  // namespace xpmtool
