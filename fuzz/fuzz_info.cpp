// fltInfo on arbitrary bytes: a clean 1 or -9, the image-information record written exactly on
// success, work bounded by the file's size, nothing left live or open.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_host.h"

namespace {
constexpr char16_t kFile[] = u"mem:fuzz-info.xpm";
// The probe reads the signature and then the values string, one byte per kernelRead.
constexpr int64_t kReadSlack = 16;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzhost::beginRun();
  fuzzhost::info(fuzzhost::putFile(kFile, data, size));
  StandinStats work = fuzzhost::stats();
  fuzzhost::require(work.reads <= 2 * static_cast<int64_t>(size) + kReadSlack,
                    "fltInfo read more often than the file has bytes");
  fuzzhost::require(work.allocations == 0 || work.peakBytes <= fuzzhost::KERNEL_MEMORY_LIMIT,
                    "fltInfo took memory beyond the kernel's limit");
  fuzzhost::endRun();
  return 0;
}
