// The XPM module as the entry points use it: the probe, the loader and the writer, each noting
// why it failed in an XpmFailure. The module knows nothing of the host's records; the entry
// points translate them into the targets and sources below and map a failure to a result code.
#pragma once

#include "src/xpm/failure.h"
#include "src/xpm/header.h"
#include "src/xpm/loader.h"
#include "src/xpm/writer.h"
