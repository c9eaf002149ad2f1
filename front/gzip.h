// gzip-compressed XPM files (icon.xpm.gz), read by their content and written when the output's
// name ends so, through zlib.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace xpmtool {

// The most bytes a compressed input may expand to: far above any XPM the filter loads, and a
// bound on what a small compressed file can make xpmtool hold.
inline constexpr size_t GZIP_EXPANDED_MAX = size_t{1} << 30;

// Whether an output of this name is compressed: it ends in ".gz".
bool isGzipName(const std::string& path);

// The expanded bytes of every gzip member of data; false with a reason when the data is damaged
// or expands beyond GZIP_EXPANDED_MAX.
bool gunzip(const std::vector<uint8_t>& data, std::vector<uint8_t>* expanded, std::string* reason);
bool gzip(const std::vector<uint8_t>& data, std::vector<uint8_t>* compressed, std::string* reason);

}  // namespace xpmtool
