// The codec's one face: everything outside src/xpm/ (the entry points, the host kit, the front
// ends, the tests and benchmarks) includes this header and no other of the codec's. The codec
// knows nothing of the host's records; the entry points translate them into its targets and
// sources and map its failures to result codes.
//   format.h         the format's limits, the values string's numbers, the None name, and the
//                    origin the codec names in the kernel's bookkeeping (XPM_ORIGIN)
//   failure.h        why a stage failed, where, and in words (xpmFailureWords)
//   header.h         the probe (xpmProbe) and the values string's stage
//   loader.h         xpmLoad: a file into a load target, row by row
//   writer.h         xpmSave: a save source into a file, and the layout it writes
//   colors.h         colour values: hexadecimal forms, the colour name table, the None colour
//   color_section.h  the colour section as a host reads it: each entry's code, values by key,
//                    None and offset, read as the loader reads them
//   reader.h, color_entry.h
//                    the character reader and the entry reader: the codec's named steps, which
//                    its own tests drive
#pragma once

#include "src/xpm/color_entry.h"
#include "src/xpm/color_section.h"
#include "src/xpm/colors.h"
#include "src/xpm/failure.h"
#include "src/xpm/format.h"
#include "src/xpm/header.h"
#include "src/xpm/loader.h"
#include "src/xpm/reader.h"
#include "src/xpm/writer.h"
