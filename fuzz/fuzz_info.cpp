// fltInfo on arbitrary bytes: a clean 1 or -9, the image-information record written exactly on
// success, work and memory bounded by the file's size and a read block, nothing left live or
// open. A second path checks the answer: with one byte per kernelRead the probe gets its
// characters one at a time, and must give the same answer and leave the handle at the same place.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_host.h"

namespace {
constexpr char16_t kFile[] = u"mem:fuzz-info.xpm";
// The probe reads the signature and then the values string: at most one read per byte of each.
constexpr int64_t kReadSlack = 16;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzhost::beginRun();
  fuzzhost::putFile(kFile, data, size);
  const fuzzhost::InfoRun blocks = fuzzhost::info(kFile);
  StandinStats work = host::kernelStats();
  fuzzhost::require(work.reads <= 2 * static_cast<int64_t>(size) + kReadSlack,
                    "fltInfo read more often than the file has bytes");
  fuzzhost::require(work.peakBytes <= fuzzhost::INFO_MEMORY_MAX,
                    "fltInfo held more kernel memory than a read block");

  standinLimitReads(1);
  const fuzzhost::InfoRun bytes = fuzzhost::info(kFile);
  standinLimitReads(0);
  fuzzhost::require(blocks.result == bytes.result && blocks.width == bytes.width &&
                        blocks.height == bytes.height && blocks.bitsPerPixel == bytes.bitsPerPixel,
                    "one byte per read changed fltInfo's answer");
  fuzzhost::require(blocks.position == bytes.position,
                    "fltInfo left the handle elsewhere than with one byte per read");
  fuzzhost::endRun();
  return 0;
}
