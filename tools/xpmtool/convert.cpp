// convert: one input into one output, or a batch into a directory, several files at once.
#include <sys/resource.h>
#include <sys/stat.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "front/check.h"
#include "front/color_entries.h"
#include "front/convert.h"
#include "front/gzip.h"
#include "front/picture.h"
#include "front/png_io.h"
#include "front/quantize.h"
#include "host/colors.h"
#include "host/xpm_file.h"
#include "tools/xpmtool/batch_plan.h"
#include "tools/xpmtool/commands.h"
#include "tools/xpmtool/files.h"
#include "tools/xpmtool/outputs.h"
#include "tools/xpmtool/progress.h"
#include "tools/xpmtool/standard_output.h"

namespace xpmtool {

// The front-end library is this program's vocabulary.
using namespace front;
namespace {

// Converts one input into one output.
class Conversion {
 public:
  // Serves one run: skipped_ is not reset for a second. The filter, settings and report are held
  // by reference and must outlive the object. The report is written without a lock, so two threads
  // must not share one.
  Conversion(const host::Filter& filter, const Settings& settings, Report& report, bool rowProgress)
      : filter_(filter), settings_(settings), report_(report), rowProgress_(rowProgress) {}

  // Converts the file in to out; to Unknown means the other format than the input's.
  bool run(const std::string& in, const std::string& out, Format to) {
    return finished(in, out, [&] { return convertFile(in, out, to); });
  }

  // Converts an input of a batch, read already, to out, which the batch has not skipped;
  // seenMissing: the batch saw that out names nothing.
  bool run(Input& input, const std::string& out, Format to, bool seenMissing) {
    return finished(input.path(), out, [&] { return convertInput(input, out, to, seenMissing); });
  }

 private:
  // Runs a conversion and notes how it went (-v). Every failure, running out of memory included,
  // is this file's alone: its temporary goes as the conversion unwinds.
  template <typename Convert>
  bool finished(const std::string& in, const std::string& out, const Convert& convert) {
    bool done = false;
    try {
      done = convert();
    } catch (const std::bad_alloc&) {
      done = fail(in, host::OUT_OF_MEMORY);
    }
    if (done && settings_.verbose && skipped_) {
      report_.note(in, out + " exists and is left as it is (-n)");
    } else if (done && settings_.verbose) {
      double milliseconds =
          std::chrono::duration<double, std::milli>(Clock::now() - started_).count();
      char took[32];
      std::snprintf(took, sizeof took, "%.1f ms", milliseconds);
      report_.note(in, "converted to " + out + " in " + took);
    }
    return done;
  }

  bool convertFile(const std::string& in, const std::string& out, Format to) {
    Input input;
    std::string reason;
    if (!input.open(in, settings_.limits(), &reason)) return fail(in, reason);
    struct stat existing {};
    if (settings_.noClobber && out != STDIO_NAME && ::stat(out.c_str(), &existing) == 0) {
      skipped_ = true;
      return true;
    }
    return convertInput(input, out, to);
  }

  bool convertInput(Input& input, const std::string& out, Format to, bool seenMissing = false) {
    const std::string& in = input.path();
    if (to == Format::Unknown) to = input.format() == Format::Xpm ? Format::Png : Format::Xpm;
    if (input.format() == Format::Png && to == Format::Png) {
      return fail(in, "PNG to PNG is no conversion of xpmtool's");
    }
    // Opened before the work, so that an output that cannot be written fails at once.
    std::string reason;
    Output target{out, openOutput(out, &reason, seenMissing)};
    if (!target.file) return fail(out, reason);
    RowProgress progress(in, rowProgress_);
    return input.format() == Format::Png ? fromPng(input, target, to, progress)
                                         : fromXpm(input, target, to, progress);
  }

  bool fail(const std::string& file, const std::string& reason) {
    report_.add(file, reason);
    return false;
  }

  // A warning, with the option that avoids it where one does.
  void warn(const std::string& in, const Warning& warning) {
    report_.add(in, "warning: " + warning.text + (warning.hint.empty() ? "" : "; " + warning.hint));
  }

  void warn(const std::string& in, const std::vector<Warning>& warnings) {
    for (const Warning& warning : warnings)
      warn(in, warning);
  }

