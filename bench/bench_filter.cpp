// Comparison benchmark: the filter's fltLoad and fltSave, called through the exported interface by
// the stand-in host (host::Filter, whose callbacks copy rows between the filter and the host's
// bitmap), on real files through both ways of the stand-in kernel: the buffering one and the
// unbuffered one, in which every kernelRead and kernelWrite is one system call. Beside them, in the
// same run and on the same files:
//   - two minimal loops through the same kernel, which show what this machine can do: a load that
//     reads 64 KiB blocks, decodes each code through a lookup table and hands each row to a
//     callback that copies it, and an encoder that takes each row from a callback with a copy,
//     encodes it through a table and writes 64 KiB blocks; and for comparison the same encoder
//     writing also before every row, as a writer must that keeps the file complete at each row
//     callback (with the unbuffered kernel that is one system call per row);
//   - where libXpm is installed, its read and write of the same palette files.
// Every figure is the median of several runs, by the process's CPU time and by the wall clock; the
// goals are printed as verdicts at the end. The files are written by fltSave itself (the ones with
// 3 to 7 characters per pixel, which the writer never makes, by the benchmark), and each result is
// checked (pixels, palette, written bytes, kernel bookkeeping) before its timing is trusted.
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
#include "host/standin_controls.h"
#include "src/xpm/xpm.h"
#include "xpmfilter/kernel.h"
#include "xpmfilter/records.h"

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
constexpr size_t kBlockBytes = size_t{1} << 16;  // the minimal loops' reads and writes
// The writer's code alphabet: the minimal encoder writes the codes the filter writes.
constexpr std::string_view kAlphabet{XPM_CODE_ALPHABET, XPM_CODE_ALPHABET_SIZE};
constexpr std::string_view kPixelsComment = "/* pixels */\n";

// The goals.
constexpr double kLoadVsLibxpm = 8.0;
constexpr double kSaveVsLibxpmBuffered = 6.0;
constexpr double kSaveVsLibxpmUnbuffered = 4.0;
constexpr double kLoadVsMinimal = 0.85;
constexpr double kSaveVsMinimal = 0.75;
constexpr double kWideCodesVsTwo = 1.5;  // time at 3..7 characters per pixel over time at 2
constexpr double kWideCodesVsLibxpm = 4.0;

enum Kernel { kBuffered = 0, kUnbuffered = 1 };
constexpr const char* kKernelNames[] = {"buffered", "unbuffered"};

// ---------------------------------------------------------------------------------------------
// Options

struct Options {
  int runs = kDefaultRuns;
  int scale = 1;  // image sides divided by this, for profiling runs
  bool libxpm = true;
  bool load = true;
  bool save = true;
  std::vector<int> kernels = {kBuffered, kUnbuffered};
  std::vector<std::string> only;  // image names; empty: the default set
  std::string dir;                // keep the files here instead of a removed temp folder
};

