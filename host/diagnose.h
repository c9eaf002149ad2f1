// Why the filter refused a file, in the module's own terms: the file's bytes go through the
// module's probe or load once more, through the stand-in kernel where they are, and the failure
// that the module notes where it arises comes back with its words. For hosts that explain a
// refusal to a person (xpmtool, the C API, the WebAssembly page); the filter itself answers only
// with a result code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "src/xpm/xpm.h"

namespace host {

// The entry point that refused the bytes.
enum class Refusal {
  Info,  // fltInfo: the probe
  Load,  // fltLoad: the loader
};

struct Diagnosis {
  XpmFailure failure;  // kind None when the module reads the bytes through
  std::string words;   // xpmFailureWords of the failure; empty for None
};

// The module's failure on these bytes. For Info, a file without the XPM comment whose values
// string is no better either is NotXpm rather than NoSignature. Thread-safe; the stand-in
// kernel's counters and faults apply to the work as to any other.
Diagnosis diagnose(std::string_view bytes, Refusal refusal);

// The same for the file the kernel opens under fileName (an in-memory file of the stand-in kernel
// or a disk file), read where it is; for a host that has made sure the file still holds the
// bytes the filter refused.
Diagnosis diagnoseFile(const std::u16string& fileName, Refusal refusal);

// The entry point whose result code is to be put in words.
enum class Call { Info, Load, Save };

// A result code in words, as far as the code alone tells: for what the module's own diagnosis
// does not explain (a file that cannot be opened, a picture the writer refuses).
std::string describeResult(int32_t result, Call call);

}  // namespace host
