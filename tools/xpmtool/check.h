// check: which colour entries of an XPM file the filter shows otherwise than X11 readers do.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tools/xpmtool/progress.h"
#include "tools/xpmtool/xpm_scan.h"

namespace xpmtool {

// The colour notes of a scan that change what the user sees: None counts only when it stays
// opaque.
size_t changedEntries(const XpmScan& scan, bool opaque);

// The notes of an entry in words, one line each; a name cut to its first word says what that
// word gives in the same line.
std::vector<std::string> notesInWords(const ColorEntryReport& entry, bool opaque);

// The report of one file; false when something changes or the file cannot be read.
bool checkOf(const std::string& file, bool opaque, std::vector<std::string>* lines, Report* report);

}  // namespace xpmtool
