// Comparison benchmark: the filter's fltLoad and fltSave, called through the exported interface as
// a host calls them (raw requests, callbacks that copy rows between the filter and the host's
// bitmap), with the stand-in kernel on real files; beside them, where libXpm is installed, its
// read and write of the same palette files. Every figure is the median of several runs, by the
// process's CPU time and by the wall clock.
//
// The files are made by fltSave itself in a temporary folder, so both sides read exactly the text
// that the filter writes. Each result is checked (pixels, palette, written bytes, kernel
// bookkeeping) before its timing is trusted.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/standin_kernel.h"
#include "plugin/records.h"

#if defined(XPM_BENCH_HAVE_LIBXPM)
#include <X11/xpm.h>
#endif

namespace {

namespace fs = std::filesystem;

constexpr int kDefaultRuns = 7;
// Small operations are repeated within a sample until it lasts this long, so the clock's
// resolution and the call overhead of the timer do not dominate.
constexpr double kMinSampleSeconds = 0.03;
constexpr int kMaxRepeats = 100000;
constexpr double kMega = 1e6;
constexpr double kTargetRatio = 3.0;
constexpr const char16_t* kFilterOrigin = u"Common/xpm";

// ---------------------------------------------------------------------------------------------
// Options

struct Options {
  int runs = kDefaultRuns;
  int scale = 1;  // image sides divided by this, for profiling runs
  bool libxpm = true;
  bool load = true;
  bool save = true;
  std::vector<std::string> only;  // image names; empty: all
  std::string dir;                // keep the files here instead of a removed temp folder
};

void printUsage() {
  std::printf(
      "usage: bench_filter [--runs N] [--scale N] [--only NAME[,NAME...]] [--ops load|save]\n"
      "                    [--no-libxpm] [--dir DIR]\n"
      "  --runs N     timed runs per figure, the median is printed (default %d)\n"
      "  --scale N    divide every image side by N (quick or profiling runs)\n"
      "  --only       pal64, pal256, rgb24, icon\n"
      "  --ops        only loads or only saves\n"
      "  --no-libxpm  measure the filter alone\n"
      "  --dir DIR    write the files into DIR and keep them\n",
      kDefaultRuns);
}

std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> items;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    if (comma > start) items.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return items;
}

std::optional<Options> parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (arg == "--no-libxpm") {
      options.libxpm = false;
    } else if (arg == "--runs" || arg == "--scale") {
      auto text = value();
      int number = text ? std::atoi(text->c_str()) : 0;
      if (number < 1) return std::nullopt;
      (arg == "--runs" ? options.runs : options.scale) = number;
    } else if (arg == "--only") {
      auto text = value();
      if (!text) return std::nullopt;
      options.only = splitList(*text);
    } else if (arg == "--ops") {
      auto text = value();
      if (!text || (*text != "load" && *text != "save")) return std::nullopt;
      options.load = *text == "load";
      options.save = *text == "save";
    } else if (arg == "--dir") {
      auto text = value();
      if (!text) return std::nullopt;
      options.dir = *text;
    } else {
      return std::nullopt;
    }
  }
  return options;
}

// ---------------------------------------------------------------------------------------------
// Images

// splitmix64: a fixed sequence, so every run measures the same files.
struct Random {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint8_t byte() { return static_cast<uint8_t>(next() >> 56); }
};

// Eight bytes of the sequence per step: making the images should not take longer than timing them.
void fillRandom(std::vector<uint8_t>& bytes, Random& random) {
  size_t i = 0;
  for (; i + sizeof(uint64_t) <= bytes.size(); i += sizeof(uint64_t)) {
    uint64_t value = random.next();
    std::memcpy(bytes.data() + i, &value, sizeof value);
  }
  for (; i < bytes.size(); ++i)
    bytes[i] = random.byte();
}