  bool fromXpm(Input& input, Output& target, Format to, RowProgress& progress) {
    const std::string& in = input.path();
    const host::XpmReader reader(
        filter_, input.version(),
        host::ReadOptions{settings_.limits(), settings_.opaque, NEITHER_FORMAT});
    host::FileFacts facts;
    host::FileFailure failure;
    if (!reader.facts(&facts, &failure)) return fail(in, failure.words);
    if (facts.bitsPerPixel == DEPTH_PALETTE) {
      // None is the user's choice here (transparent, or opaque with --opaque).
      size_t changed = checkColors(input.kernelName(), false).changed;
      if (changed > 0 && !settings_.quiet) warn(in, x11ColorsWarning(changed));
    }
    int32_t depth = settings_.colors != 0  ? DEPTH_PALETTE
                    : settings_.depth != 0 ? settings_.depth
                                           : facts.bitsPerPixel;
    bool streams = to == Format::Png && settings_.colors == 0 &&
                   !(depth == DEPTH_PALETTE && facts.bitsPerPixel != depth);
    return streams ? xpmToPngStreaming(input, reader, facts, target, depth, progress)
                   : xpmBuffered(input, reader, facts, target, to, depth, progress);
  }

  // Each row the filter delivers is converted and written at once.
  bool xpmToPngStreaming(Input& input, const host::XpmReader& reader, const host::FileFacts& facts,
                         Output& target, int32_t depth, RowProgress& progress) {
    const std::string& in = input.path();
    XpmToPng output(*target.file, depth);
    auto start = [&](const std::vector<Rgba>& palette, std::string* why) {
      return output.start(facts, palette, why);
    };
    auto onRow = [&](const uint8_t* delivered, int32_t index, std::string* why) {
      progress.row(index, facts.height, "reading");
      return output.row(delivered, why);
    };
    host::FileFailure failure;
    if (!reader.rows(facts, start, onRow, &failure)) {
      return fail(output.outputFailed() ? target.path : in, failure.words);
    }
    std::string reason;
    if (!output.finish(&reason) || !commit(target, &reason)) return fail(target.path, reason);
    warn(in, output.warnings());
    return true;
  }

  // The whole picture first, where the output needs all of it before its first row: an XPM
  // output (the filter's save asks for rows itself) or a palette made from a direct image.
  bool xpmBuffered(Input& input, const host::XpmReader& reader, const host::FileFacts& facts,
                   Output& target, Format to, int32_t depth, RowProgress& progress) {
    const std::string& in = input.path();
    ImageFormat source;
    // The picture as one block of rows, as large as the image or, for a header that claims more
    // than the file can hold, as the file (each delivered byte took a character of it).
    std::vector<uint8_t> picture;
    auto start = [&](const std::vector<Rgba>& palette, std::string*) {
      source = xpmFormat(facts, palette);
      picture.reserve(std::min(source.bytes(), input.bytes()));
      return true;
    };
    auto onRow = [&](const uint8_t* delivered, int32_t index, std::string*) {
      progress.row(index, facts.height, "reading");
      picture.insert(picture.end(), delivered, delivered + source.rowBytes());
      return true;
    };
    host::FileFailure failure;
    if (!reader.rows(facts, start, onRow, &failure)) return fail(in, failure.words);
    const size_t rowBytes = source.rowBytes();
    const auto rows = static_cast<size_t>(source.height);
    ColorCensus census(source);
    for (size_t y = 0; y < rows; ++y)
      census.addRow(picture.data() + y * rowBytes);
    if (needsReduction(source, census, settings_.colors)) {
      size_t next = 0;
      auto sourceRow = [&](uint8_t* out, std::string*) {
        std::copy_n(picture.data() + next++ * rowBytes, rowBytes, out);
        return true;
      };
      return writeReduced(in, source, sourceRow, target, to, progress);
    }
    ImageFormat result;
    bool dropped = false;
    std::string reason;
    if (!outputFormat(source, census, depth, &result, &dropped, &reason)) {
      host::ColorCounter counter(source.width, source.depth, source.palette);
      for (size_t y = 0; y < rows; ++y)
        counter.addRow(picture.data() + y * rowBytes);
      return fail(in, depthFailure(depth, counter.count()));
    }
    RowConverter converter(source, result);
    size_t next = 0;
    auto nextRow = [&](uint8_t* out, std::string* why) {
      if (next >= rows || !converter.convert(picture.data() + next * rowBytes, out)) {
        *why = "the image changed while it was converted";
        return false;
      }
      ++next;
      return true;
    };
    if (!write(target, to, result, nextRow, progress)) return false;
    if (dropped) warn(in, alphaWarning(depth));
    return true;
  }

