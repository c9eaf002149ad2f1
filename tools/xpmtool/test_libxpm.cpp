/*
 * Has libXpm decode a whole file and copies out its size and pixel colours, row by row; a file it
 * refuses gives a Reading with ok false.
 */
#include "tools/xpmtool/test_libxpm.h"

#include <X11/xpm.h>

namespace libxpm {

Reading read(const std::string& path) {
  Reading reading;
  XpmImage image{};
  XpmInfo info{};
  // libXpm takes a non-const char pointer, hence the copy.
  std::string name = path;
  if (XpmReadFileToXpmImage(name.data(), &image, &info) != XpmSuccess) return reading;
  reading.ok = true;
  reading.width = static_cast<int>(image.width);
  reading.height = static_cast<int>(image.height);
  for (unsigned i = 0; i < image.width * image.height; ++i) {
    const XpmColor& color = image.colorTable[image.data[i]];
    reading.colors.push_back(color.c_color != nullptr ? color.c_color : "");
  }
  XpmFreeXpmImage(&image);
  XpmFreeXpmInfo(&info);
  return reading;
}

}  // namespace libxpm
