// Shared fixtures: the filter loaded once, and the stand-in kernel's bookkeeping checked after
// every test (no live block, no open handle, no misuse).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"
#include "host/standin_kernel.h"

namespace xpmtest {

// The filter under test, loaded by path on first use.
const host::Filter& filter();

// Stand-in kernel counters now.
StandinStats stats();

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
