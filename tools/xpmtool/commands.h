// xpmtool's commands, each returning the program's exit status.
#pragma once

#include "host/host.h"
#include "tools/xpmtool/options.h"

namespace xpmtool {

int runInfo(const host::Filter& filter, const Settings& settings);
int runCheck(const host::Filter& filter, const Settings& settings);
int runShow(const host::Filter& filter, const Settings& settings);
int runConvert(const host::Filter& filter, const Settings& settings);

}  // namespace xpmtool
