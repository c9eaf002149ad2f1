// xpmtool: a command-line host of the XPM filter. It loads the filter library by path, as any host
// does, and uses it to report on XPM files and to convert them to and from PNG. Images travel row
// by row: rows the filter delivers go straight into the PNG being written, and rows libpng
// decodes go straight to the filter's save.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/host.h"
#include "host/standin_kernel.h"
#include "xpmfilter/records.h"
#include "tools/xpmtool/files.h"
#include "tools/xpmtool/picture.h"
#include "tools/xpmtool/png_io.h"
#include "tools/xpmtool/xpm_scan.h"

#ifndef XPMTOOL_VERSION
// Used when the build defines no version, so that version() still has a string to print.
#define XPMTOOL_VERSION "unknown"
#endif

namespace {

using namespace xpmtool;
using Clock = std::chrono::steady_clock;

constexpr int EXIT_SUCCEEDED = 0;
// Besides a failed file, this is check's status when an entry changes colour. A batch returns it
// when at least one file fails, after the others have had their turn.
constexpr int EXIT_FILE_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr char STDIO_NAME[] = "-";
// loadRowCallback's answer when xpmtool stops a load itself (a failed write, say); the filter
// passes it on as the load's result.
constexpr int32_t ROWS_REFUSED = -1000;
// RowProgress::row applies both waits: an image finished within the first second shows no progress
// at all, and a longer one is updated at most five times a second.
constexpr auto ROW_PROGRESS_AFTER = std::chrono::seconds(1);
constexpr auto PROGRESS_INTERVAL = std::chrono::milliseconds(200);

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

// Ends the process, so the code after a call may rely on the tested condition being met and needs
// no return of its own. Its callers are the steps of reading the arguments, which run before the
// filter is loaded or a thread is started.
[[noreturn]] void usageError(const std::string& message) {
  std::fprintf(stderr, "xpmtool: %s\n%sTry 'xpmtool --help' for more.\n", message.c_str(), USAGE);
  std::exit(EXIT_USAGE);
}

// The filter's result codes in words, by the call that gave them.
enum class Stage { Info, Load, Save };

// Callers come here with a result other than FLT_OK. The stage is needed because one code has
// several meanings: FLT_ERR_FORMAT from Info says the file is no XPM, while from Save it says that
// a row was not taken. A code without a case of its own is given by its number, so that it is not
// lost to the user.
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
    case 0:
      if (stage == Stage::Load) return "the image has no rows";
      break;
    default:
      break;
  }
  return "the filter failed with result " + std::to_string(result);
}

// Everything the user chose.
struct Settings {
  // Empty means the default library. parse refuses an empty value for --filter, so the two cases
  // cannot be confused.
  std::string filterPath;
  std::string command;
  std::vector<std::string> operands;
  // 0 means that --depth was not given; the conversion then keeps an XPM's own depth or asks
  // defaultDepthOfPng.
  int32_t depth = 0;
  std::optional<std::string> outputDirectory;
  // Unknown means that --to was not given. A single conversion then goes by the ending of OUT, and
  // a batch by the format of each input.
  Format to = Format::Unknown;
  bool opaque = false;
  bool quiet = false;
  bool noClobber = false;
  bool json = false;
  // 0 means that -j was not given. parse refuses 0 as a value, so checkCommand can treat any other
  // number as proof that the option was used.
  unsigned jobs = 0;
};

// The messages of one file, kept until the file's turn to print (a batch prints in input order).
struct Report {
  std::vector<std::string> lines;  // for standard error
  void add(const std::string& file, const std::string& text) {
    lines.push_back("xpmtool: " + file + ": " + text);
  }
};

// The terminal's progress line, cleared by every message.
class Terminal {
 public:
  // The one instance of the process. Messages and progress must share it, because print can wipe a
  // progress line only if it knows that one is on the screen.
  static Terminal& get() {
    static Terminal terminal;
    return terminal;
  }
  bool isTerminal() const { return terminal_; }
  // Standard output is flushed first, so that results printed earlier appear before these messages
  // when both streams go to one place. A report without lines prints nothing but still wipes the
  // progress line; a batch then draws a fresh one.
  void print(const Report& report) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::fflush(stdout);
    clear();
    for (const std::string& line : report.lines)
      std::fprintf(stderr, "%s\n", line.c_str());
  }
  // Does nothing when standard error is no terminal, which keeps control sequences out of
  // redirected logs. The carriage return and the erase sequence clear the whole line first, so a
  // shorter text leaves no tail of a longer one behind.
  void progress(const std::string& text) {
    if (!terminal_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    std::fprintf(stderr, "\r\033[K%s", text.c_str());
    std::fflush(stderr);
    shown_ = true;
  }
  void done() {
    std::lock_guard<std::mutex> lock(mutex_);
    clear();
  }

 private:
  Terminal() : terminal_(::isatty(STDERR_FILENO) != 0) {}
  // The caller must hold mutex_, as print and done do; taking it here again would lock the same
  // mutex twice. Without a line shown it writes nothing, so plain runs get no control sequences.
  void clear() {
    if (!shown_) return;
    std::fputs("\r\033[K", stderr);
    shown_ = false;
  }
  bool terminal_;
  bool shown_ = false;
  std::mutex mutex_;
};

// Row progress of one large image, shown once it has taken more than a second.
class RowProgress {
 public:
  RowProgress(std::string name, bool shown) : name_(std::move(name)), shown_(shown) {}
  // Called for every row, so it returns early in the common case. index counts from 0 and is shown
  // from 1: index 0 of a height of 40 reads "row 1 of 40".
  void row(int32_t index, int32_t height, const char* what) {
    if (!shown_) return;
    Clock::time_point now = Clock::now();
    if (now - start_ < ROW_PROGRESS_AFTER || now - last_ < PROGRESS_INTERVAL) return;
    last_ = now;
    Terminal::get().progress(name_ + ": " + what + " row " + std::to_string(index + 1) + " of " +
                             std::to_string(height));
  }

 private:
  std::string name_;
  bool shown_;
  Clock::time_point start_ = Clock::now();
  Clock::time_point last_{};
};