// Pixels spread evenly over the colours when colors divides 256, as the benchmark's counts do.
host::Image makePaletteImage(int32_t width, int32_t height, int32_t colors, uint64_t seed) {
  Random random{seed};
  host::Image image = host::Image::create(width, height, 8);
  image.colorCount = colors;
  for (int32_t i = 0; i < colors; ++i) {
    image.setColor(i, random.byte(), random.byte(), random.byte());
  }
  fillRandom(image.pixels, random);
  auto count = static_cast<uint32_t>(colors);
  for (uint8_t& pixel : image.pixels)
    pixel = static_cast<uint8_t>((pixel * count) >> 8);
  return image;
}

host::Image makeDirectImage(int32_t width, int32_t height, int32_t bitsPerPixel, uint64_t seed) {
  Random random{seed};
  host::Image image = host::Image::create(width, height, bitsPerPixel);
  fillRandom(image.pixels, random);
  return image;
}

struct Subject {
  std::string name;
  std::string description;
  bool palette;       // libXpm reads and writes it too
  bool inVerdict;     // one of the two large palette images the target is set for
  host::Image image;  // what is saved, and what a load must give back
  std::string path;   // the file both sides read, written by fltSave
  uint64_t fileBytes = 0;
};

std::vector<Subject> makeSubjects(const Options& options) {
  int32_t big = 4096 / options.scale, medium = 2048 / options.scale,
          icon = std::max(64 / options.scale, 1);
  big = std::max(big, 1);
  medium = std::max(medium, 1);
  auto size = [](int32_t w, int32_t h) { return std::to_string(w) + "x" + std::to_string(h); };
  std::vector<Subject> all;
  all.push_back({"pal64",
                 size(big, big) + ", 64 colours, 1 char/pixel",
                 true,
                 true,
                 makePaletteImage(big, big, 64, 1),
                 {},
                 0});
  all.push_back({"pal256",
                 size(big, big) + ", 256 colours, 2 chars/pixel",
                 true,
                 true,
                 makePaletteImage(big, big, 256, 2),
                 {},
                 0});
  all.push_back({"rgb24",
                 size(medium, medium) + ", 24 bits/pixel (direct)",
                 false,
                 false,
                 makeDirectImage(medium, medium, 24, 3),
                 {},
                 0});
  all.push_back({"icon",
                 size(icon, icon) + ", 16 colours, 1 char/pixel",
                 true,
                 false,
                 makePaletteImage(icon, icon, 16, 4),
                 {},
                 0});
  if (options.only.empty()) return all;
  std::vector<Subject> chosen;
  for (auto& subject : all) {
    if (std::find(options.only.begin(), options.only.end(), subject.name) != options.only.end()) {
      chosen.push_back(std::move(subject));
    }
  }
  return chosen;
}

// ---------------------------------------------------------------------------------------------
// The host side of the filter's requests: a bitmap record, and callbacks that copy rows.

// A host-owned bitmap record with room beyond the fields the filter knows.
struct BitmapRecord {
  FltBitmap bitmap{};
  uint8_t hostTail[64]{};
};

struct LoadTarget {
  host::Image* image;
  size_t rowBytes;
};

int32_t copyLoadedRow(void* userContext, FltBitmap*, uint8_t* row, uint32_t, int32_t rowIndex,
                      int32_t, void*) {
  auto* target = static_cast<LoadTarget*>(userContext);
  if (row == nullptr || rowIndex < 0 || rowIndex >= target->image->height) return FLT_ERR_PARAM;
  std::memcpy(target->image->row(rowIndex), row, target->rowBytes);
  return FLT_OK;
}

// Loads the file into target, whose size and depth the host chose beforehand.
int32_t filterLoad(const host::Filter& filter, const std::u16string& file, host::Image& target) {
  BitmapRecord record;
  record.bitmap.width = target.width;
  record.bitmap.height = target.height;
  record.bitmap.bitsPerPixel = target.bitsPerPixel;
  record.bitmap.palette = target.palette.data();
  record.bitmap.rowOrder = 1;
  LoadTarget loadTarget{&target, target.rowBytes()};
  FltLoadRequest request{};
  request.fileName = file.c_str();
  request.bitmap = &record.bitmap;
  request.loadRowCallback = copyLoadedRow;
  request.userContext = &loadTarget;
  int32_t result = filter.fltLoad(&request);
  target.colorCount = record.bitmap.colorCount;
  return result;
}