  // A PNG is decoded twice from its bytes: once to learn what its pixels hold (the census that
  // settles the depth and the palette, and the colour count the warning names), and once to hand
  // its rows to the output as libpng decodes them (or whole to the reduction of --colors).
  bool fromPng(Input& input, Output& target, Format to, RowProgress& progress) {
    const std::string& in = input.path();
    const std::vector<uint8_t> bytes = input.takeBytes();
    std::string reason;
    PngConversion conversion;
    ConversionChoices choices{settings_.limits(), settings_.colors, settings_.depth,
                              settings_.quiet};
    if (!conversion.open(bytes.data(), bytes.size(), to, choices, &reason)) {
      return fail(in, reason);
    }
    auto nextRow = [&](uint8_t* out, std::string* why) { return conversion.nextRow(out, why); };
    if (!write(target, to, conversion.output(), nextRow, progress)) return false;
    warn(in, conversion.warnings());
    return true;
  }

  // The picture whole, reduced to --colors entries by libimagequant, then written.
  bool writeReduced(const std::string& in, const ImageFormat& source, const RowFill& sourceRow,
                    Output& target, Format to, RowProgress& progress) {
    std::string reason;
    ReducedImage reduced;
    if (!reduceRows(source, sourceRow, settings_.colors, &reduced, &reason)) {
      return fail(in, reason);
    }
    const auto width = static_cast<size_t>(source.width);
    int32_t next = 0;
    auto nextRow = [&](uint8_t* out, std::string*) {
      const uint8_t* indices = reduced.indices.data() + size_t(next++) * width;
      std::copy(indices, indices + width, out);
      return true;
    };
    if (!write(target, to, reduced.format, nextRow, progress)) return false;
    if (reduced.droppedAlpha) warn(in, alphaWarning(DEPTH_PALETTE));
    return true;
  }

  bool write(Output& target, Format to, const ImageFormat& format,
             const std::function<bool(uint8_t*, std::string*)>& nextRow, RowProgress& progress) {
    std::string reason;
    if (to == Format::Xpm) {
      XpmOutput output(filter_, target, progress);
      if (!output.save(format, nextRow, &reason)) return fail(target.path, reason);
      return true;
    }
    PngOutput output(target);
    if (!output.start(format, &reason)) return fail(target.path, reason);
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
  bool skipped_ = false;
  Clock::time_point started_ = Clock::now();
};

// A batch's jobs free what each file's conversion took and take as much again for the next file.
// The C library would give the freed top of a thread's heap back to the system after every file,
// which in a process of several threads stops them all (their address space changes under them),
// and then take it back page by page: it is asked to keep this much.
constexpr int BATCH_KEPT_FREE_BYTES = 8 << 20;

void keepFreedMemory() {
#if defined(__GLIBC__)
  ::mallopt(M_TRIM_THRESHOLD, BATCH_KEPT_FREE_BYTES);
#endif
}

// The file name an output of a batch is named after: a compressed file's without its ".gz".
std::filesystem::path inputName(const std::string& in) {
  // "a/icon.xpm.gz" gives "icon.xpm" here, so that the batch's change of ending makes "icon.png"
  // and not "icon.xpm.png".
  std::filesystem::path name = std::filesystem::path(in).filename();
  return isGzipName(in) ? name.stem() : name;
}

class Converter {
 public:
  Converter(const host::Filter& filter, const Settings& settings)
      : filter_(filter), settings_(settings) {}

  int convert() {
    if (!settings_.outputDirectory) {
      // Without an output directory exactly the first two operands are used, as input and output;
      // settings must hold both by the time this runs.
      const std::string& in = settings_.operands[0];
      const std::string& out = settings_.operands[1];
      // An explicit format wins over the ending of the output's name. If neither settles it,
      // Unknown goes on and the conversion takes the opposite of the input's format.
      Format to = settings_.to != Format::Unknown ? settings_.to : formatOfName(out);
      Report report;
      bool done =
          Conversion(filter_, settings_, report, Terminal::get().showsProgress()).run(in, out, to);
      Terminal::get().done();
      Terminal::get().print(report);
      return done ? EXIT_SUCCEEDED : EXIT_FILE_FAILED;
    }
    return convertBatch();
  }