// Where the rows of a settled format go when the output is a PNG.
class PngOutput {
 public:
  explicit PngOutput(const OutputTarget& target) : target_(target) {}
  // file_ is still set here when the conversion gave up before finish closed it. Standard output
  // belongs to the process and stays open. The body runs before the members are destroyed, so the
  // stream is closed by the time pending_ goes.
  ~PngOutput() {
    if (file_ != nullptr && file_ != stdout) std::fclose(file_);
  }
  bool open(std::string* reason) {
    if (target_.toStdout) {
      file_ = stdout;
      return true;
    }
    pending_ = PendingOutput::create(target_, reason);
    if (!pending_) return false;
    file_ = std::fopen(pending_->path().c_str(), "wb");
    if (file_ == nullptr) *reason = systemReason(errno);
    return file_ != nullptr;
  }
  bool start(const ImageFormat& format, std::string* reason) {
    return writer_.start(file_, format, reason);
  }
  bool row(const uint8_t* row, std::string* reason) { return writer_.writeRow(row, reason); }
  // Ends the PNG first, as that may still write, then flushes and looks at the stream's error
  // flag, which also remembers an earlier failed write. For standard output the work ends there,
  // since no file is to be renamed.
  bool finish(std::string* reason) {
    if (!writer_.finish(reason)) return false;
    if (std::fflush(file_) != 0 || std::ferror(file_) != 0) {
      *reason = systemReason(errno);
      return false;
    }
    if (target_.toStdout) return true;
    // The member is cleared before the close, because the stream may not be used again even when
    // fclose fails; otherwise the destructor would close it a second time.
    std::FILE* file = file_;
    file_ = nullptr;
    // Closing can bring up a write error that was not seen before, so commit comes after it and
    // does not put an incomplete file in place.
    if (std::fclose(file) != 0) {
      *reason = systemReason(errno);
      return false;
    }
    return pending_->commit(reason);
  }

 private:
  const OutputTarget& target_;
  std::unique_ptr<PendingOutput> pending_;
  std::FILE* file_ = nullptr;
  PngWriter writer_;
};

// The XPM output: the filter's save pulls its rows, each from the caller's nextRow.
class XpmOutput {
 public:
  XpmOutput(const host::Filter& filter, const OutputTarget& target, RowProgress& progress)
      : filter_(filter), target_(target), progress_(progress) {}

  // Saves format's rows, each filled by nextRow, then marks the transparent entries None.
  bool save(const ImageFormat& format,
            const std::function<bool(uint8_t* row, std::string* reason)>& nextRow,
            std::string* reason) {
    // The image handed to the filter has its size, depth and palette but no pixels; those come
    // through rowSource while the save runs. setColor takes no alpha, so transparency travels
    // apart in the vector below and is written into the finished XPM text afterwards.
    host::Image image;
    image.width = format.width;
    image.height = format.height;
    image.bitsPerPixel = format.depth;
    // Must match the order in which nextRow gives its rows, which is from the top of the picture
    // down.
    image.rowOrder = FLT_ROW_ORDER_TOP_DOWN;
    std::vector<bool> transparent;
    if (format.depth == DEPTH_PALETTE) {
      image.colorCount = static_cast<int32_t>(format.palette.size());
      for (size_t i = 0; i < format.palette.size(); ++i) {
        const Rgba& entry = format.palette[i];
        image.setColor(static_cast<int32_t>(i), entry.red, entry.green, entry.blue);
        // One flag for each palette entry, at the same index, so that markNoneEntries can find the
        // entries by position. For a direct image the vector stays empty.
        transparent.push_back(entry.alpha == TRANSPARENT);
      }
    }
    bool anyTransparent = format.hasTransparentEntry();
    std::string rowReason;
    host::SaveOptions options;
    // The index serves the progress line alone. nextRow gives whatever row comes next, so this
    // works as long as the filter asks for each row once, from the top. The cause of a refused row
    // is kept in rowReason, since the filter's result cannot carry text.
    options.rowSource = [&](int32_t index, uint8_t* row) {
      progress_.row(index, format.height, "writing");
      return nextRow(row, &rowReason);
    };

    std::unique_ptr<PendingOutput> pending;
    std::u16string name;
    // An empty reason is used further down as the sign that no better cause was found, so text
    // left over from the caller must go.
    reason->clear();
    if (target_.toStdout) {
      // The array name comes from the part before the first '.'.
      static std::atomic<unsigned> counter{0};
      // The process id and the counter make the name distinct for each save. The counter is static
      // and atomic, so saves running in several threads do not get the same number.
      name = host::toFileName("image.xpmtool-output-" + std::to_string(::getpid()) + "-" +
                              std::to_string(++counter));
      standinPutMemoryFile(name.c_str(), nullptr, 0);
    } else {
      pending = PendingOutput::create(target_, reason);
      if (!pending) return false;
      name = host::toFileName(pending->path());
    }
    // Lets go of the memory file on each way out of save, including the early returns. It is
    // declared after name and therefore destroyed before it, so the pointer still holds when the
    // destructor runs.
    struct MemoryFileRelease {
      const std::u16string* name;
      bool active;
      ~MemoryFileRelease() {
        if (active) standinPutMemoryFile(name->c_str(), nullptr, 0);
      }
    } release{&name, target_.toStdout};

    host::SaveResult saved = filter_.save(image, name, options);
    if (saved.result != FLT_OK) {
      // The most exact cause wins: first what nextRow said, then what the pending output knows of
      // a file that could not be opened, and last the general words for the result code.
      if (!rowReason.empty()) {
        *reason = rowReason;
      } else if (saved.result == FLT_ERR_OPEN && pending) {
        *reason = pending->writeFailure();
      }
      if (reason->empty()) *reason = describeResult(saved.result, Stage::Save);
      return false;
    }
    if (target_.toStdout) return writeToStdout(name, transparent, anyTransparent, reason);
    // The entries are marked while the file still has its temporary name, so the output appears
    // under its final name with its None entries already in it.
    if (anyTransparent && !markNoneEntries(pending->path(), transparent, reason)) return false;
    return pending->commit(reason);
  }

 private:
  // Works on a copy of the memory file, because markNoneEntries edits the bytes it is given.
  // Nothing reaches standard output until that edit has succeeded, so a failure there leaves the
  // stream without half an image.
  bool writeToStdout(const std::u16string& name, const std::vector<bool>& transparent,
                     bool anyTransparent, std::string* reason) {
    const uint8_t* data = nullptr;
    size_t size = 0;
    standinGetMemoryFile(name.c_str(), &data, &size);
    std::vector<uint8_t> bytes(data, data + size);
    if (anyTransparent && !markNoneEntries(&bytes, transparent, reason)) return false;
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() ||
        std::fflush(stdout) != 0) {
      *reason = systemReason(errno);
      return false;
    }
    return true;
  }

  const host::Filter& filter_;
  const OutputTarget& target_;
  RowProgress& progress_;
};

// What fltInfo tells of an XPM input.
struct XpmFacts {
  int32_t width = 0;
  int32_t height = 0;
  int32_t bitsPerPixel = 0;
  uint64_t imageSize = 0;
};

