// Peak memory of xpmtool's conversions, as figures: a 24-bit picture of SIZE x SIZE pixels of
// noise (every pixel its own colour, so nothing is palette-sized) is converted PNG -> XPM and
// XPM -> PNG, and each run's peak resident set is printed beside the raw picture's size. Figures,
// not verdicts: the program fails only when a conversion fails.
//   usage: xpmtool_memory XPMTOOL [SIZE] [DIRECTORY]
#include <fcntl.h>
#include <png.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int DEFAULT_SIZE = 1024;
constexpr int RGB_BYTES = 3;
constexpr double MEBIBYTE = 1024.0 * 1024.0;
// Linux gives ru_maxrss in this unit, so peaks are multiplied by it to get bytes.
constexpr long long KIBIBYTES_PER_UNIT = 1024;  // ru_maxrss counts kibibytes

// Writes an 8-bit RGB picture of size x size random pixels; false when the file cannot be opened,
// written or closed.
bool writeNoisePng(const std::string& path, int size) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports an error by jumping back here, where the structures and the file are released.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    return false;
  }
  png_init_io(png, file);
  // Level 1 is the fastest, and noise would hardly shrink more at a higher one.
  png_set_compression_level(png, 1);
  png_set_IHDR(png, info, png_uint_32(size), png_uint_32(size), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // The fixed seed gives the same picture on every run, so figures of different runs can be
  // compared.
  std::mt19937 random(1);
  std::vector<png_byte> row(size_t(size) * RGB_BYTES);
  for (int y = 0; y < size; ++y) {
    for (png_byte& byte : row)
      byte = static_cast<png_byte>(random());
    png_write_row(png, row.data());
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  // Buffered bytes may reach the disk only at the close, so its result counts as part of the
  // writing.
  return std::fclose(file) == 0;
}

// Runs the program with its arguments; the child's peak resident set in bytes, or -1.
long long peakOf(const std::vector<std::string>& command) {
  pid_t child = ::fork();
  if (child == 0) {
    int devnull = ::open("/dev/null", O_WRONLY);
    // The tool's standard output is dropped, so that it does not mix with the figures; its error
    // messages still show.
    if (devnull >= 0) ::dup2(devnull, STDOUT_FILENO);
    std::vector<char*> argv;
    for (const std::string& arg : command)
      argv.push_back(const_cast<char*>(arg.c_str()));
    // execv finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    // Reached only when execv failed. _Exit leaves without flushing the stdio buffers copied from
    // the parent, which would print their text twice; the status 127 makes the parent return -1.
    std::_Exit(127);
  }
  int status = 0;
  struct rusage usage {};
  // wait4 gives the usage of this one child, whereas getrusage for children would give the largest
  // of all those waited for so far.
  if (child < 0 || ::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return -1;
  }
  return static_cast<long long>(usage.ru_maxrss) * KIBIBYTES_PER_UNIT;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: xpmtool_memory XPMTOOL [SIZE] [DIRECTORY]\n");
    return 2;
  }
  std::string tool = argv[1];
  // A SIZE that is not a number reads as 0, which libpng refuses as a width, so the program ends
  // with status 1.
  int size = argc > 2 ? std::atoi(argv[2]) : DEFAULT_SIZE;
  // Without a DIRECTORY the process id makes the name this run's own, and the directory is removed
  // at the end.
  std::filesystem::path directory = argc > 3 ? std::filesystem::path(argv[3])
                                             : std::filesystem::temp_directory_path() /
                                                   ("xpmtool-memory-" + std::to_string(::getpid()));
  std::filesystem::create_directories(directory);
  std::string png = (directory / "noise.png").string();
  std::string xpm = (directory / "noise.xpm").string();
  std::string back = (directory / "back.png").string();
  if (!writeNoisePng(png, size)) {
    std::fprintf(stderr, "xpmtool_memory: cannot write %s\n", png.c_str());
    return 1;
  }
  // The first factor is a double, so the product cannot overflow an int. At the default size it is
  // 1024 x 1024 x 3 bytes, 3.0 MiB.
  double raw = double(size) * size * RGB_BYTES;
  // What the program takes before any picture, subtracted from the other peaks below.
  long long idle = peakOf({tool, "--version"});
  // This run must come first of the three: the next two read the XPM file it writes.
  long long toXpm = peakOf({tool, "convert", png, xpm});
  long long toPng = peakOf({tool, "convert", xpm, back});
  long long info = peakOf({tool, "info", xpm});
  auto bytes = [](const std::string& path) {
    std::error_code error;
    return double(std::filesystem::file_size(path, error));
  };
  std::printf("picture %d x %d at 24 bits: raw %.1f MiB; PNG %.1f MiB, XPM %.1f MiB\n", size, size,
              raw / MEBIBYTE, bytes(png) / MEBIBYTE, bytes(xpm) / MEBIBYTE);
  std::printf("peak resident set of xpmtool --version (the constant): %.1f MiB\n",
              double(idle) / MEBIBYTE);
  // Splits a peak into the constant and a multiple of the raw picture: with 3 MiB raw, 4 MiB idle
  // and a peak of 10 MiB, it prints 2.00 x the raw picture + 4.0 MiB.
  auto figure = [&](const char* what, long long peak) {
    std::printf("peak resident set of %-12s %8.1f MiB = %.2f x the raw picture + %.1f MiB\n", what,
                double(peak) / MEBIBYTE, double(peak - idle) / raw, double(idle) / MEBIBYTE);
  };
  figure("PNG -> XPM:", toXpm);
  figure("XPM -> PNG:", toPng);
  figure("info XPM:", info);
  bool failed = idle < 0 || toXpm < 0 || toPng < 0 || info < 0;
  // A directory the user named is kept, with the pictures in it.
  if (argc <= 3) std::filesystem::remove_all(directory);
  if (failed) std::fprintf(stderr, "xpmtool_memory: a conversion failed\n");
  return failed ? 1 : 0;
}