void printUsage() {
  std::printf(
      "usage: bench_filter [--runs N] [--scale N] [--only NAME[,NAME...]] [--ops load|save]\n"
      "                    [--kernel buffered|unbuffered] [--no-libxpm] [--dir DIR]\n"
      "  --runs N     timed runs per figure, the median is printed (default %d)\n"
      "  --scale N    divide every image side by N (quick or profiling runs)\n"
      "  --only       pal64, pal256, rgb24, icon, pal256c3 (default set), pal256c5, pal256c7\n"
      "  --ops        only loads or only saves\n"
      "  --kernel     only one of the stand-in kernel's ways with files (default both)\n"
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
    } else if (arg == "--kernel") {
      auto text = value();
      if (!text || (*text != "buffered" && *text != "unbuffered")) return std::nullopt;
      options.kernels = {*text == "buffered" ? kBuffered : kUnbuffered};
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

// The same image with codes of `chars` characters (3 to 7), which the writer never makes: the last
// two characters of code k are those of the writer's two-character code, the ones before vary with
// k, so that codes share no common prefix.
std::string wideCode(size_t k, size_t chars) {
  std::string code;
  for (size_t i = 0; i + 2 < chars; ++i)
    code += kAlphabet[(k * 37 + i * 11 + 5) % kAlphabet.size()];
  code += kAlphabet[k / kAlphabet.size()];
  code += kAlphabet[k % kAlphabet.size()];
  return code;
}

// The file of a palette image with codes of `chars` characters, laid out as the writer lays out
// its files.
std::string wideCodeFile(const host::Image& image, const std::string& name, size_t chars) {
  std::string text = "/* XPM */\nstatic char *" + name + "[] = {\n";
  text += "/* width height num_colors chars_per_pixel */\n";
  char line[160];
  std::snprintf(line, sizeof line, "\"   %3d   %3d   %d            %zu\",\n", image.width,
                image.height, image.colorCount, chars);
  text += line;
  text += XPM_COLORS_COMMENT;
  std::vector<std::string> codes;
  for (int32_t k = 0; k < image.colorCount; ++k) {
    const uint8_t* entry =
        image.palette.data() + static_cast<size_t>(k) * host::PALETTE_ENTRY_BYTES;
    codes.push_back(wideCode(static_cast<size_t>(k), chars));
    std::snprintf(line, sizeof line, "\"%s c #%02x00%02x00%02x00\",\n", codes.back().c_str(),
                  entry[2], entry[1], entry[0]);
    text += line;
  }
  text += kPixelsComment;
  text.reserve(text.size() + image.pixels.size() * chars + static_cast<size_t>(image.height) * 4);
  for (int32_t y = 0; y < image.height; ++y) {
    text += '"';
    const uint8_t* row = image.row(y);
    for (int32_t x = 0; x < image.width; ++x)
      text += codes[row[x]];
    text += y + 1 < image.height ? "\",\n" : "\"\n};\n";
  }
  return text;
}

struct Subject {
  std::string name;
  std::string description;
  bool palette;         // libXpm reads and writes it too
  bool verdict;         // one of the two large palette images the libXpm goals are set for
  bool againstMinimal;  // one of the large images the minimal-loop goals are set for
  size_t codeChars;     // characters per code in the file; 3 to 7: made by the benchmark
  host::Image image;    // what is saved, and what a load must give back
  std::string path;     // the file every side reads
  uint64_t fileBytes = 0;

  // The writer's own files, whose codes the minimal loops know.
  bool written() const { return codeChars <= 2; }
};

std::vector<Subject> makeSubjects(const Options& options) {
  int32_t big = std::max(4096 / options.scale, 1), medium = std::max(2048 / options.scale, 1),
          icon = std::max(64 / options.scale, 1);
  auto size = [](int32_t w, int32_t h) { return std::to_string(w) + "x" + std::to_string(h); };
  std::vector<std::string> wanted = options.only;
  if (wanted.empty()) wanted = {"pal64", "pal256", "rgb24", "icon", "pal256c3"};
  auto wants = [&](const std::string& name) {
    return std::find(wanted.begin(), wanted.end(), name) != wanted.end();
  };
  std::vector<Subject> all;
  auto add = [&](const std::string& name, const std::string& description, bool palette,
                 bool verdict, bool againstMinimal, size_t chars, host::Image image) {
    all.push_back(
        {name, description, palette, verdict, againstMinimal, chars, std::move(image), {}, 0});
  };
  if (wants("pal64")) {
    add("pal64", size(big, big) + ", 64 colours, 1 char/pixel", true, true, true, 1,
        makePaletteImage(big, big, 64, 1));
  }
  // The wide-code files hold the same picture as pal256, so their loads compare with its load.
  const bool anyWide = wants("pal256c3") || wants("pal256c5") || wants("pal256c7");
  std::optional<host::Image> pal256;
  if (wants("pal256") || anyWide) pal256 = makePaletteImage(big, big, 256, 2);
  if (wants("pal256")) {
    add("pal256", size(big, big) + ", 256 colours, 2 chars/pixel", true, true, true, 2, *pal256);
  }
  if (wants("rgb24")) {
    add("rgb24", size(medium, medium) + ", 24 bits/pixel (direct)", false, false, true, 2,
        makeDirectImage(medium, medium, 24, 3));
  }
  if (wants("icon")) {
    add("icon", size(icon, icon) + ", 16 colours, 1 char/pixel", true, false, false, 1,
        makePaletteImage(icon, icon, 16, 4));
  }
  for (size_t chars : {size_t{3}, size_t{5}, size_t{7}}) {
    const std::string name = "pal256c" + std::to_string(chars);
    if (!wants(name)) continue;
    add(name, size(big, big) + ", pal256's picture at " + std::to_string(chars) + " chars/pixel",
        true, false, false, chars, *pal256);
  }
  return all;
}

// ---------------------------------------------------------------------------------------------
// Files and the kernel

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

bool writeWholeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  return static_cast<bool>(out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())));
}

// Nothing of a call may outlive it, and every kernel call must have been correct.
bool kernelClean(const char* what) {
  StandinStats stats = host::kernelStats();
  if (stats.liveBlocks == 0 && stats.openHandles == 0 && stats.errors == 0) return true;
  std::fprintf(stderr, "%s: %lld live blocks, %lld open handles, %lld kernel misuses\n", what,
               static_cast<long long>(stats.liveBlocks), static_cast<long long>(stats.openHandles),
               static_cast<long long>(stats.errors));
  return false;
}