// Loads an XPM input through the filter. At the first row, when the palette is attached, start
// gets the image's format (transparent entries from the scan's None entries unless opaque); then
// each row goes to onRow as it arrives. The picture is never held here.
class XpmLoader {
 public:
  XpmLoader(const host::Filter& filter, const Settings& settings)
      : filter_(filter), settings_(settings) {}

  // Fills facts without loading pixels. When the filter does not recognise the file, probeFailure
  // reads it again to name the cause, because FLT_ERR_FORMAT alone does not say which part is at
  // fault.
  bool facts(Input& input, XpmFacts* facts, std::string* reason) const {
    auto info = std::make_unique<FltImageInfo>();
    int32_t result = filter_.info(input.kernelName(), info.get());
    if (result != FLT_OK) {
      *reason = result == FLT_ERR_OPEN     ? "cannot open the file"
                : result == FLT_ERR_FORMAT ? probeFailure(input.kernelName())
                                           : describeResult(result, Stage::Info);
      return false;
    }
    *facts = XpmFacts{info->width, info->height, info->bitsPerPixel, info->imageSize};
    // Past this point there is at least one row. Callers depend on that: start runs at row 0, so a
    // load that succeeds has called it, and what start sets up, such as infoOf's counter, exists
    // afterwards.
    if (facts->width <= 0 || facts->height <= 0) {
      *reason = "the image has no pixels (" + std::to_string(facts->width) + " x " +
                std::to_string(facts->height) + ")";
      return false;
    }
    return true;
  }

  // Row 0 triggers the palette and start, and then every row, the first included, goes to onRow. A
  // callback that returns false stops the load and should set the reason it is given, which
  // becomes the reason of the load. scan may be null when transparency does not matter.
  bool load(Input& input, const XpmFacts& facts, const XpmScan* scan,
            const std::function<bool(const ImageFormat&, std::string*)>& start,
            const std::function<bool(const uint8_t*, int32_t, std::string*)>& onRow,
            std::string* reason) const {
    ImageFormat format;
    format.width = facts.width;
    format.height = facts.height;
    format.depth = facts.bitsPerPixel;
    // The index the next row must have, and after the load the number of rows accepted.
    int32_t expected = 0;
    std::string sinkReason;
    host::LoadOptions options;
    // The sink uses each row as it comes, so a copy of the picture would cost memory for nothing.
    options.copyRows = false;
    options.width = facts.width;
    options.height = facts.height;
    options.bitsPerPixel = facts.bitsPerPixel;
    options.rowSink = [&](const FltBitmap& bitmap, int32_t index, const uint8_t* row) {
      // The filter sized its row from the values string it read; the file still being the one
      // fltInfo saw means that is the row fltInfo announced.
      if (index == 0 && !input.unchanged()) {
        sinkReason = "the file changed while it was read";
        return ROWS_REFUSED;
      }
      // The outputs are written strictly from top to bottom and cannot go back, so a row that
      // comes twice, is left out or comes early ends the load. With expected at 3, index 4 is
      // reported as row 5, counted from 1.
      if (index != expected) {
        sinkReason = "the filter delivered row " + std::to_string(index + 1) + " out of order";
        return ROWS_REFUSED;
      }
      if (index == 0) {
        if (format.depth == DEPTH_PALETTE) readPalette(bitmap, scan, &format);
        if (!start(format, &sinkReason)) return ROWS_REFUSED;
      }
      ++expected;
      return onRow(row, index, &sinkReason) ? FLT_CALLBACK_GO_ON : ROWS_REFUSED;
    };
    // The filter reads the file by name as it goes, so that no copy of it is held; the file's
    // identity is checked instead.
    host::LoadResult loaded = filter_.loadRows(input.kernelName(), options,
                                               host::rowBytesOf(facts.width, facts.bitsPerPixel));
    // This result comes from the sink above, which has already put the cause into sinkReason. It
    // is tested before the general failure, as the scan of loadFailure would find nothing wrong
    // with such a file.
    if (loaded.result == ROWS_REFUSED) {
      *reason = sinkReason;
      return false;
    }
    if (loaded.result != FLT_OK) {
      // A fault of a file that changed meanwhile may be one of neither version.
      *reason = input.unchanged() ? loadFailure(loaded.result, input)
                                  : "the file changed while it was read";
      return false;
    }
    // A success still needs both tests: the row count shows that the whole height announced by
    // facts arrived, and the identity shows that the later rows came from the same file as the
    // first.
    if (expected != facts.height || !input.unchanged()) {
      *reason = "the file changed while it was read";
      return false;
    }
    return true;
  }

 private:
  // The palette the filter attached, with the entries that say None transparent.
  void readPalette(const FltBitmap& bitmap, const XpmScan* scan, ImageFormat* format) const {
    // The count comes from the bitmap and bounds the reads below, so it is held between 0 and the
    // size of a full palette. A missing palette gives an empty one rather than a read through
    // null.
    int32_t count = std::clamp(bitmap.colorCount, 0, FLT_PALETTE_ENTRIES);
    const auto* entries = static_cast<const uint8_t*>(bitmap.palette);
    format->palette.clear();
    for (int32_t i = 0; i < count && entries != nullptr; ++i) {
      const uint8_t* entry = entries + size_t(i) * FLT_PALETTE_ENTRY_BYTES;
      // The filter's entries hold blue, green and red in that order, while Rgba starts with red:
      // the bytes 0, 128, 255 become red 255, green 128, blue 0. The fourth value is opaque until
      // the scan says otherwise.
      Rgba color{entry[2], entry[1], entry[0], OPAQUE};
      // Palette index and position in the colour section are the same number, so scan->none can be
      // asked by i. An entry beyond the end of the scan stays opaque, as does every entry with
      // --opaque or without a scan.
      if (!settings_.opaque && scan != nullptr && size_t(i) < scan->none.size() &&
          scan->none[size_t(i)]) {
        color.alpha = TRANSPARENT;
      }
      format->palette.push_back(color);
    }
  }

  // A refused load's cause in words: for the faults that stand for several causes, the file is
  // walked once more with the module's reader to find which one it is.
  std::string loadFailure(int32_t result, const Input& input) const {
    if (result == FLT_ERR_OPEN) return "cannot open the file";
    if (result == FLT_ERR_READ || result == FLT_ERR_DEPTH || result == FLT_ERR_PARAM) {
      XpmScan scan = scanXpm(input.kernelName(), true);
      if (!scan.fault.empty()) return scan.fault;
    }
    return describeResult(result, Stage::Load);
  }

  const host::Filter& filter_;
  const Settings& settings_;
};

