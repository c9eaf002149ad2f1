// show: each picture drawn in the terminal. A character cell holds two pixels, the upper-half
// block in the top pixel's colour over the bottom pixel's as background, in 24-bit colour; a
// picture wider than the terminal is scaled down by whole factors, each cell averaging its block.
// Rows are added as the filter or libpng delivers them, so only the scaled picture is held.
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "front/check.h"
#include "front/color_entries.h"
#include "front/picture.h"
#include "front/png_io.h"
#include "host/xpm_file.h"
#include "tools/xpmtool/commands.h"
#include "tools/xpmtool/files.h"
#include "tools/xpmtool/progress.h"
#include "tools/xpmtool/standard_output.h"

namespace xpmtool {

// The front-end library is this program's vocabulary.
using namespace front;
namespace {

constexpr int DEFAULT_COLUMNS = 80;
constexpr int CHECKER_SQUARE = 4;  // output pixels per square of the transparency checkerboard
constexpr unsigned CHECKER_LIGHT = 204;
constexpr unsigned CHECKER_DARK = 153;
constexpr char UPPER_HALF_BLOCK[] = "\u2580";
// Plain text: darker pixels take denser characters; a transparent cell is blank.
constexpr char PLAIN_RAMP[] = "@%#*+=-:.";
constexpr unsigned HALF_ALPHA = 128;

// The columns of the terminal on standard output, else COLUMNS, else 80.
int terminalColumns() {
  // When output goes to a file or pipe the ioctl fails, and a terminal may report zero columns;
  // both fall through to COLUMNS. atoi gives 0 for text that is no number, so the result is at
  // least 1, which ScaledPicture needs as a divisor.
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  const char* columns = std::getenv("COLUMNS");
  int fromEnvironment = columns != nullptr ? std::atoi(columns) : 0;
  return fromEnvironment > 0 ? fromEnvironment : DEFAULT_COLUMNS;
}

// The picture scaled down by a whole factor as its rows arrive: each output pixel sums its
// block's colours laid over the checkerboard, and its alpha.
class ScaledPicture {
 public:
  // The factor is rounded up so that the picture fits, and is at least 1 so that it is not
  // enlarged: 200 pixels over 80 columns give factor 3 and an output 67 wide. The height uses the
  // same factor, also rounded up, so a last partial block still gets a pixel. factor_ must stay
  // declared before width_ and height_, whose initialisers read it.
  ScaledPicture(int32_t width, int32_t height, int columns)
      : factor_(std::max<int32_t>(1, (width + columns - 1) / columns)),
        width_((width + factor_ - 1) / factor_),
        height_((height + factor_ - 1) / factor_),
        sums_(size_t(width_) * size_t(height_)) {}

  void addRow(const ImageFormat& format, const uint8_t* row, int32_t y) {
    colors_.resize(size_t(std::max(format.width, 0)));
    decodeRow(format, row, colors_.data());
    int32_t oy = y / factor_;
    if (oy >= height_) return;
    for (int32_t x = 0; x < format.width; ++x) {
      int32_t ox = x / factor_;
      if (ox >= width_) break;
      Sum& sum = sums_[size_t(oy) * size_t(width_) + size_t(ox)];
      const Rgba& c = colors_[size_t(x)];
      unsigned back = checker(ox, oy);
      // Blends one component with the checkerboard by alpha: OPAQUE leaves the component as it is,
      // zero leaves only the square's shade. The square is chosen by output position, so a whole
      // block shares one shade and the pattern keeps its size at any scale.
      auto over = [&](uint8_t component) {
        return (component * c.alpha + back * (OPAQUE - c.alpha)) / OPAQUE;
      };
      sum.red += over(c.red);
      sum.green += over(c.green);
      sum.blue += over(c.blue);
      sum.alpha += c.alpha;
      ++sum.count;
    }
  }

  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  // The averaged pixel; alpha tells the plain text where the picture is transparent.
  Rgba at(int32_t x, int32_t y) const {
    const Sum& sum = sums_[size_t(y) * size_t(width_) + size_t(x)];
    // A pixel that no row reached has no count to divide by, so it shows the bare checkerboard and
    // counts as transparent.
    if (sum.count == 0)
      return Rgba{uint8_t(checker(x, y)), uint8_t(checker(x, y)), uint8_t(checker(x, y)),
                  TRANSPARENT};
    // Dividing by the pixels really added keeps edge blocks right: at width 200 and factor 3 the
    // last column averages 2 source columns, not 3.
    auto average = [&](uint64_t total) { return static_cast<uint8_t>(total / sum.count); };
    return Rgba{average(sum.red), average(sum.green), average(sum.blue), average(sum.alpha)};
  }