std::string describeKernelUse(const StandinStats& stats) {
  char text[240];
  std::snprintf(text, sizeof text,
                "%lld kernelRead (%lld bytes), %lld kernelWrite (%lld bytes), %lld read() / %lld "
                "write() or block writes, %lld allocations, peak %lld KiB kernel memory",
                static_cast<long long>(stats.reads), static_cast<long long>(stats.bytesRead),
                static_cast<long long>(stats.writes), static_cast<long long>(stats.bytesWritten),
                static_cast<long long>(stats.diskReads), static_cast<long long>(stats.diskWrites),
                static_cast<long long>(stats.allocations),
                static_cast<long long>((stats.peakBytes + 1023) / 1024));
  return text;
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
// The minimal loops: what this machine does for the same files with nothing but the work itself,
// through the same kernel. They know the writer's codes and trust the file.

// The host's side of a row: a call it cannot see through, and a copy.
[[gnu::noinline]] void copyRowOut(host::Image& target, const uint8_t* row, int32_t index) {
  std::memcpy(target.row(index), row, target.rowBytes());
}
[[gnu::noinline]] void copyRowIn(const host::Image& image, uint8_t* row, int32_t index) {
  std::memcpy(row, image.row(index), image.rowBytes());
}

struct MinimalCodes {
  size_t chars = 1;
  std::vector<uint8_t> decode;  // by the code's character (1) or its two characters' 16-bit load
  char singles[256] = {};       // the code of each byte value, one character
  uint16_t pairs[256] = {};     // or two, as they lie in memory
};

MinimalCodes minimalCodes(const Subject& subject) {
  MinimalCodes codes;
  const host::Image& image = subject.image;
  const size_t count = image.bitsPerPixel == 8 ? static_cast<size_t>(image.colorCount) : 256;
  codes.chars = subject.codeChars;
  codes.decode.assign(codes.chars == 1 ? 256 : 65536, 0);
  for (size_t v = 0; v < 256; ++v) {
    const size_t k = v % count;
    const char first = kAlphabet[k / kAlphabet.size()], second = kAlphabet[k % kAlphabet.size()];
    if (codes.chars == 1) {
      codes.singles[v] = second;
      codes.decode[static_cast<uint8_t>(second)] = static_cast<uint8_t>(k);
    } else {
      const char pair[2] = {first, second};
      std::memcpy(&codes.pairs[v], pair, 2);
      codes.decode[codes.pairs[v]] = static_cast<uint8_t>(k);
    }
  }
  return codes;
}

// Reads the file in 64 KiB blocks, decodes every row through the table and hands it on.
bool minimalLoad(const std::u16string& file, const MinimalCodes& codes, host::Image& target) {
  const int64_t handle = kernelOpen(file.c_str(), KERNEL_MODE_READ, KERNEL_PERMISSION);
  if (handle == KERNEL_INVALID_HANDLE) return false;
  const size_t rowBytes = target.rowBytes(), rowChars = rowBytes * codes.chars;
  std::vector<char> buffer(rowChars + 2 + 2 * kBlockBytes);
  std::vector<uint8_t> row(rowBytes);
  size_t begin = 0, end = 0;
  bool ended = false;
  auto more = [&] {
    if (begin > 0) {
      std::memmove(buffer.data(), buffer.data() + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    const int32_t got = kernelRead(handle, buffer.data() + end, static_cast<int32_t>(kBlockBytes));
    if (got <= 0) ended = true;
    if (got > 0) end += static_cast<size_t>(got);
  };
  bool ok = false;
  for (;;) {  // to the pixel section
    const size_t at = std::string_view(buffer.data() + begin, end - begin).find(kPixelsComment);
    if (at != std::string_view::npos) {
      begin += at + kPixelsComment.size();
      ok = true;
      break;
    }
    if (ended) break;
    begin = end - std::min(end - begin, kPixelsComment.size());
    more();
  }
  for (int32_t y = 0; ok && y < target.height; ++y) {
    const void* quote;
    while (ok && (quote = std::memchr(buffer.data() + begin, '"', end - begin)) == nullptr) {
      begin = end;
      ok = !ended;
      more();
    }
    if (!ok) break;
    begin = static_cast<size_t>(static_cast<const char*>(quote) - buffer.data()) + 1;
    while (end - begin < rowChars + 1 && !ended)
      more();
    if (end - begin < rowChars + 1) {
      ok = false;
      break;
    }
    const char* text = buffer.data() + begin;
    if (codes.chars == 1) {
      for (size_t i = 0; i < rowBytes; ++i)
        row[i] = codes.decode[static_cast<uint8_t>(text[i])];
    } else {
      for (size_t i = 0; i < rowBytes; ++i) {
        uint16_t key;
        std::memcpy(&key, text + 2 * i, 2);
        row[i] = codes.decode[key];
      }
    }
    begin += rowChars + 1;
    copyRowOut(target, row.data(), y);
  }
  kernelClose(handle);
  return ok;
}

// Writes the head (the file up to its pixel section), then every row taken from the host and
// encoded through the table, in exactly 64 KiB blocks and the rest at the end. With rowWrites it
// also writes what it holds before it asks for each row, as a writer must that keeps the file
// complete at every callback: the same work with a write per row.
bool minimalSave(const std::u16string& file, const MinimalCodes& codes, const host::Image& image,
                 std::string_view head, bool rowWrites) {
  const int64_t handle = kernelOpen(file.c_str(), KERNEL_MODE_WRITE_CREATE, KERNEL_PERMISSION);
  if (handle == KERNEL_INVALID_HANDLE) return false;
  std::vector<char> block(kBlockBytes);
  size_t used = 0;
  bool ok = true;
  auto write = [&] {
    const auto count = static_cast<int32_t>(used);
    ok = ok && kernelWrite(handle, block.data(), count) == count;
    used = 0;
  };
  auto put = [&](std::string_view text) {
    while (!text.empty()) {
      const size_t take = std::min(text.size(), kBlockBytes - used);
      std::memcpy(block.data() + used, text.data(), take);
      used += take;
      text.remove_prefix(take);
      if (used == kBlockBytes) write();
    }
  };
  auto encode = [&](const uint8_t* bytes, size_t count, char* out) {
    if (codes.chars == 1) {
      for (size_t i = 0; i < count; ++i)
        out[i] = codes.singles[bytes[i]];
    } else {
      for (size_t i = 0; i < count; ++i)
        std::memcpy(out + 2 * i, &codes.pairs[bytes[i]], 2);
    }
  };
  put(head);
  std::vector<uint8_t> row(std::max<size_t>(image.rowBytes(), 1));
  for (int32_t n = 0; n < image.height; ++n) {
    const int32_t index = image.rowOrder == FLT_ROW_ORDER_TOP_DOWN ? n : image.height - 1 - n;
    put("\"");
    if (rowWrites && used > 0) write();
    copyRowIn(image, row.data(), index);
    const uint8_t* bytes = row.data();
    size_t count = image.rowBytes();
    while (count > 0) {
      const size_t fit = std::min(count, (kBlockBytes - used) / codes.chars);
      if (fit == 0) {  // a code across the block's end
        char code[2];
        encode(bytes, 1, code);
        put({code, codes.chars});
        ++bytes;
        --count;
        continue;
      }
      encode(bytes, fit, block.data() + used);
      used += fit * codes.chars;
      bytes += fit;
      count -= fit;
      if (used == kBlockBytes) write();
    }
    put(n + 1 < image.height ? "\",\n" : "\"\n};\n");
  }
  if (used > 0) write();
  return kernelClose(handle) >= 0 && ok;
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

// ---------------------------------------------------------------------------------------------
// The filter's side, through the stand-in host

// Writes the subject's file: with fltSave for the writer's own kinds, else made here.
bool writeSubjectFile(const host::Filter& filter, Subject& subject, const fs::path& dir) {
  subject.path = (dir / (subject.name + ".xpm")).string();
  if (subject.written()) {
    int32_t result = filter.save(subject.image, host::toFileName(subject.path)).result;
    if (!kernelClean("fltSave") || result != FLT_OK) {
      std::fprintf(stderr, "fltSave of %s gave %d\n", subject.name.c_str(), result);
      return false;
    }
  } else if (!writeWholeFile(subject.path,
                             wideCodeFile(subject.image, subject.name, subject.codeChars))) {
    std::fprintf(stderr, "cannot write %s\n", subject.path.c_str());
    return false;
  }
  std::error_code error;
  subject.fileBytes = fs::file_size(subject.path, error);
  return !error && subject.fileBytes > 0;
}

// fltLoad into target through the host, which copies each row into the bitmap it chose before.
bool filterLoad(const host::Filter& filter, const std::u16string& file, host::Image& target) {
  host::LoadOptions options;
  options.width = target.width;
  options.height = target.height;
  options.bitsPerPixel = target.bitsPerPixel;
  options.copyRows = false;
  options.rowSink = [&target](const FltBitmap&, int32_t rowIndex, const uint8_t* row) -> int32_t {
    if (rowIndex < 0 || rowIndex >= target.height) return FLT_ERR_PARAM;
    std::memcpy(target.row(rowIndex), row, target.rowBytes());
    return FLT_CALLBACK_GO_ON;
  };
  host::LoadResult loaded = filter.loadRows(file, options, target.rowBytes());
  target.colorCount = loaded.image.colorCount;
  target.palette = loaded.image.palette;
  return loaded.result == FLT_OK;
}

// An operation under one of the kernel's ways with files, which it chooses before it runs.
Operation underKernel(int kernel, Operation operation) {
  if (!operation) return nullptr;
  return [kernel, operation] {
    standinSetUnbuffered(kernel == kUnbuffered ? 1 : 0);
    return operation();
  };
}

// Checks one load of the subject's file, then hands out the load to time; null when the check
// fails. The kernel's way with files is already chosen.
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
  bool loaded = filterLoad(filter, file, *target);
  *kernelNote = describeKernelUse(host::kernelStats());
  if (!loaded || !kernelClean("fltLoad") || !samePicture(subject.image, *target)) {
    std::fprintf(stderr, "fltLoad of %s %s\n", subject.name.c_str(),
                 loaded ? "gave another picture than was saved" : "failed");
    return nullptr;
  }
  return [&filter, file, target] { return filterLoad(filter, file, *target); };
}

// Checks one save of the subject's image, then hands out the save to time; null when the check
// fails.
Operation prepareFilterSave(const host::Filter& filter, const Subject& subject, const fs::path& dir,
                            std::string* kernelNote) {
  // Same file name in another folder, so the array name and thus every byte must be the same.
  std::string path = (dir / "filter" / (subject.name + ".xpm")).string();
  std::u16string file = host::toFileName(path);
  removeFile(path);
  standinResetCounters();
  int32_t result = filter.save(subject.image, file).result;
  *kernelNote = describeKernelUse(host::kernelStats());
  if (result != FLT_OK || !kernelClean("fltSave") ||
      readWholeFile(path) != readWholeFile(subject.path)) {
    std::fprintf(stderr, "fltSave of %s gave %d%s\n", subject.name.c_str(), result,
                 result == FLT_OK ? " but other bytes than before" : "");
    return nullptr;
  }
  const host::Image* image = &subject.image;
  return [&filter, file, image, path] {
    removeFile(path);
    return filter.save(*image, file).result == FLT_OK;
  };
}

Operation prepareMinimalLoad(const Subject& subject, std::string* kernelNote) {
  auto codes = std::make_shared<MinimalCodes>(minimalCodes(subject));
  std::u16string file = host::toFileName(subject.path);
  const host::Image& image = subject.image;
  auto target = std::make_shared<host::Image>(
      host::Image::create(image.width, image.height, image.bitsPerPixel));
  standinResetCounters();
  bool loaded = minimalLoad(file, *codes, *target);
  *kernelNote = describeKernelUse(host::kernelStats());
  if (!loaded || !kernelClean("minimal load") || target->pixels != image.pixels) {
    std::fprintf(stderr, "the minimal load of %s failed\n", subject.name.c_str());
    return nullptr;
  }
  return [codes, file, target] { return minimalLoad(file, *codes, *target); };
}

Operation prepareMinimalSave(const Subject& subject, const fs::path& dir, bool rowWrites,
                             std::string* kernelNote) {
  auto codes = std::make_shared<MinimalCodes>(minimalCodes(subject));
  std::optional<std::string> text = readWholeFile(subject.path);
  size_t at = text ? text->find(kPixelsComment) : std::string::npos;
  if (at == std::string::npos) return nullptr;
  auto head = std::make_shared<std::string>(text->substr(0, at + kPixelsComment.size()));
  std::string path = (dir / "minimal" / (subject.name + ".xpm")).string();
  std::u16string file = host::toFileName(path);
  const host::Image* image = &subject.image;
  removeFile(path);
  standinResetCounters();
  bool saved = minimalSave(file, *codes, *image, *head, rowWrites);
  *kernelNote = describeKernelUse(host::kernelStats());
  if (!saved || !kernelClean("minimal save") || readWholeFile(path) != text) {
    std::fprintf(stderr, "the minimal save of %s did not write the filter's bytes\n",
                 subject.name.c_str());
    return nullptr;
  }
  return [codes, file, image, head, path, rowWrites] {
    removeFile(path);
    return minimalSave(file, *codes, *image, *head, rowWrites);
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
// Figures and verdicts

struct Figure {
  std::string image;
  std::string operation;  // "load" or "save"
  int kernel;
  bool verdict;
  bool againstMinimal;
  size_t codeChars;
  double textBytes;
  double pixels;
  std::optional<Timing> filter = {};
  std::optional<Timing> minimal = {};
  std::optional<Timing> libxpm = {};  // the same measurement for both kernels: libXpm uses neither
  std::string filterCalls = {};
  std::string minimalCalls = {};
  // Saves: the minimal encoder that also writes before every row.
  std::optional<Timing> rowWriting = {};
  std::string rowWritingCalls = {};

  bool load() const { return operation == "load"; }
  // How many times libXpm's time the filter's is, by one clock; 0 when either is missing.
  double vsLibxpm(double Timing::*clock) const {
    return filter && libxpm ? (*libxpm).*clock / (*filter).*clock : 0.0;
  }
  // The filter's speed as a fraction of the minimal loop's; 0 when either is missing.
  double ofMinimal(double Timing::*clock) const {
    return filter && minimal ? (*minimal).*clock / (*filter).*clock : 0.0;
  }
  double ofRowWriting(double Timing::*clock) const {
    return filter && rowWriting ? (*rowWriting).*clock / (*filter).*clock : 0.0;
  }
};

std::string formatRatio(double ratio) {
  if (ratio <= 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.2fx", ratio);
  return text;
}

std::string formatShare(double share) {
  if (share <= 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.0f%%", share * 100);
  return text;
}

void printFigures(const std::vector<Figure>& figures) {
  std::printf(
      "\nBy CPU time (median ms, MB/s of XPM text, Mpixel/s), and by the wall clock; \"of "
      "minimal\"\n"
      "is the filter's speed as a share of the minimal loop's on the same file and kernel:\n");
  std::printf("%-8s %-4s %-10s %-7s %8s %7s %7s %9s %8s %8s %9s %8s\n", "image", "op", "kernel",
              "side", "cpu ms", "MB/s", "Mpix/s", "vs libXpm", "of min.", "wall ms", "vs libXpm",
              "of min.");
  auto line = [](const Figure& figure, const char* kernel, const char* side,
                 const std::optional<Timing>& timing, bool filterSide) {
    if (!timing) {
      std::printf("%-8s %-4s %-10s %-7s %8s\n", figure.image.c_str(), figure.operation.c_str(),
                  kernel, side, "failed");
      return;
    }
    std::string cpuRatio = filterSide ? formatRatio(figure.vsLibxpm(&Timing::cpu)) : "";
    std::string cpuShare = filterSide ? formatShare(figure.ofMinimal(&Timing::cpu)) : "";
    std::string wallRatio = filterSide ? formatRatio(figure.vsLibxpm(&Timing::wall)) : "";
    std::string wallShare = filterSide ? formatShare(figure.ofMinimal(&Timing::wall)) : "";
    std::printf("%-8s %-4s %-10s %-7s %8.2f %7.1f %7.1f %9s %8s %8.2f %9s %8s\n",
                figure.image.c_str(), figure.operation.c_str(), kernel, side, timing->cpu * 1e3,
                figure.textBytes / timing->cpu / kMega, figure.pixels / timing->cpu / kMega,
                cpuRatio.c_str(), cpuShare.c_str(), timing->wall * 1e3, wallRatio.c_str(),
                wallShare.c_str());
  };
  for (size_t i = 0; i < figures.size(); ++i) {
    const Figure& figure = figures[i];
    const char* kernel = kKernelNames[figure.kernel];
    line(figure, kernel, "filter", figure.filter, true);
    if (!figure.minimalCalls.empty()) line(figure, kernel, "minimal", figure.minimal, false);
    if (!figure.rowWritingCalls.empty()) line(figure, kernel, "min/row", figure.rowWriting, false);
    const bool lastOfGroup = i + 1 == figures.size() || figures[i + 1].image != figure.image ||
                             figures[i + 1].operation != figure.operation;
    if (lastOfGroup && figure.libxpm) line(figure, "-", "libXpm", figure.libxpm, false);
  }
  std::printf(
      "\nKernel calls of one operation (\"read() / write()\": system calls of the "
      "unbuffered kernel, whole blocks handed on by the buffering one):\n");
  for (const Figure& figure : figures) {
    std::printf("  %-8s %-4s %-10s filter:  %s\n", figure.image.c_str(), figure.operation.c_str(),
                kKernelNames[figure.kernel], figure.filterCalls.c_str());
    if (!figure.minimalCalls.empty()) {
      std::printf("  %-8s %-4s %-10s minimal: %s\n", figure.image.c_str(), figure.operation.c_str(),
                  kKernelNames[figure.kernel], figure.minimalCalls.c_str());
    }
    if (!figure.rowWritingCalls.empty()) {
      std::printf("  %-8s %-4s %-10s min/row: %s\n", figure.image.c_str(), figure.operation.c_str(),
                  kKernelNames[figure.kernel], figure.rowWritingCalls.c_str());
    }
  }
}

// One goal: every figure it covers reaches its bound. The values are printed beside the verdict.
struct Goal {
  std::string text;
  std::function<bool(const Figure&)> covers;
  std::function<double(const Figure&, double Timing::*)> value;
  std::function<bool(const Figure&, double)> reached;
  std::function<std::string(double)> format;
  size_t expected;  // figures that a complete measurement covers
};

void printGoal(const Goal& goal, const std::vector<Figure>& figures, double Timing::*clock) {
  std::string values;
  size_t covered = 0;
  bool all = true;
  for (const Figure& figure : figures) {
    if (!goal.covers(figure)) continue;
    ++covered;
    const double value = goal.value(figure, clock);
    const bool reached = value > 0 && goal.reached(figure, value);
    all = all && reached;
    values += (values.empty() ? "" : ", ") + figure.image + "/" + kKernelNames[figure.kernel] +
              " " + (value > 0 ? goal.format(value) : "-") + (reached ? "" : " (below)");
  }
  const char* verdict = covered == 0 ? "NOT MEASURED" : all ? "PASS" : "FAIL";
  std::printf("  %-4s %s%s\n       %s\n", verdict, goal.text.c_str(),
              covered != 0 && covered < goal.expected ? " [not all measured]" : "",
              values.empty() ? "-" : values.c_str());
}

// The filter's load time of the same picture at 2 characters per pixel, under the same kernel.
std::optional<Timing> twoCharLoad(const std::vector<Figure>& figures, const Figure& wide) {
  for (const Figure& figure : figures) {
    if (figure.image == "pal256" && figure.load() && figure.kernel == wide.kernel) {
      return figure.filter;
    }
  }
  return std::nullopt;
}

void printVerdicts(const std::vector<Figure>& figures, const Options& options) {
  const size_t kernels = options.kernels.size();
  auto ratio = [](double value) { return formatRatio(value); };
  auto share = [](double value) { return formatShare(value); };
  const bool compare = options.libxpm && kHaveLibxpm;
  std::vector<Goal> goals = {
      {"load >= 8x libXpm on both palette files, with both kernels",
       [](const Figure& f) { return f.verdict && f.load(); },
       [](const Figure& f, double Timing::*clock) { return f.vsLibxpm(clock); },
       [](const Figure&, double v) { return v >= kLoadVsLibxpm; }, ratio, 2 * kernels},
      {"save >= 6x libXpm with the buffering kernel, >= 4x with the unbuffered one",
       [](const Figure& f) { return f.verdict && !f.load(); },
       [](const Figure& f, double Timing::*clock) { return f.vsLibxpm(clock); },
       [](const Figure& f, double v) {
         return v >= (f.kernel == kBuffered ? kSaveVsLibxpmBuffered : kSaveVsLibxpmUnbuffered);
       },
       ratio, 2 * kernels},
      {"load >= 85% of the minimal read-decode-callback loop",
       [](const Figure& f) { return f.againstMinimal && f.load(); },
       [](const Figure& f, double Timing::*clock) { return f.ofMinimal(clock); },
       [](const Figure&, double v) { return v >= kLoadVsMinimal; }, share, 3 * kernels},
      {"save >= 75% of the minimal encode-and-write loop",
       [](const Figure& f) { return f.againstMinimal && !f.load(); },
       [](const Figure& f, double Timing::*clock) { return f.ofMinimal(clock); },
       [](const Figure&, double v) { return v >= kSaveVsMinimal; }, share, 3 * kernels},
      {"(for comparison) save >= 75% of a minimal encoder that also writes before every row",
       [](const Figure& f) { return f.againstMinimal && !f.load(); },
       [](const Figure& f, double Timing::*clock) { return f.ofRowWriting(clock); },
       [](const Figure&, double v) { return v >= kSaveVsMinimal; }, share, 3 * kernels},
      {"3 to 7 chars/pixel: load within 1.5x the time of the same picture at 2",
       [](const Figure& f) { return f.codeChars > 2 && f.load(); },
       [&figures](const Figure& f, double Timing::*clock) {
         std::optional<Timing> two = twoCharLoad(figures, f);
         return two && f.filter ? (*f.filter).*clock / (*two).*clock : 0.0;
       },
       [](const Figure&, double v) { return v <= kWideCodesVsTwo; }, ratio, kernels},
      {"3 to 7 chars/pixel: load >= 4x libXpm",
       [](const Figure& f) { return f.codeChars > 2 && f.load(); },
       [](const Figure& f, double Timing::*clock) { return f.vsLibxpm(clock); },
       [](const Figure&, double v) { return v >= kWideCodesVsLibxpm; }, ratio, kernels},
  };
  for (auto [clock, name] :
       {std::pair{&Timing::cpu, "CPU time"}, std::pair{&Timing::wall, "wall clock"}}) {
    std::printf("\nverdicts by %s:\n", name);
    for (const Goal& goal : goals) {
      if (!compare && goal.text.find("libXpm") != std::string::npos) {
        std::printf("  %-4s %s (%s)\n", "-", goal.text.c_str(),
                    kHaveLibxpm ? "--no-libxpm" : "libXpm not installed when this was built");
        continue;
      }
      printGoal(goal, figures, clock);
    }
  }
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
  // The benchmark lies in the build tree's bench/, away from the filter it measures.
  const char* named = std::getenv("XPMFILTER");
  auto filter =
      host::Filter::open(named != nullptr && *named != 0 ? named : XPM_BENCH_FILTER_PATH, &error);
  if (!filter) {
    std::fprintf(stderr, "cannot load the filter: %s\n", error.c_str());
    return 1;
  }
  standinExpectOrigin(XPM_ORIGIN);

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
  for (const char* side : {"filter", "minimal", "libxpm"})
    fs::create_directories(dir / side, fsError);

  std::printf("xpmfilter benchmark: median of %d runs, files in %s\n", options.runs,
              dir.string().c_str());
  std::vector<Subject> subjects = makeSubjects(options);
  bool ok = true;
  std::vector<Figure> figures;
  for (Subject& subject : subjects) {
    standinSetUnbuffered(0);
    if (!writeSubjectFile(*filter, subject, dir)) {
      ok = false;
      continue;
    }
    std::printf("  %-8s %s: %llu bytes of XPM text\n", subject.name.c_str(),
                subject.description.c_str(), static_cast<unsigned long long>(subject.fileBytes));
    std::fflush(stdout);
    const bool compare = options.libxpm && kHaveLibxpm && subject.palette;
    auto pixels = static_cast<double>(subject.image.width) * subject.image.height;
    auto bytes = static_cast<double>(subject.fileBytes);
    for (const char* operation : {"load", "save"}) {
      const bool load = std::strcmp(operation, "load") == 0;
      if (!(load ? options.load : options.save)) continue;
      if (!load && !subject.written()) continue;  // the writer makes only 1 and 2 chars/pixel
      // Every kernel's filter and minimal loops, then libXpm, in one alternating measurement.
      constexpr size_t kPerKernel = 3;  // the filter, the minimal loop, the row-writing encoder
      std::vector<Figure> group;
      std::vector<Operation> timed;
      for (int kernel : options.kernels) {
        standinSetUnbuffered(kernel == kUnbuffered ? 1 : 0);
        Figure figure{.image = subject.name,
                      .operation = operation,
                      .kernel = kernel,
                      .verdict = subject.verdict,
                      .againstMinimal = subject.againstMinimal,
                      .codeChars = subject.codeChars,
                      .textBytes = bytes,
                      .pixels = pixels};
        timed.push_back(underKernel(
            kernel, load ? prepareFilterLoad(*filter, subject, &figure.filterCalls)
                         : prepareFilterSave(*filter, subject, dir, &figure.filterCalls)));
        Operation minimal, rowWriting;
        if (subject.written()) {
          minimal = load ? prepareMinimalLoad(subject, &figure.minimalCalls)
                         : prepareMinimalSave(subject, dir, false, &figure.minimalCalls);
          if (!minimal) figure.minimalCalls = "failed";
        }
        if (subject.written() && !load) {
          rowWriting = prepareMinimalSave(subject, dir, true, &figure.rowWritingCalls);
          if (!rowWriting) figure.rowWritingCalls = "failed";
        }
        timed.push_back(underKernel(kernel, minimal));
        timed.push_back(underKernel(kernel, rowWriting));
        group.push_back(std::move(figure));
      }
      standinSetUnbuffered(0);
      if (compare) {
        timed.push_back(load ? prepareLibxpmRead(subject) : prepareLibxpmWrite(subject, dir));
      }
      auto medians = medianTimes(options.runs, timed);
      standinSetUnbuffered(0);
      for (size_t k = 0; k < group.size(); ++k) {
        Figure& figure = group[k];
        figure.filter = medians[kPerKernel * k];
        figure.minimal = medians[kPerKernel * k + 1];
        figure.rowWriting = medians[kPerKernel * k + 2];
        if (compare) figure.libxpm = medians.back();
        ok = ok && figure.filter && (!subject.written() || figure.minimal) &&
             (!subject.written() || load || figure.rowWriting) && (!compare || figure.libxpm);
        figures.push_back(std::move(figure));
      }
    }
  }
  printFigures(figures);
  printVerdicts(figures, options);

  if (removeDir) fs::remove_all(dir, fsError);
  return ok ? 0 : 1;
}