// The colour notes of a scan that change what the user sees: None counts only when it stays
// opaque.
size_t changedEntries(const XpmScan& scan, bool opaque) {
  size_t changed = 0;
  for (const ColorEntryReport& entry : scan.entries) {
    bool counts = std::any_of(entry.notes.begin(), entry.notes.end(), [&](ColorNote note) {
      return note != ColorNote::NoneColor || opaque;
    });
    if (counts) ++changed;
  }
  return changed;
}

// The notes of an entry in words, one line each; a name cut to its first word says what that
// word gives in the same line.
std::vector<std::string> notesInWords(const ColorEntryReport& entry, bool opaque) {
  std::string value = "'" + printable(entry.value) + "'";
  auto has = [&](ColorNote note) {
    return std::find(entry.notes.begin(), entry.notes.end(), note) != entry.notes.end();
  };
  std::vector<std::string> lines;
  for (ColorNote note : entry.notes) {
    switch (note) {
      case ColorNote::NoneColor:
        lines.push_back(opaque ? "None stays the opaque colour 178, 192, 220 (--opaque)"
                               : "None becomes transparent (other hosts of the filter see the "
                                 "opaque colour 178, 192, 220)");
        break;
      case ColorNote::UnknownName:
        // With SeveralWords present, that case adds the missing name to its own line, so a second
        // line here would say the same thing twice.
        if (!has(ColorNote::SeveralWords)) {
          lines.push_back(value + " is not in the filter's colour table: red");
        }
        break;
      case ColorNote::SeveralWords:
        lines.push_back("'" + printable(entry.shown) + "' is cut to its first word " + value +
                        (has(ColorNote::UnknownName)
                             ? ", which is not in the filter's colour table: red"
                             : ", and takes its colour"));
        break;
      case ColorNote::LowerCaseNone:
        lines.push_back(value + " is not None to the filter, which tells letter case apart: red");
        break;
      case ColorNote::BadHex:
        lines.push_back(value + " is no hexadecimal colour the filter reads: grey (128, 128, 128)");
        break;
    }
  }
  return lines;
}

// Converts one input into one output.
class Conversion {
 public:
  Conversion(const host::Filter& filter, const Settings& settings, Report& report, bool rowProgress)
      : filter_(filter), settings_(settings), report_(report), rowProgress_(rowProgress) {}

  // Opens the input before it looks at the output, so an unreadable input is reported even when
  // --no-clobber would leave the output alone. An output left as it is counts as success and
  // returns true without a message.
  bool run(const std::string& in, const std::string& out, Format to) {
    Input input;
    std::string reason;
    if (!input.open(in, &reason)) return fail(in, reason);
    OutputTarget target;
    if (!resolveOutput(out, &target, &reason)) return fail(out, reason);
    if (settings_.noClobber && target.exists) return true;
    if (input.format() == Format::Png && to == Format::Png) {
      return fail(in, "PNG to PNG is no conversion of xpmtool's");
    }
    RowProgress progress(in, rowProgress_);
    bool done = input.format() == Format::Png ? fromPng(input, target, progress)
                                              : fromXpm(input, target, to, progress);
    return done;
  }

 private:
  bool fail(const std::string& file, const std::string& reason) {
    report_.add(file, reason);
    return false;
  }

  void warnAboutAlpha(const std::string& in, int32_t depth) {
    report_.add(in, "warning: the " + std::to_string(depth) +
                        "-bit output drops the transparency of some pixels");
  }

  // Settles three things before a pixel is loaded: the facts, the scan of the colour section and
  // the way the rows will travel. The facts come first because they decide whether there is a
  // palette to scan.
  bool fromXpm(Input& input, const OutputTarget& target, Format to, RowProgress& progress) {
    const std::string& in = input.path();
    XpmLoader loader(filter_, settings_);
    XpmFacts facts;
    std::string reason;
    if (!loader.facts(input, &facts, &reason)) return fail(in, reason);
    XpmScan scan;
    // The scan's None entries matter to palette images alone. For a direct image the scan stays
    // empty, which load accepts because it does not read a palette there.
    if (facts.bitsPerPixel == DEPTH_PALETTE) {
      scan = scanXpm(input.kernelName(), false);
      // None is the user's choice here (transparent, or opaque with --opaque).
      size_t changed = changedEntries(scan, false);
      if (changed > 0 && !settings_.quiet) {
        report_.add(in, "warning: the filter changes the colour of " + std::to_string(changed) +
                            " colour entr" + (changed == 1 ? "y" : "ies") +
                            " (xpmtool check tells which)");
      }
    }
    int32_t depth = settings_.depth != 0 ? settings_.depth : facts.bitsPerPixel;
    // Rows can go straight through when the PNG's format is known at the first row. A 24-bit image
    // to a 24-bit PNG streams, and so does an 8-bit one to 8 or 24 bits; a 24-bit image with
    // --depth 8 does not, since its palette depends on every pixel.
    bool streams = to == Format::Png && !(depth == DEPTH_PALETTE && facts.bitsPerPixel != depth);
    return streams ? xpmToPngStreaming(input, facts, scan, target, depth, progress)
                   : xpmBuffered(input, facts, scan, target, to, depth, progress);
  }

  // Each row the filter delivers is converted and written at once.
  bool xpmToPngStreaming(Input& input, const XpmFacts& facts, const XpmScan& scan,
                         const OutputTarget& target, int32_t depth, RowProgress& progress) {
    const std::string& in = input.path();
    PngOutput output(target);
    std::string reason;
    if (!output.open(&reason)) return fail(target.path, reason);
    ImageFormat source;
    ImageFormat result;
    std::unique_ptr<ColorCensus> census;
    std::unique_ptr<RowConverter> converter;
    std::vector<uint8_t> row;
    // Tells whose fault a stopped load is. Both kinds of failure come back as a false from load,
    // and this flag decides whether the message names the target or the input.
    bool writeFailed = false;
    auto start = [&](const ImageFormat& format, std::string* why) {
      source = format;
      // No row has been counted when outputFormat asks this census, so the format is settled from
      // the source's format alone. That is enough here, because palettes made from direct images
      // take the buffered way.
      census = std::make_unique<ColorCensus>(source);
      bool dropped = false;
      if (!outputFormat(source, *census, depth, &result, &dropped, why)) return false;
      converter = std::make_unique<RowConverter>(source, result);
      row.resize(result.rowBytes());
      writeFailed = !output.start(result, why);
      return !writeFailed;
    };
    auto onRow = [&](const uint8_t* delivered, int32_t index, std::string* why) {
      progress.row(index, facts.height, "reading");
      census->addRow(delivered);
      converter->convert(delivered, row.data());
      writeFailed = !output.row(row.data(), why);
      return !writeFailed;
    };
    XpmLoader loader(filter_, settings_);
    if (!loader.load(input, facts, &scan, start, onRow, &reason)) {
      return fail(writeFailed ? target.path : in, reason);
    }
    if (!output.finish(&reason)) return fail(target.path, reason);
    // Whether transparency was lost is known only after the last row has been counted. The flag
    // that outputFormat set at row 0 could not say, so the question is put again to the full
    // census.
    if (dropsAlpha(*census, depth)) warnAboutAlpha(in, depth);
    return true;
  }

