/*
 * Reads an XPM file through libXpm and copies its size, colour entries and pixels into a Reading,
 * so that the library's structures can be freed before it returns; a failed read leaves ok false.
 */
#include "tests/support/libxpm.h"

#include <X11/xpm.h>

namespace libxpm {

Reading read(const std::string& path) {
  Reading reading;
  XpmImage image{};
  XpmInfo info{};
  // XpmReadFileToXpmImage takes a non-const char pointer, hence the copy.
  std::string name = path;
  if (XpmReadFileToXpmImage(name.data(), &image, &info) != XpmSuccess) return reading;
  reading.ok = true;
  reading.width = static_cast<int>(image.width);
  reading.height = static_cast<int>(image.height);
  for (unsigned k = 0; k < image.ncolors; ++k) {
    const char* color = image.colorTable[k].c_color;
    reading.entryColors.push_back(color != nullptr ? color : "");
  }
  for (unsigned i = 0; i < image.width * image.height; ++i) {
    reading.indices.push_back(image.data[i]);
    reading.colors.push_back(reading.entryColors[image.data[i]]);
  }
  XpmFreeXpmImage(&image);
  XpmFreeXpmInfo(&info);
  return reading;
}

}  // namespace libxpm
