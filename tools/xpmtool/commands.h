// xpmtool's commands, each returning the program's exit status.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/host.h"
#include "tools/xpmtool/options.h"

namespace xpmtool {

// The bit depth and colour type of a PNG file that libpng opened: "8-bit RGBA".
std::string pngKind(const std::vector<uint8_t>& bytes);

int runInfo(const host::Filter& filter, const Settings& settings);
int runCheck(const host::Filter& filter, const Settings& settings);
int runShow(const host::Filter& filter, const Settings& settings);
int runConvert(const host::Filter& filter, const Settings& settings);

}  // namespace xpmtool