  // The whole picture first, where the output needs all of it before its first row: an XPM
  // output (the filter's save asks for rows itself) or a palette made from a direct image.
  bool xpmBuffered(Input& input, const XpmFacts& facts, const XpmScan& scan,
                   const OutputTarget& target, Format to, int32_t depth, RowProgress& progress) {
    const std::string& in = input.path();
    ImageFormat source;
    std::vector<std::vector<uint8_t>> rows;
    auto start = [&](const ImageFormat& format, std::string*) {
      source = format;
      return true;
    };
    auto onRow = [&](const uint8_t* delivered, int32_t index, std::string*) {
      progress.row(index, facts.height, "reading");
      // Copied, because the picture is needed after the load has ended and the row belongs to the
      // filter. The length comes from source, which start filled in before the first row reached
      // this point.
      rows.emplace_back(delivered, delivered + source.rowBytes());
      return true;
    };
    XpmLoader loader(filter_, settings_);
    std::string reason;
    if (!loader.load(input, facts, &scan, start, onRow, &reason)) return fail(in, reason);
    ColorCensus census(source);
    for (const auto& each : rows)
      census.addRow(each.data());
    ImageFormat result;
    bool dropped = false;
    if (!outputFormat(source, census, depth, &result, &dropped, &reason)) {
      // A separate count over all rows, made just for the message, so a conversion that succeeds
      // does not pay for it.
      ColorCounter counter(source);
      for (const auto& each : rows)
        counter.addRow(each.data());
      return fail(in, depthFailure(depth, counter.count()));
    }
    RowConverter converter(source, result);
    size_t next = 0;
    auto nextRow = [&](uint8_t* out, std::string* why) {
      // Rows go out in the order they were loaded, and next moves on after each successful
      // conversion. A request beyond the last row is refused instead of reading past the vector.
      if (next >= rows.size() || !converter.convert(rows[next].data(), out)) {
        *why = "the image changed while it was converted";
        return false;
      }
      rows[next++] = {};  // a row handed on is not needed again
      return true;
    };
    if (!write(target, to, result, nextRow, progress)) return false;
    if (dropped) warnAboutAlpha(in, depth);
    return true;
  }

  static std::string depthFailure(int32_t depth, size_t colors) {
    return "cannot make an image of " + std::to_string(depth) + " bits per pixel: the image has " +
           std::to_string(colors) + " colours; an 8-bit image holds at most 256";
  }

  // A PNG is decoded twice from its bytes: once to learn its colours, which settle the depth and
  // the palette, and once to hand its rows to the output as libpng decodes them.
  bool fromPng(Input& input, const OutputTarget& target, RowProgress& progress) {
    const std::string& in = input.path();
    std::vector<uint8_t> bytes;
    std::string reason;
    // Both readers work from these bytes, so they decode the same image even when the input is a
    // pipe, which gives its data once.
    if (!input.takeBytes(&bytes, &reason)) return fail(in, reason);
    PngReader first(bytes.data(), bytes.size());
    if (!first.open(&reason)) return fail(in, reason);
    ImageFormat source = first.format();
    ColorCensus census(source);
    // Serves both passes: the second reader decodes the same bytes, so its rows have the same
    // length. nextRow keeps using this buffer until write returns.
    std::vector<uint8_t> row(source.rowBytes());
    for (int32_t y = 0; y < source.height; ++y) {
      if (!first.readRow(row.data(), &reason)) return fail(in, reason);
      census.addRow(row.data());
    }
    int32_t depth = settings_.depth != 0 ? settings_.depth : defaultDepthOfPng(source, census);
    ImageFormat result;
    bool dropped = false;
    if (!outputFormat(source, census, depth, &result, &dropped, &reason)) {
      return fail(in, depthFailure(depth, countPngColors(bytes)));
    }
    PngReader second(bytes.data(), bytes.size());
    if (!second.open(&reason)) return fail(in, reason);
    // Built from the second reader's format, as that reader supplies the rows to convert.
    RowConverter converter(second.format(), result);
    auto nextRow = [&](uint8_t* out, std::string* why) {
      if (!second.readRow(row.data(), why)) return false;
      if (!converter.convert(row.data(), out)) {
        *why = "the file changed while it was read";
        return false;
      }
      return true;
    };
    if (!write(target, Format::Xpm, result, nextRow, progress)) return false;
    if (dropped) warnAboutAlpha(in, depth);
    return true;
  }

  // Decodes the image once more, which is acceptable because only the message of a failed
  // conversion needs the number. It must count afresh, since the first pass kept a census but no
  // rows. Bytes that do not open give 0.
  static size_t countPngColors(const std::vector<uint8_t>& bytes) {
    PngReader reader(bytes.data(), bytes.size());
    std::string reason;
    if (!reader.open(&reason)) return 0;
    ColorCounter counter(reader.format());
    std::vector<uint8_t> row(reader.format().rowBytes());
    for (int32_t y = 0; y < reader.format().height && reader.readRow(row.data(), &reason); ++y)
      counter.addRow(row.data());
    return counter.count();
  }

  // Pulls the rows from nextRow, whichever format is written. For an XPM the filter's save drives
  // the calls, and for a PNG the loop below does. Failures, including those of nextRow, are
  // reported under the target's name.
  bool write(const OutputTarget& target, Format to, const ImageFormat& format,
             const std::function<bool(uint8_t*, std::string*)>& nextRow, RowProgress& progress) {
    std::string reason;
    if (to == Format::Xpm) {
      XpmOutput output(filter_, target, progress);
      if (!output.save(format, nextRow, &reason)) return fail(target.path, reason);
      return true;
    }
    PngOutput output(target);
    if (!output.open(&reason) || !output.start(format, &reason)) return fail(target.path, reason);
    std::vector<uint8_t> row(format.rowBytes());
    for (int32_t y = 0; y < format.height; ++y) {
      progress.row(y, format.height, "writing");
      if (!nextRow(row.data(), &reason) || !output.row(row.data(), &reason)) {
        return fail(target.path, reason);
      }
    }
    if (!output.finish(&reason)) return fail(target.path, reason);
    return true;
  }

