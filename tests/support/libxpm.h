// libXpm's reading of an XPM file, the suite's other decoder. Kept apart from the tests because
// the X11 headers define macros (None, Status, Bool) that clash with ordinary names.
#pragma once

#include <string>
#include <vector>

namespace libxpm {

struct Reading {
  bool ok = false;
  int width = 0;
  int height = 0;
  // The 'c' value of each colour entry, in the file's order ("" for an entry without one).
  std::vector<std::string> entryColors;
  std::vector<unsigned> indices;    // each pixel's colour entry, rows from the top
  std::vector<std::string> colors;  // each pixel's colour as libXpm gives it ("None", "#rrggbb..")
};

Reading read(const std::string& path);

}  // namespace libxpm
