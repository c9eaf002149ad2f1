// Shared fixtures: the filter loaded once, and the stand-in kernel's bookkeeping checked after
// every test (no live block, no open handle, no misuse).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"
#include "host/standin_controls.h"

namespace xpmtest {

// The filter under test, loaded by path on first use.
const host::Filter& filter();

// A stand-in kernel memory limit with room for a save's pair block but none for its output block:
// the writer then collects its text in the line buffer and also writes inside rows.
inline constexpr int64_t PAIR_BLOCK_MEMORY = 4096;

// Stand-in kernel counters now.
inline StandinStats stats() {
  return host::kernelStats();
}

// The latest misuse the kernel counted, for a failed check to show.
std::string lastKernelError();
// No live block, no open handle and no misuse in the stand-in kernel now.
void expectNothingHeld(const std::string& what);

// An XPM text: the signature, the array's opening, the values string, the colour entries and the
// rows, each a C string on a line of its own (the last row without a comma), then tail.
std::string xpmText(std::string_view values, const std::vector<std::string>& colors,
                    const std::vector<std::string>& rows, std::string_view tail = "};\n",
                    std::string_view lineEnd = "\n");

// Direct colour: the two-character code of byte value k, the 256 colour entries that define
// them, and a row string of the codes of some bytes.
std::string directCode(int k);
std::vector<std::string> directColors();
std::string directRow(const std::vector<uint8_t>& bytes);

// Puts text into an in-memory file of the stand-in kernel and returns its name.
std::u16string memoryFile(std::string_view name, std::string_view bytes);
// The bytes of an in-memory file ("" when there is none).
std::string memoryFileBytes(const std::u16string& name);

// Every test starts with fresh counters and no faults, expects all kernel calls of the filter to
// name the module's origin, and ends with nothing live and nothing open.
class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

}  // namespace xpmtest
