// The fuzzers' host: it builds the filter's requests as an imaging toolkit does, checks every
// callback against its protocol, and after every run makes sure that the stand-in kernel has no
// live block, no open handle and saw no misuse. Any broken rule aborts, so libFuzzer keeps the
// input.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/standin_controls.h"
#include "xpmfilter/records.h"

namespace fuzzhost {

// What the fuzzers' kernel has to give: enough for any small image, little enough to stay fast.
inline constexpr int64_t KERNEL_MEMORY_LIMIT = int64_t{32} << 20;
// What fltInfo may hold at its peak, whatever the file: a read block, far below the kernel's limit.
inline constexpr int64_t INFO_MEMORY_MAX = int64_t{1} << 20;

// Prints the reason and aborts.
[[noreturn]] void fail(const char* what);
inline void require(bool condition, const char* what) {
  if (!condition) fail(what);
}

// Before a run: the kernel's origin check and memory limit, fresh counters, no faults, no memory
// files.
void beginRun();
// After a run: nothing live, nothing open, no misuse.
void endRun();

// The filter linked into the fuzzer, as the host kit calls it.
const host::Filter& filter();

// The in-memory file every fuzzer reads: name and bytes.
const char16_t* putFile(const char16_t* name, const uint8_t* data, size_t size);
std::vector<uint8_t> fileBytes(const char16_t* name);

// fltInfo on the file, opened and closed by the host around the call.
struct InfoRun {
  int32_t result = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t bitsPerPixel = 0;
  int64_t position = 0;  // where fltInfo left the handle
  bool operator==(const InfoRun&) const = default;
};
// Also checks the record: written completely and correctly on success, untouched otherwise.
InfoRun info(const char16_t* name);

struct LoadControl {
  // Bytes of each delivered row the host copies, so the row buffer must hold them.
  size_t rowBytes = 0;
  // The host's bitmap, which the filter neither reads nor sets: it may differ from the file.
  int32_t bitmapWidth = 0;
  int32_t bitmapHeight = 0;
  int32_t bitmapBitsPerPixel = 0;
  // The callback for row stopRow returns stopResult (or throws when stopThrows); -1: never.
  int32_t stopRow = -1;
  int32_t stopResult = 0;
  bool stopThrows = false;
  // The image's height when fltInfo knew it, for the last-row flag; -1: unknown.
  int32_t knownHeight = -1;
};

struct LoadRun {
  int32_t result = 0;
  std::vector<host::RowCall> rows;  // the row bytes as the host copied them
  host::Palette palette{};
  int32_t colorCount = 0;
  bool paletteCleared = false;
  bool stopped = false;  // the stop row was reached
};

// fltLoad of the file into a host bitmap, with the row protocol checked on every call: rows in
// order from 0, flags 1 + 2 and the first/last-row bits, row count 1, the request's values passed
// back, nothing after a stopping callback, and the documented result codes.
LoadRun load(const char16_t* name, const LoadControl& control);

}  // namespace fuzzhost