  const host::Filter& filter_;
  const Settings& settings_;
  Report& report_;
  bool rowProgress_;
};

// A JSON string: printable ASCII as it is, every other character as a \u escape of its UTF-16
// unit (a byte outside UTF-8 as the unit the kernel takes for it).
std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (char16_t unit : host::toFileName(text)) {
    if (unit >= 0x20 && unit < 0x7F && unit != '"' && unit != '\\') {
      out += static_cast<char>(unit);
    } else {
      // The backslash, the u, four digits and the closing zero take 7 of the 8 bytes; a 16-bit
      // unit has no more than four hexadecimal digits.
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", unsigned(unit));
      out += escaped;
    }
  }
  return out + "\"";
}

// Runs one command over its operands. The settings are taken to have passed parse, so the commands
// index and dereference them without checking again. The filter is loaded once and shared by every
// file, in a batch by all its threads.
class Tool {
 public:
  explicit Tool(Settings settings) : settings_(std::move(settings)) {}

  // The filter is opened even for version, which reports the path of the library actually loaded.
  // A command with no branch here can only be convert, as checkCommand lets no other name through.
  int run() {
    if (!openFilter()) return EXIT_FILE_FAILED;
    if (settings_.command == "version") return version();
    if (settings_.command == "info") return info();
    if (settings_.command == "check") return check();
    return convert();
  }

 private:
  // An empty path selects the default library. On failure the message is printed here and filter_
  // stays null, so run must stop before a command uses it.
  bool openFilter() {
    std::string error;
    std::string path = settings_.filterPath;
    // A bare file name means the file here, not one on the library search path.
    if (!path.empty() && path.find('/') == std::string::npos) path = "./" + path;
    filter_ = path.empty() ? host::Filter::openDefault(&error) : host::Filter::open(path, &error);
    if (!filter_) std::fprintf(stderr, "xpmtool: cannot load the filter: %s\n", error.c_str());
    return filter_ != nullptr;
  }

  // Asks the loader which file holds the filter's fltInfo, instead of repeating the path that was
  // requested. The name is then resolved to an absolute path without links; if that fails, the
  // loader's own name is printed.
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

  // A failed file does not stop the rest; it only settles the exit status. The report goes out
  // before the result line, and the line stays empty for a failed file unless --json asks for an
  // error object.
  int info() {
    bool allGood = true;
    for (const std::string& file : settings_.operands) {
      Report report;
      std::string line;
      if (!infoOf(file, &line, &report)) allGood = false;
      Terminal::get().print(report);
      if (!line.empty()) std::printf("%s\n", line.c_str());
    }
    return allGood ? EXIT_SUCCEEDED : EXIT_FILE_FAILED;
  }

  bool infoOf(const std::string& file, std::string* line, Report* report) {
    // Gives the reason on standard error in both modes, and with --json also on standard output,
    // so that a program reading the objects finds one for each file named.
    auto failed = [&](const std::string& reason) {
      report->add(file, reason);
      if (settings_.json) {
        *line = "{\"file\": " + jsonString(file) + ", \"error\": " + jsonString(reason) + "}";
      }
      return false;
    };
    Input input;
    std::string reason;
    if (!input.open(file, &reason)) return failed(reason);
    if (input.format() == Format::Png) return failed("a PNG file; info reports on XPM files");
    XpmLoader loader(*filter_, settings_);
    XpmFacts facts;
    if (!loader.facts(input, &facts, &reason)) return failed(reason);
    ImageFormat format;
    std::unique_ptr<ColorCounter> counter;
    auto start = [&](const ImageFormat& loaded, std::string*) {
      format = loaded;
      counter = std::make_unique<ColorCounter>(format);
      return true;
    };
    auto onRow = [&](const uint8_t* row, int32_t, std::string*) {
      counter->addRow(row);
      return true;
    };
    // No scan is passed, so the palette stays opaque and None is counted by the colour the filter
    // gives it.
    if (!loader.load(input, facts, nullptr, start, onRow, &reason)) return failed(reason);
    // This is the count over the pixels, while the palette size below is the number of entries in
    // the table. The two differ when entries go unused or share a colour.
    size_t colors = counter->count();
    if (settings_.json) {
      *line = "{\"file\": " + jsonString(file) + ", \"width\": " + std::to_string(facts.width) +
              ", \"height\": " + std::to_string(facts.height) +
              ", \"bitsPerPixel\": " + std::to_string(facts.bitsPerPixel) +
              ", \"imageSize\": " + std::to_string(facts.imageSize) +
              ", \"colors\": " + std::to_string(colors);
      if (format.depth == DEPTH_PALETTE) {
        *line += ", \"paletteSize\": " + std::to_string(format.palette.size());
      }
      *line += "}";
      return true;
    }
    std::string colorText = std::to_string(colors) + " colours";
    if (format.depth == DEPTH_PALETTE) {
      colorText += " (palette of " + std::to_string(format.palette.size()) + ")";
    }
    *line = file + ": " + std::to_string(facts.width) + " x " + std::to_string(facts.height) +
            ", " + std::to_string(facts.bitsPerPixel) + " bits per pixel, image size " +
            std::to_string(facts.imageSize) + " bytes, " + colorText;
    return true;
  }

  int check() {
    bool allClear = true;
    for (const std::string& file : settings_.operands) {
      Report report;
      std::vector<std::string> lines;
      if (!checkOf(file, &lines, &report)) allClear = false;
      Terminal::get().print(report);
      for (const std::string& line : lines)
        std::printf("%s\n", line.c_str());
    }
    return allClear ? EXIT_SUCCEEDED : EXIT_FILE_FAILED;
  }

