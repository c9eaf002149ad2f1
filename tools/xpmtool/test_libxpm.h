// libXpm's reading of an XPM file, kept apart from the tests because the X11 headers define
// macros (None, Status, Bool) that clash with ordinary names.
#pragma once

#include <string>
#include <vector>

namespace libxpm {

struct Reading {
  bool ok = false;
  int width = 0;
  int height = 0;
  std::vector<std::string> colors;  // each pixel's colour as libXpm gives it ("None", "#rrggbb..")
};

Reading read(const std::string& path);

}  // namespace libxpm