  // One file of a batch: its output, or why it is refused; what it reported, and how it went.
  struct BatchItem {
    std::string in;
    std::string out;
    Format to = Format::Unknown;
    Report report;
    bool converted = false;
    // Set together with converted, so that a skipped file does not fail the batch; the closing
    // line subtracts it again.
    bool skipped = false;
  };

  // Opens an input of a batch and reads its first bytes, which tell its format and so its
  // output's name (a compressed file is read whole and expanded to tell it); false with the
  // reason it is refused.
  bool nameOutput(const BatchPlan& plan, size_t index, BatchItem& item, Input& input,
                  std::string* reason) {
    struct stat status {};
    int error = 0;
    if (!plan.status(index, &status, &error)) {
      *reason = systemReason(error);
      return false;
    }
    // A pipe gives its bytes once; it is converted alone, to a named output.
    if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) {
      *reason = "not a regular file; a batch converts files (convert this one alone)";
      return false;
    }
    InputKind kind;
    if (!input.openFile(item.in, reason) || !input.identify(&kind, reason)) return false;
    if (kind.format == Format::Gzip && !input.read(settings_.limits(), reason)) return false;
    if (input.format() == Format::Unknown) {
      *reason = kind.refusal;
      return false;
    }
    item.to = settings_.to != Format::Unknown ? settings_.to
              : input.format() == Format::Xpm ? Format::Png
                                              : Format::Xpm;
    std::filesystem::path target = std::filesystem::path(*settings_.outputDirectory) /
                                   inputName(item.in).replace_extension(endingOf(item.to));
    item.out = target.lexically_normal().string();
    return true;
  }

  // Converts the batch's file of index, or tells why it is refused or skipped: its input is
  // opened and read once, here.
  bool convertItem(BatchPlan& plan, size_t index, BatchItem& item) {
    Conversion conversion(filter_, settings_, item.report, false);
    Input input;
    std::string reason;
    bool named = false;
    // Settled whatever happens, since later inputs of its stem wait for it.
    try {
      named = nameOutput(plan, index, item, input, &reason);
    } catch (const std::bad_alloc&) {
      reason = host::OUT_OF_MEMORY;
    }
    std::string taken = plan.settle(index, named ? item.out : std::string());
    if (!named || !taken.empty()) return refuse(item, named ? taken : reason);
    // A name the directory did not have is no input's, and -n leaves nothing there to skip.
    const bool seenMissing = !settings_.noClobber &&
                             plan.seenMissing(std::filesystem::path(item.out).filename().string());
    struct stat existing {};
    if (!seenMissing && ::stat(item.out.c_str(), &existing) == 0) {
      // No output may replace one of the batch's inputs.
      size_t replaced = plan.inputAt(existing);
      if (replaced != BatchPlan::NONE) {
        return refuse(item, "its output " + item.out + " is an input of this batch (" +
                                settings_.operands[replaced] + "); it is not overwritten");
      }
      if (settings_.noClobber) {
        item.skipped = true;
        return true;
      }
    }
    // A compressed input was read whole to name its output.
    if (!input.gzipped() && !input.read(settings_.limits(), &reason)) return refuse(item, reason);
    return conversion.run(input, item.out, item.to, seenMissing);
  }

  static bool refuse(BatchItem& item, const std::string& reason) {
    item.report.add(item.in, reason);
    return false;
  }

  int convertBatch() {
    const std::string& directory = *settings_.outputDirectory;
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error || !std::filesystem::is_directory(directory)) {
      Report report;
      report.add(directory, "cannot make the output directory: " +
                                (error ? error.message() : systemReason(ENOTDIR)));
      Terminal::get().print(report);
      return EXIT_FILE_FAILED;
    }
    size_t total = settings_.operands.size();
    std::vector<BatchItem> items(total);
    for (size_t i = 0; i < total; ++i)
      items[i].in = settings_.operands[i];
    unsigned jobs = settings_.jobs != 0 ? settings_.jobs : std::thread::hardware_concurrency();
    jobs = std::min<unsigned>(jobs, JOBS_MAX);
    jobs = std::min(jobs, jobsTheFileLimitAllows());
    jobs = std::clamp<unsigned>(jobs, 1, static_cast<unsigned>(std::max<size_t>(total, 1)));
    BatchPlan plan(
        settings_.operands,
        [](const std::string& in) { return inputName(in).replace_extension().string(); }, directory,
        jobs);
    keepFreedMemory();