  // The report of one file; false when something changes or the file cannot be read.
  bool checkOf(const std::string& file, std::vector<std::string>* lines, Report* report) {
    Input input;
    std::string reason;
    if (!input.open(file, &reason)) {
      report->add(file, reason);
      return false;
    }
    if (input.format() == Format::Png) {
      report->add(file, "a PNG file; check reads XPM files");
      return false;
    }
    XpmScan scan = scanXpm(input.kernelName(), true);
    // Without the header there are no numbers to report, so the fault is an error on standard
    // error. Faults found later are part of the result and go to the lines on standard output.
    if (!scan.headerRead) {
      report->add(file, scan.fault);
      return false;
    }
    // The lines include notes that do not count as changes. Without --opaque a None entry is
    // listed as becoming transparent, and the summary below can still say that no colour changes.
    for (const ColorEntryReport& entry : scan.entries) {
      for (const std::string& words : notesInWords(entry, settings_.opaque)) {
        lines->push_back(file + ":" + std::to_string(entry.line) + ": '" + printable(entry.code) +
                         "': " + words);
      }
    }
    size_t changed = changedEntries(scan, settings_.opaque);
    // Direct images have no palette colours to compare, so the answer depends on the fault alone
    // and the summary of entries is left out.
    if (scan.direct) {
      if (!scan.fault.empty()) {
        lines->push_back(file + ": " + scan.fault);
        return false;
      }
      lines->push_back(file + ": direct colour: its colour section gives byte values, no colours");
      return true;
    }
    std::string entries = std::to_string(scan.values.num_colors) + " colour entries";
    if (changed == 0) {
      lines->push_back(file + ": " + entries + ", no colour changes");
    } else {
      lines->push_back(file + ": " + std::to_string(changed) + " of " + entries +
                       " change their colour in this filter");
    }
    if (!scan.fault.empty()) lines->push_back(file + ": " + scan.fault);
    // A clean palette with a broken row must fail as well, so both conditions decide. The summary
    // and the fault are printed as separate lines.
    return changed == 0 && scan.fault.empty();
  }

  // checkCommand has made sure that there are exactly two operands here and that a format can be
  // found from --to or from the ending of OUT.
  int convert() {
    if (!settings_.outputDirectory) {
      const std::string& in = settings_.operands[0];
      const std::string& out = settings_.operands[1];
      Format to = settings_.to != Format::Unknown ? settings_.to : formatOfName(out);
      Report report;
      bool done =
          Conversion(*filter_, settings_, report, Terminal::get().isTerminal()).run(in, out, to);
      // The progress line goes before the messages are printed, so that none of its text stays on
      // the terminal when there are no messages.
      Terminal::get().done();
      Terminal::get().print(report);
      return done ? EXIT_SUCCEEDED : EXIT_FILE_FAILED;
    }
    return convertBatch();
  }

  // One file of a batch: its output, or why it is refused before it is converted.
  struct BatchItem {
    std::string in;
    std::string out;
    Format to = Format::Unknown;
    std::string refusal;
    Report report;
    // True also for an item that was skipped, as it is no failure; the final count takes the
    // skipped ones off again.
    bool converted = false;
    bool skipped = false;
  };

  // Each input is opened once here to learn its format and identity, and closed again, so that
  // a batch of any length holds no more files open than its jobs do.
  std::vector<BatchItem> planBatch(const std::string& directory) {
    std::vector<BatchItem> items(settings_.operands.size());
    // Holds one device and inode pair for each item at the same index, so that items[k] names the
    // input that matched. Refused items add the pair 0, 0 to keep the indexes in step.
    std::vector<std::pair<dev_t, ino_t>> identities;
    std::set<std::string> targets;
    for (size_t i = 0; i < items.size(); ++i) {
      BatchItem& item = items[i];
      item.in = settings_.operands[i];
      // A pipe gives its bytes once; it is converted alone, to a named output.
      struct stat status {};
      // Directories are let through here so that opening them gives the reason. A missing file
      // fails the stat and is likewise left to open.
      if (::stat(item.in.c_str(), &status) == 0 && !S_ISREG(status.st_mode) &&
          !S_ISDIR(status.st_mode)) {
        item.refusal = "not a regular file; a batch converts files (convert this one alone)";
        identities.emplace_back(0, 0);
        continue;
      }
      Input input;
      std::string reason;
      if (!input.open(item.in, &reason)) {
        item.refusal = reason;
        identities.emplace_back(0, 0);
        continue;
      }
      identities.emplace_back(input.status().st_dev, input.status().st_ino);
      item.to = settings_.to != Format::Unknown ? settings_.to
                : input.format() == Format::Xpm ? Format::Png
                                                : Format::Xpm;
      std::filesystem::path target =
          std::filesystem::path(directory) /
          std::filesystem::path(item.in).filename().replace_extension(endingOf(item.to));
      // The normal form makes different spellings of one path equal, such as out/./a.png and
      // out/a.png, which the set of targets would otherwise take for two files.
      item.out = target.lexically_normal().string();
      // The first input keeps the name and later ones are refused. With -o out, a/x.xpm and
      // b/x.xpm both lead to out/x.png, so only a/x.xpm is converted.
      if (!targets.insert(item.out).second) {
        item.refusal = "another input of this batch is also converted to " + item.out;
      }
    }
    // No output may replace one of the batch's inputs.
    for (BatchItem& item : items) {
      struct stat status {};
      // An output that does not exist yet cannot be an input. stat follows symbolic links, and
      // comparing device and inode instead of names also finds an output that links to an input or
      // has another path to it.
      if (!item.refusal.empty() || ::stat(item.out.c_str(), &status) != 0) continue;
      for (size_t k = 0; k < identities.size(); ++k) {
        if (identities[k] == std::make_pair(status.st_dev, status.st_ino)) {
          item.refusal = "its output " + item.out + " is an input of this batch (" + items[k].in +
                         "); it is not overwritten";
          break;
        }
      }
    }
    return items;
  }

  int convertBatch() {
    const std::string& directory = *settings_.outputDirectory;
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    // This test decides, not the result of the creation: a directory that was already there is
    // just as good, and a plain file of that name is caught here.
    if (!std::filesystem::is_directory(directory, error)) {
      Report report;
      report.add(directory, "cannot make the output directory");
      Terminal::get().print(report);
      return EXIT_FILE_FAILED;
    }
    std::vector<BatchItem> items = planBatch(directory);
    size_t total = items.size();
    unsigned jobs = settings_.jobs != 0 ? settings_.jobs : std::thread::hardware_concurrency();
    // Each job may have one output pending at a time, so there must be no more jobs than places
    // for pending outputs.
    jobs = std::min<unsigned>(jobs, PENDING_OUTPUTS_MAX);
    // hardware_concurrency may answer 0 when it cannot tell, which becomes one job. More threads
    // than files would have nothing to do: 3 files on 8 cores get 3 threads.
    jobs = std::clamp<unsigned>(jobs, 1, static_cast<unsigned>(std::max<size_t>(total, 1)));

    std::mutex mutex;
    std::condition_variable finished;
    // A vector of bool packs its flags into shared words, so two threads setting different flags
    // would still touch the same memory. Every access after the threads start is therefore made
    // under the mutex.
    std::vector<bool> ready(total, false);
    std::atomic<size_t> next{0};
    auto work = [&]() {
      // The atomic counter hands each index to one thread, so an item belongs to its worker alone
      // until its flag in ready is set. The loop ends when the indexes run out.
      for (size_t i = next++; i < total; i = next++) {
        BatchItem& item = items[i];
        if (!item.refusal.empty()) {
          item.report.add(item.in, item.refusal);
        } else {
          struct stat status {};
          // Tested here although run tests it too, because run returns true in both cases and the
          // summary has to tell skipped files from converted ones.
          item.skipped = settings_.noClobber && ::stat(item.out.c_str(), &status) == 0;
          item.converted =
              item.skipped ||
              Conversion(*filter_, settings_, item.report, false).run(item.in, item.out, item.to);
        }
        // Setting the flag under the mutex also makes the item's report and results visible to the
        // main thread, which reads them after seeing the flag. One notification is enough, as the
        // main thread is the only one waiting.
        std::lock_guard<std::mutex> lock(mutex);
        ready[i] = true;
        finished.notify_one();
      }
    };
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < jobs; ++t)
      threads.emplace_back(work);