 private:
  struct Sum {
    uint64_t red = 0;
    uint64_t green = 0;
    uint64_t blue = 0;
    uint64_t alpha = 0;
    uint64_t count = 0;
  };
  static unsigned checker(int32_t x, int32_t y) {
    // Squares alternate along both axes: (0, 0) is light, (4, 0) dark and (4, 4) light again.
    return ((x / CHECKER_SQUARE + y / CHECKER_SQUARE) % 2) == 0 ? CHECKER_LIGHT : CHECKER_DARK;
  }

  int32_t factor_;
  int32_t width_;
  int32_t height_;
  std::vector<Sum> sums_;
  std::vector<Rgba> colors_;
};

void printInColor(const ScaledPicture& picture) {
  std::string line;
  for (int32_t y = 0; y < picture.height(); y += 2) {
    line.clear();
    for (int32_t x = 0; x < picture.width(); ++x) {
      Rgba top = picture.at(x, y);
      char cell[64];
      if (y + 1 < picture.height()) {
        Rgba bottom = picture.at(x, y + 1);
        std::snprintf(cell, sizeof cell, "\033[38;2;%d;%d;%dm\033[48;2;%d;%d;%dm", top.red,
                      top.green, top.blue, bottom.red, bottom.green, bottom.blue);
      } else {
        // An odd height leaves the last line without a bottom pixel; code 49 selects the
        // terminal's default background for that lower half.
        std::snprintf(cell, sizeof cell, "\033[38;2;%d;%d;%dm\033[49m", top.red, top.green,
                      top.blue);
      }
      line += cell;
      line += UPPER_HALF_BLOCK;
    }
    line += "\033[0m\n";
    printText(line);
  }
}

void printPlain(const ScaledPicture& picture) {
  constexpr size_t LEVELS = sizeof PLAIN_RAMP - 1;
  std::string line;
  for (int32_t y = 0; y < picture.height(); y += 2) {
    line.clear();
    for (int32_t x = 0; x < picture.width(); ++x) {
      Rgba top = picture.at(x, y);
      // The missing bottom row of an odd height counts as transparent, so the top pixel alone
      // decides the cell.
      Rgba bottom = y + 1 < picture.height() ? picture.at(x, y + 1) : Rgba{0, 0, 0, TRANSPARENT};
      if (top.alpha < HALF_ALPHA && bottom.alpha < HALF_ALPHA) {
        line += ' ';
        continue;
      }
      // One character stands for two pixels: the top one wins, and the bottom one is used only
      // where the top is transparent.
      Rgba shown = top.alpha >= HALF_ALPHA ? top : bottom;
      // Rec. 601 luma, 0 to 255.
      unsigned luma = (299u * shown.red + 587u * shown.green + 114u * shown.blue) / 1000u;
      // The ramp has 9 characters: luma 0 gives index 0, '@'; 128 gives 1152 / 256 = 4, '+'; 255
      // gives 8, '.'.
      line += PLAIN_RAMP[std::min<size_t>(LEVELS - 1, luma * LEVELS / 256)];
    }
    // On a line of blanks alone find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole
    // line is erased and just the newline is printed.
    line.erase(line.find_last_not_of(' ') + 1);
    printText(line + "\n");
  }
}

class Show {
 public:
  Show(const host::Filter& filter, const Settings& settings)
      : filter_(filter), settings_(settings), color_(colorWanted(settings.color, STDOUT_FILENO)) {}