    // Each file's messages are printed in input order, by whichever job finishes the next file to
    // print: no thread waits to print.
    std::mutex mutex;
    std::vector<bool> ready(total, false);
    size_t printed = 0;
    bool printing = false;
    Clock::time_point started = Clock::now();
    auto finish = [&](size_t index) {
      std::unique_lock<std::mutex> lock(mutex);
      ready[index] = true;
      if (printing || index != printed) return;
      printing = true;
      while (printed < total && ready[printed]) {
        const size_t from = printed;
        while (printed < total && ready[printed])
          ++printed;
        const size_t to = printed;
        lock.unlock();
        for (size_t i = from; i < to; ++i) {
          Terminal::get().print(items[i].report);
          showBatchProgress(i + 1, total, started);
        }
        lock.lock();
      }
      printing = false;
    };
    std::atomic<size_t> next{0};
    auto work = [&]() {
      plan.takeStatuses();
      for (size_t turn = next++; turn < total; turn = next++) {
        const size_t i = plan.inputOfTurn(turn);
        BatchItem& item = items[i];
        try {
          item.converted = convertItem(plan, i, item);
        } catch (const std::bad_alloc&) {
          item.report.add(item.in, host::OUT_OF_MEMORY);
        }
        finish(i);
      }
    };
    // This thread is one of the jobs. A system that grants fewer threads (a process or memory
    // limit) gets fewer jobs; with none, this thread converts every file.
    std::vector<std::thread> threads;
    for (unsigned t = 1; t < jobs; ++t) {
      try {
        threads.emplace_back(work);
      } catch (const std::system_error&) {
        break;
      }
    }
    work();
    for (std::thread& thread : threads)
      thread.join();
    size_t converted = 0;
    size_t skipped = 0;
    for (const BatchItem& item : items) {
      if (item.converted) ++converted;
      if (item.skipped) ++skipped;
    }
    Terminal::get().done();
    std::string summary = "converted " + std::to_string(converted - skipped) + " of " +
                          counted(total, "file", "files") + " into " + directory;
    if (skipped != 0) {
      summary += ", " + std::to_string(skipped) + " skipped as " +
                 (skipped == 1 ? "it exists" : "they exist");
    }
    if (converted != total) summary += ", " + std::to_string(total - converted) + " failed";
    printLine(summary);
    return converted == total ? EXIT_SUCCEEDED : EXIT_FILE_FAILED;
  }

  // As many jobs as the open files left under RLIMIT_NOFILE allow, each job holding at most an
  // input, an output's directory and temporary, and an XPM's text with the filter's handle on it
  // at once.
  static unsigned jobsTheFileLimitAllows() {
    constexpr unsigned FILES_PER_JOB = 5;
    constexpr unsigned FILES_SPARE = 4;
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
      return JOBS_MAX;
    }
    std::error_code error;
    unsigned open = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
      ++open;
    }
    if (open == 0) open = FILES_SPARE;
    rlim_t left = limit.rlim_cur > open + FILES_SPARE ? limit.rlim_cur - open - FILES_SPARE : 0;
    return std::max(1u, static_cast<unsigned>(std::min<rlim_t>(left / FILES_PER_JOB, JOBS_MAX)));
  }

  static void showBatchProgress(size_t done, size_t total, Clock::time_point started) {
    if (!Terminal::get().showsProgress() || done == total) return;
    double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    // The mean time per file so far times the files to come: 5 of 20 done in 10 s leaves 30 s.
    // done is at least 1, as the caller passes i + 1. It counts files whose turn has come, so a
    // slow early file holds back later ones that are already finished.
    double left = elapsed / double(done) * double(total - done);
    Terminal::get().progress("[" + std::to_string(done) + "/" + std::to_string(total) + "] " +
                             std::to_string(static_cast<long long>(left + 0.5)) + " s left");
  }

 private:
  const host::Filter& filter_;
  const Settings& settings_;
};

}  // namespace

int runConvert(const host::Filter& filter, const Settings& settings) {
  return Converter(filter, settings).convert();
}

}  // namespace xpmtool