    // Messages in input order, as each file's turn comes.
    Clock::time_point started = Clock::now();
    size_t converted = 0;
    size_t skipped = 0;
    for (size_t i = 0; i < total; ++i) {
      {
        std::unique_lock<std::mutex> lock(mutex);
        // The condition is tested before sleeping and after every wake, so a file that was
        // finished early is not missed, and a wake for a later file does not let this one through.
        finished.wait(lock, [&] { return ready[i]; });
      }
      Terminal::get().print(items[i].report);
      if (items[i].converted) ++converted;
      if (items[i].skipped) ++skipped;
      showBatchProgress(i + 1, total, started);
    }
    // The threads have to be joined before the vector goes out of scope, because destroying a
    // thread that is still joinable ends the program.
    for (std::thread& thread : threads)
      thread.join();
    Terminal::get().done();
    // With 5 files, of which 1 was skipped and 1 failed, converted is 4 and skipped is 1, so this
    // prints "converted 3 of 5 files", then 1 skipped and 1 failed.
    std::printf("converted %zu of %zu files into %s", converted - skipped, total,
                directory.c_str());
    if (skipped != 0) std::printf(", %zu skipped as they exist", skipped);
    if (converted != total) std::printf(", %zu failed", total - converted);
    std::printf("\n");
    return converted == total ? EXIT_SUCCEEDED : EXIT_FILE_FAILED;
  }

  // Assumes that the remaining files take as long on average as those done: 2 of 10 files after 4
  // seconds give 4 / 2 * 8, so 16 s left. done is at least 1 at every call, so the division holds;
  // after the last file there is nothing left to show.
  static void showBatchProgress(size_t done, size_t total, Clock::time_point started) {
    if (!Terminal::get().isTerminal() || done == total) return;
    double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    double left = elapsed / double(done) * double(total - done);
    Terminal::get().progress("[" + std::to_string(done) + "/" + std::to_string(total) + "] " +
                             std::to_string(static_cast<long long>(left + 0.5)) + " s left");
  }

  Settings settings_;
  std::unique_ptr<host::Filter> filter_;
};

// Takes the value of an option given as "--name VALUE", "--name=VALUE" or "-xVALUE".
std::string optionValue(const std::vector<std::string>& args, size_t* i, std::string_view name) {
  const std::string& arg = args[*i];
  if (arg.size() > name.size() && arg.compare(0, name.size(), name) == 0) {
    // One equals sign after the name is dropped: --depth=8 and -j4 give "8" and "4". "--to=" gives
    // an empty value, which the caller has to refuse.
    size_t skip = arg[name.size()] == '=' ? name.size() + 1 : name.size();
    return arg.substr(skip);
  }
  if (*i + 1 >= args.size()) usageError("option " + std::string(name) + " needs a value");
  return args[++*i];
}

// The character after the name settles it. -oDIR is taken for -o, while --topng is not taken for
// --to, since a long name must be followed by an equals sign. Reading that character is within
// bounds, because equal and shorter arguments have returned before.
bool startsWithOption(const std::string& arg, std::string_view name) {
  if (arg == name) return true;
  if (arg.compare(0, name.size(), name) != 0) return false;
  // Long options take "=VALUE"; the short ones also take their value joined.
  return arg[name.size()] == '=' || (name.size() == 2 && name[0] == '-' && name[1] != '-');
}

// Returns only when the settings fit the command; otherwise usageError ends the process. Tool
// relies on what is settled here, such as the two operands of a single conversion.
void checkCommand(const Settings& settings, bool depthGiven, bool toGiven) {
  const std::string& command = settings.command;
  // Gathers the options that mean something to convert alone, so that info and check refuse them
  // instead of silently ignoring them.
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
    // A batch needs no test of the output format, since each input's own format supplies one when
    // --to is absent.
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

// Reads the arguments from left to right, and a repeated option keeps its last value. The first
// argument that is no option becomes the command and the later ones its operands, so options may
// stand before, between or after them.
Settings parse(const std::vector<std::string>& args) {
  Settings settings;
  bool help = false;
  bool version = false;
  bool depthGiven = false;
  bool toGiven = false;
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone dash means standard input or output and counts as an operand. After "--" everything
    // is an operand, which allows file names that begin with a dash.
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
      // end must stand at the end of the text, so "4x" is refused. A number too large for long
      // comes back from strtol as the largest long and fails the upper limit.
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
  // Tested after the loop, so an unknown option is an error even beside --help. Help and version
  // come before the checks of the command, because both work without one.
  if (help) {
    std::printf("%s\n%s", USAGE, HELP);
    std::exit(EXIT_SUCCEEDED);
  }
  if (version) {
    // Chosen through the option alone: typed as a command, the word "version" is refused by
    // checkCommand as unknown.
    settings.command = "version";
    return settings;
  }
  if (settings.command.empty()) usageError("no command given");
  checkCommand(settings, depthGiven, toGiven);
  return settings;
}

// Removes the temporary files of outputs in progress, which would otherwise stay beside their
// targets, since destructors do not run when a signal ends the process.
void onTerminatingSignal(int signalNumber) {
  removePendingOutputs();
  // The default action is put back and the signal raised again, so the process ends by that signal
  // and its parent sees the true cause instead of an ordinary exit status.
  std::signal(signalNumber, SIG_DFL);
  std::raise(signalNumber);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  Settings settings = parse(args);
  // Set before the tool runs, because from then on there may be temporary files to remove. Reading
  // the arguments makes none, so parse can come first.
  for (int signalNumber : {SIGINT, SIGTERM, SIGHUP})
    std::signal(signalNumber, onTerminatingSignal);
  return Tool(std::move(settings)).run();
}