struct SaveSource {
  const host::Image* image;
  std::vector<uint8_t> rowBuffer;
};

int32_t startSave(FltBitmap*, void** saveContext, int32_t, uint32_t*, uint8_t** rowBuffer, int32_t,
                  void* userData, void*, void** saveExtra) {
  auto* source = static_cast<SaveSource*>(userData);
  *saveContext = source;
  *saveExtra = nullptr;
  *rowBuffer = source->rowBuffer.data();
  return FLT_OK;
}

int32_t fillSaveRow(FltBitmap*, void* saveContext, uint8_t* rowBuffer, int32_t rowIndex, int32_t,
                    uint32_t, void*, void*, void*) {
  const host::Image& image = *static_cast<SaveSource*>(saveContext)->image;
  if (rowIndex < 0 || rowIndex >= image.height) return FLT_ERR_PARAM;
  std::memcpy(rowBuffer, image.row(rowIndex), image.rowBytes());
  return FLT_OK;
}

int32_t endSave(FltBitmap*, void**, uint32_t*, uint8_t**, void**) {
  return FLT_OK;
}

int32_t filterSave(const host::Filter& filter, const host::Image& image,
                   const std::u16string& file) {
  BitmapRecord record;
  record.bitmap.width = image.width;
  record.bitmap.height = image.height;
  record.bitmap.bitsPerPixel = image.bitsPerPixel;
  record.bitmap.colorCount = image.colorCount;
  auto palette = image.palette;
  record.bitmap.palette = palette.data();
  record.bitmap.rowOrder = image.rowOrder;
  SaveSource source{&image, std::vector<uint8_t>(std::max<size_t>(image.rowBytes(), 1))};
  FltSaveRequest request{};
  request.fileName = file.c_str();
  request.bitmap = &record.bitmap;
  request.userData = &source;
  request.saveStartCallback = startSave;
  request.saveRowCallback = fillSaveRow;
  request.saveEndCallback = endSave;
  return filter.fltSave(&request);
}

// ---------------------------------------------------------------------------------------------
// Checks

std::optional<std::string> readWholeFile(const std::string& path) {
  std::error_code error;
  auto size = fs::file_size(path, error);
  std::ifstream in(path, std::ios::binary);
  if (error || !in) return std::nullopt;
  std::string bytes(size, '\0');
  if (!in.read(bytes.data(), static_cast<std::streamsize>(size))) return std::nullopt;
  return bytes;
}

