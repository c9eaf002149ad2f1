// For each image, what examples/host.c prints for it, read through the host kit instead: the
// oracle the installed example hosts are compared with. "failed" for a file the filter refuses.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "host/host.h"

namespace {

uint32_t checksumOf(const host::LoadResult& loaded) {
  uint32_t checksum = 2166136261u;
  auto add = [&checksum](const uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i)
      checksum = (checksum ^ bytes[i]) * 16777619u;
  };
  const host::Image& image = loaded.image;
  for (int32_t row = 0; row < image.height; ++row)
    add(image.row(row), image.rowBytes());
  if (!loaded.paletteCleared) {
    add(image.palette.data(), static_cast<size_t>(image.colorCount) * FLT_PALETTE_ENTRY_BYTES);
  }
  return checksum;
}

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  std::unique_ptr<host::Filter> filter = host::Filter::openDefault(&error);
  if (!filter) {
    std::fprintf(stderr, "example_reference: %s\n", error.c_str());
    return 1;
  }
  for (int i = 1; i < argc; ++i) {
    host::LoadResult loaded = filter->load(host::toFileName(argv[i]));
    if (loaded.infoResult != FLT_OK || loaded.result != FLT_OK) {
      std::printf("failed\n");
      continue;
    }
    std::printf("%dx%d %d bits, %d colours, checksum %08x\n", loaded.facts.width,
                loaded.facts.height, loaded.facts.bitsPerPixel, loaded.image.colorCount,
                checksumOf(loaded));
  }
  return 0;
}