  int run() {
    bool allShown = true;
    int columns = terminalColumns();
    for (const std::string& file : settings_.operands) {
      Report report;
      std::string reason;
      std::unique_ptr<ScaledPicture> picture;
      std::string heading;
      if (!load(file, columns, &picture, &heading, &reason)) {
        report.add(file, reason);
        allShown = false;
      }
      Terminal::get().print(report);
      // load leaves picture empty when it fails, so this skips the failed file and goes on to the
      // next; the exit status still tells of it.
      if (!picture) continue;
      printLine(heading);
      color_ ? printInColor(*picture) : printPlain(*picture);
      flushStandardOutput();
    }
    return allShown ? EXIT_SUCCEEDED : EXIT_FILE_FAILED;
  }

 private:
  bool load(const std::string& file, int columns, std::unique_ptr<ScaledPicture>* picture,
            std::string* heading, std::string* reason) {
    Input input;
    if (!input.open(file, settings_.limits(), reason)) return false;
    if (input.format() == Format::Png) return loadPng(input, columns, picture, heading, reason);
    const host::XpmReader reader(
        filter_, input.version(),
        host::ReadOptions{settings_.limits(), settings_.opaque, NEITHER_FORMAT});
    host::FileFacts facts;
    host::FileFailure failure;
    if (!reader.facts(&facts, &failure)) return (*reason = failure.words, false);
    ImageFormat format;
    // Must run before onRow, which uses the picture and the format set here. format is declared
    // outside the callbacks because the heading needs its palette count afterwards.
    auto start = [&](const std::vector<Rgba>& palette, std::string*) {
      format = xpmFormat(facts, palette);
      *picture = std::make_unique<ScaledPicture>(format.width, format.height, columns);
      return true;
    };
    auto onRow = [&](const uint8_t* row, int32_t y, std::string*) {
      (*picture)->addRow(format, row, y);
      return true;
    };
    if (!reader.rows(facts, start, onRow, &failure)) {
      // Rows may already have been added when the read fails; dropping the picture keeps run from
      // drawing part of an image.
      picture->reset();
      *reason = failure.words;
      return false;
    }
    *heading = file + ": " + std::to_string(facts.width) + " x " + std::to_string(facts.height) +
               ", " + std::to_string(facts.bitsPerPixel) + " bits per pixel" +
               (facts.bitsPerPixel == DEPTH_PALETTE
                    ? ", " + counted(format.palette.size(), "colour", "colours")
                    : "");
    return true;
  }

  bool loadPng(Input& input, int columns, std::unique_ptr<ScaledPicture>* picture,
               std::string* heading, std::string* reason) {
    // bytes has to live as long as reader, which is given a pointer and a length; pngKind also
    // reads it for the heading.
    const std::vector<uint8_t> bytes = input.takeBytes();
    PngReader reader(bytes.data(), bytes.size(), settings_.limits());
    if (!reader.open(reason)) return false;
    const ImageFormat& format = reader.format();
    // Handed over after the last row, so a failed read leaves *picture empty.
    auto scaled = std::make_unique<ScaledPicture>(format.width, format.height, columns);
    std::vector<uint8_t> row(format.rowBytes());
    for (int32_t y = 0; y < format.height; ++y) {
      if (!reader.readRow(row.data(), reason)) return false;
      scaled->addRow(format, row.data(), y);
    }
    *picture = std::move(scaled);
    *heading = input.path() + ": " + std::to_string(format.width) + " x " +
               std::to_string(format.height) + ", PNG, " + pngKind(bytes);
    return true;
  }

  // Held by reference, so both must outlive the object; in runShow the temporary lives until run
  // returns.
  const host::Filter& filter_;
  const Settings& settings_;
  bool color_;
};

}  // namespace

int runShow(const host::Filter& filter, const Settings& settings) {
  return Show(filter, settings).run();
}

}  // namespace xpmtool