// Every timed save, on both sides, writes a new file: it first removes the one before (inside the
// timing). Cutting an existing file short instead makes ext4 push the new data to the disk when
// the file is closed, which would time the disk rather than the writer.
void removeFile(const std::string& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

StandinStats kernelStats() {
  StandinStats stats{};
  standinGetStats(&stats);
  return stats;
}

// Nothing of a filter call may outlive it, and every kernel call must have been correct.
bool kernelClean(const char* what) {
  StandinStats stats = kernelStats();
  if (stats.liveBlocks == 0 && stats.openHandles == 0 && stats.errors == 0) return true;
  std::fprintf(stderr, "%s: %lld live blocks, %lld open handles, %lld kernel misuses\n", what,
               static_cast<long long>(stats.liveBlocks), static_cast<long long>(stats.openHandles),
               static_cast<long long>(stats.errors));
  return false;
}

bool samePicture(const host::Image& expected, const host::Image& got) {
  if (expected.pixels != got.pixels) return false;
  if (expected.bitsPerPixel != 8) return true;
  size_t paletteBytes =
      static_cast<size_t>(expected.colorCount) * static_cast<size_t>(host::PALETTE_ENTRY_BYTES);
  return got.colorCount == expected.colorCount &&
         std::memcmp(expected.palette.data(), got.palette.data(), paletteBytes) == 0;
}

// ---------------------------------------------------------------------------------------------
// Timing

// One timed operation: true when it succeeded.
using Operation = std::function<bool()>;

// Seconds per call, by the wall clock and by the process's CPU time (user and system). On a busy
// shared machine the wall clock also counts the time the scheduler gave to others; the CPU time
// counts only this process's work, its system calls included.
struct Timing {
  double wall;
  double cpu;
};

// Median time per call of each operation. Each is called once untimed first (a warm-up, whose
// time sets how often one sample repeats the call); then every run takes one sample of each
// operation in turn, so that a busy machine weighs on all of them alike. Null for an operation
// that failed (or was null).
std::vector<std::optional<Timing>> medianTimes(int runs, const std::vector<Operation>& operations) {
  using Clock = std::chrono::steady_clock;
  auto wallSince = [](Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
  };
  auto cpuSince = [](std::clock_t since) {
    return static_cast<double>(std::clock() - since) / CLOCKS_PER_SEC;
  };
  struct Timed {
    const Operation* operation;
    int repeats = 1;
    bool failed = false;
    std::vector<double> wall, cpu;
  };
  std::vector<Timed> timed;
  for (const Operation& operation : operations) {
    Timed entry{&operation, 1, false, {}, {}};
    Clock::time_point start = Clock::now();
    entry.failed = !operation || !operation();
    double once = std::max(wallSince(start), 1e-9);
    entry.repeats = static_cast<int>(
        std::clamp(std::ceil(kMinSampleSeconds / once), 1.0, static_cast<double>(kMaxRepeats)));
    timed.push_back(std::move(entry));
  }
  for (int run = 0; run < runs; ++run) {
    for (Timed& entry : timed) {
      if (entry.failed) continue;
      Clock::time_point wallStart = Clock::now();
      std::clock_t cpuStart = std::clock();
      for (int i = 0; i < entry.repeats && !entry.failed; ++i) {
        entry.failed = !(*entry.operation)();
      }
      entry.cpu.push_back(cpuSince(cpuStart) / entry.repeats);
      entry.wall.push_back(wallSince(wallStart) / entry.repeats);
    }
  }
  auto median = [](std::vector<double>& samples) {
    std::sort(samples.begin(), samples.end());
    size_t middle = samples.size() / 2;
    return samples.size() % 2 == 1 ? samples[middle] : (samples[middle - 1] + samples[middle]) / 2;
  };
  std::vector<std::optional<Timing>> medians;
  for (Timed& entry : timed) {
    if (entry.failed || entry.wall.empty()) {
      medians.push_back(std::nullopt);
    } else {
      medians.push_back(Timing{median(entry.wall), median(entry.cpu)});
    }
  }
  return medians;
}

struct Figure {
  std::string image;
  std::string operation;  // "load" or "save"
  std::optional<Timing> filter;
  std::optional<Timing> libxpm;
  double textBytes;
  double pixels;
  bool inVerdict;
  std::string kernelNote;  // kernel calls of one filter operation

  // How many times libXpm's time the filter's is, by one clock; 0 when either is missing.
  double ratio(double Timing::*clock) const {
    return filter && libxpm ? (*libxpm).*clock / (*filter).*clock : 0.0;
  }
};

std::string formatRatio(double ratio) {
  if (ratio <= 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.2fx", ratio);
  return text;
}

void printFigures(const std::vector<Figure>& figures) {
  std::printf("\nBy CPU time (median ms, MB/s of XPM text, Mpixel/s), and by the wall clock:\n");
  std::printf("%-7s %-5s %-7s %9s %8s %8s %10s %9s %10s\n", "image", "op", "side", "cpu ms", "MB/s",
              "Mpix/s", "vs libXpm", "wall ms", "vs libXpm");
  for (const Figure& figure : figures) {
    auto line = [&](const char* side, const std::optional<Timing>& timing, bool filterSide) {
      if (!timing) {
        std::printf("%-7s %-5s %-7s %9s\n", figure.image.c_str(), figure.operation.c_str(), side,
                    "failed");
        return;
      }
      std::string cpuRatio = filterSide ? formatRatio(figure.ratio(&Timing::cpu)) : "";
      std::string wallRatio = filterSide ? formatRatio(figure.ratio(&Timing::wall)) : "";
      std::printf("%-7s %-5s %-7s %9.2f %8.1f %8.1f %10s %9.2f %10s\n", figure.image.c_str(),
                  figure.operation.c_str(), side, timing->cpu * 1e3,
                  figure.textBytes / timing->cpu / kMega, figure.pixels / timing->cpu / kMega,
                  cpuRatio.c_str(), timing->wall * 1e3, wallRatio.c_str());
    };
    line("filter", figure.filter, true);
    if (figure.libxpm) line("libXpm", figure.libxpm, false);
  }
  std::printf("\nkernel calls of one filter operation:\n");
  for (const Figure& figure : figures) {
    std::printf("  %-7s %-5s %s\n", figure.image.c_str(), figure.operation.c_str(),
                figure.kernelNote.c_str());
  }
}

// ---------------------------------------------------------------------------------------------
// The filter's side

std::string describeKernelUse(const StandinStats& stats) {
  char text[200];
  std::snprintf(text, sizeof text,
                "%lld reads (%lld bytes), %lld writes (%lld bytes), %lld allocations, peak %lld "
                "KiB kernel memory",
                static_cast<long long>(stats.reads), static_cast<long long>(stats.bytesRead),
                static_cast<long long>(stats.writes), static_cast<long long>(stats.bytesWritten),
                static_cast<long long>(stats.allocations),
                static_cast<long long>((stats.peakBytes + 1023) / 1024));
  return text;
}

// Writes the subject's file with fltSave; false with a message when the filter cannot.
bool writeSubjectFile(const host::Filter& filter, Subject& subject, const fs::path& dir) {
  subject.path = (dir / (subject.name + ".xpm")).string();
  int32_t result = filterSave(filter, subject.image, host::toFileName(subject.path));
  if (!kernelClean("fltSave")) return false;
  std::error_code error;
  auto size = fs::file_size(subject.path, error);
  if (result != FLT_OK || error || size == 0) {
    std::fprintf(stderr, "fltSave of %s gave %d (file size %llu)\n", subject.name.c_str(), result,
                 error ? 0ull : static_cast<unsigned long long>(size));
    return false;
  }
  subject.fileBytes = size;
  return true;
}

// Checks one load of the subject's file, then hands out the load to time; null when the check
// fails.
Operation prepareFilterLoad(const host::Filter& filter, const Subject& subject,
                            std::string* kernelNote) {
  std::u16string file = host::toFileName(subject.path);
  // The host learns the bitmap's size from fltInfo before it loads, as a host does.
  auto info = std::make_unique<FltImageInfo>();
  int32_t infoResult = filter.info(file, info.get());
  if (infoResult != FLT_OK || info->width != subject.image.width ||
      info->height != subject.image.height || info->bitsPerPixel != subject.image.bitsPerPixel) {
    std::fprintf(stderr, "fltInfo of %s gave %d, %dx%d at %d bits\n", subject.name.c_str(),
                 infoResult, info->width, info->height, info->bitsPerPixel);
    return nullptr;
  }
  auto target = std::make_shared<host::Image>(
      host::Image::create(info->width, info->height, info->bitsPerPixel));

  standinResetCounters();
  int32_t result = filterLoad(filter, file, *target);
  *kernelNote = describeKernelUse(kernelStats());
  if (result != FLT_OK || !kernelClean("fltLoad") || !samePicture(subject.image, *target)) {
    std::fprintf(stderr, "fltLoad of %s gave %d%s\n", subject.name.c_str(), result,
                 result == FLT_OK ? " but not the saved picture" : "");
    return nullptr;
  }
  return [&filter, file, target] { return filterLoad(filter, file, *target) == FLT_OK; };
}

// Checks one save of the subject's image, then hands out the save to time; null when the check
// fails.
Operation prepareFilterSave(const host::Filter& filter, const Subject& subject, const fs::path& dir,
                            std::string* kernelNote) {
  // Same file name in another folder, so the array name and thus every byte must be the same.
  std::string path = (dir / "filter" / (subject.name + ".xpm")).string();
  std::u16string file = host::toFileName(path);
  standinResetCounters();
  int32_t result = filterSave(filter, subject.image, file);
  *kernelNote = describeKernelUse(kernelStats());
  if (result != FLT_OK || !kernelClean("fltSave") ||
      readWholeFile(path) != readWholeFile(subject.path)) {
    std::fprintf(stderr, "fltSave of %s gave %d%s\n", subject.name.c_str(), result,
                 result == FLT_OK ? " but other bytes than before" : "");
    return nullptr;
  }
  const host::Image* image = &subject.image;
  return [&filter, file, image, path] {
    removeFile(path);
    return filterSave(filter, *image, file) == FLT_OK;
  };
}

// ---------------------------------------------------------------------------------------------
// libXpm's side

#if defined(XPM_BENCH_HAVE_LIBXPM)

// libXpm's pixels are colour-table positions; the filter writes colour k at position k.
bool libxpmMatches(const XpmImage& read, const host::Image& image) {
  if (read.width != static_cast<unsigned>(image.width) ||
      read.height != static_cast<unsigned>(image.height) ||
      read.ncolors != static_cast<unsigned>(image.colorCount)) {
    return false;
  }
  for (size_t i = 0; i < image.pixels.size(); ++i) {
    if (read.data[i] != image.pixels[i]) return false;
  }
  return true;
}

// An XpmImage that libXpm read, released with it.
std::shared_ptr<XpmImage> libxpmRead(const std::string& path) {
  auto image = std::shared_ptr<XpmImage>(new XpmImage{}, [](XpmImage* read) {
    XpmFreeXpmImage(read);
    delete read;
  });
  std::string name = path;
  if (XpmReadFileToXpmImage(name.data(), image.get(), nullptr) != XpmSuccess) return nullptr;
  return image;
}

Operation prepareLibxpmRead(const Subject& subject) {
  auto image = libxpmRead(subject.path);
  if (!image || !libxpmMatches(*image, subject.image)) {
    std::fprintf(stderr, "libXpm cannot read %s as the saved picture\n", subject.name.c_str());
    return nullptr;
  }
  std::string path = subject.path;
  return [path] { return libxpmRead(path) != nullptr; };
}

// Writes the XpmImage that libXpm read from the same file.
Operation prepareLibxpmWrite(const Subject& subject, const fs::path& dir) {
  auto image = libxpmRead(subject.path);
  if (!image) {
    std::fprintf(stderr, "libXpm cannot read %s\n", subject.name.c_str());
    return nullptr;
  }
  std::string name = (dir / "libxpm" / (subject.name + ".xpm")).string();
  return [name, image]() mutable {
    removeFile(name);
    return XpmWriteFileFromXpmImage(name.data(), image.get(), nullptr) == XpmSuccess;
  };
}

constexpr bool kHaveLibxpm = true;

#else

Operation prepareLibxpmRead(const Subject&) {
  return nullptr;
}
Operation prepareLibxpmWrite(const Subject&, const fs::path&) {
  return nullptr;
}
constexpr bool kHaveLibxpm = false;

#endif

// ---------------------------------------------------------------------------------------------

// The verdict on the large palette images, by one clock: every load and save at kTargetRatio x
// libXpm or better.
void printVerdict(const std::vector<Figure>& figures, double Timing::*clock, const char* name) {
  std::string below;
  int checked = 0;
  for (const Figure& figure : figures) {
    if (!figure.inVerdict) continue;
    ++checked;
    double ratio = figure.ratio(clock);
    if (ratio < kTargetRatio) {
      char text[64];
      std::snprintf(text, sizeof text, "%s%s %s %.2fx", below.empty() ? "" : ", ",
                    figure.image.c_str(), figure.operation.c_str(), ratio);
      below += text;
    }
  }
  bool complete = checked == 4;  // both images, load and save
  std::printf("verdict (%s): loads and saves of both palette images %s 3x libXpm%s%s%s%s\n", name,
              below.empty() && complete ? "reach" : "do not reach",
              below.empty() ? "" : " (below: ", below.c_str(), below.empty() ? "" : ")",
              complete ? "" : " [not all four measured]");
}

void printVerdicts(const std::vector<Figure>& figures, const Options& options) {
  std::printf("\n");
  if (!options.libxpm || !kHaveLibxpm) {
    std::printf("verdict: no comparison (%s)\n",
                kHaveLibxpm ? "--no-libxpm" : "libXpm not installed when this was built");
    return;
  }
  printVerdict(figures, &Timing::cpu, "CPU time");
  printVerdict(figures, &Timing::wall, "wall clock");
  if (options.scale != 1) std::printf("note: images scaled down by %d\n", options.scale);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    printUsage();
    return 0;
  }
  auto parsed = parseOptions(argc, argv);
  if (!parsed) {
    printUsage();
    return 2;
  }
  const Options& options = *parsed;

  std::string error;
  auto filter = host::Filter::openDefault(&error);
  if (!filter) {
    std::fprintf(stderr, "cannot load the filter: %s\n", error.c_str());
    return 1;
  }
  standinExpectOrigin(kFilterOrigin);

  fs::path dir;
  bool removeDir = options.dir.empty();
  if (removeDir) {
    std::string pattern = (fs::temp_directory_path() / "xpmbench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    dir = pattern;
  } else {
    dir = options.dir;
  }
  std::error_code fsError;
  fs::create_directories(dir / "filter", fsError);
  fs::create_directories(dir / "libxpm", fsError);

  std::printf("xpmfilter benchmark: median of %d runs, files in %s\n", options.runs,
              dir.string().c_str());
  std::vector<Subject> subjects = makeSubjects(options);
  bool ok = true;
  std::vector<Figure> figures;
  for (Subject& subject : subjects) {
    if (!writeSubjectFile(*filter, subject, dir)) {
      ok = false;
      continue;
    }
    std::printf("  %-7s %s: %llu bytes of XPM text\n", subject.name.c_str(),
                subject.description.c_str(), static_cast<unsigned long long>(subject.fileBytes));
    std::fflush(stdout);
    bool compare = options.libxpm && kHaveLibxpm && subject.palette;
    auto pixels = static_cast<double>(subject.image.width) * subject.image.height;
    auto bytes = static_cast<double>(subject.fileBytes);
    for (const char* operation : {"load", "save"}) {
      bool load = std::strcmp(operation, "load") == 0;
      if (!(load ? options.load : options.save)) continue;
      Figure figure{subject.name, operation, {}, {}, bytes, pixels, subject.inVerdict, {}};
      std::vector<Operation> timed;
      timed.push_back(load ? prepareFilterLoad(*filter, subject, &figure.kernelNote)
                           : prepareFilterSave(*filter, subject, dir, &figure.kernelNote));
      if (compare)
        timed.push_back(load ? prepareLibxpmRead(subject) : prepareLibxpmWrite(subject, dir));
      auto medians = medianTimes(options.runs, timed);
      figure.filter = medians[0];
      if (compare) figure.libxpm = medians[1];
      ok = ok && figure.filter && (!compare || figure.libxpm);
      figures.push_back(std::move(figure));
    }
  }
  printFigures(figures);
  printVerdicts(figures, options);

  if (removeDir) fs::remove_all(dir, fsError);
  return ok ? 0 : 1;
}
