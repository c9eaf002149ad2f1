// The host controls of the stand-in kernel (its counters and in-memory files) are public:
// xpmfilter/standin.h. STANDIN_API marks what the kernel library exports, for the test controls
// of standin_controls.h too.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#define STANDIN_API
#else
#define STANDIN_API __attribute__((visibility("default")))
#endif

#include "xpmfilter/standin.h"
