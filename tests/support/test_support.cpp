#include "tests/support/test_support.h"

#include <cstdlib>

namespace xpmtest {

const host::Filter& filter() {
  static const host::Filter* loaded = [] {
    std::string error;
    auto opened = host::Filter::openDefault(&error);
    if (!opened) {
      std::fprintf(stderr, "cannot load the filter: %s\n", error.c_str());
      std::abort();
    }
    return opened.release();
  }();
  return *loaded;
}

StandinStats stats() {
  StandinStats now{};
  standinGetStats(&now);
  return now;
}

std::u16string memoryFile(std::string_view name, std::string_view bytes) {
  std::u16string fileName = host::toFileName(std::string("mem:") + std::string(name));
  standinPutMemoryFile(fileName.c_str(), bytes.data(), bytes.size());
  return fileName;
}

std::string memoryFileBytes(const std::u16string& name) {
  const uint8_t* data = nullptr;
  size_t size = 0;
  if (standinGetMemoryFile(name.c_str(), &data, &size) == 0) return {};
  return std::string(reinterpret_cast<const char*>(data), size);
}

void KernelTest::SetUp() {
  standinResetFaults();
  standinResetCounters();
  standinExpectOrigin(u"Common/xpm");
}

void KernelTest::TearDown() {
  standinResetFaults();
  StandinStats now = stats();
  EXPECT_EQ(now.liveBlocks, 0) << [] {
    std::string text(4096, '\0');
    text.resize(std::min(standinDescribeLiveBlocks(text.data(), text.size()), text.size() - 1));
    return text;
  }();
  EXPECT_EQ(now.openHandles, 0);
  EXPECT_EQ(now.errors, 0);
  standinExpectOrigin(nullptr);
  standinRemoveMemoryFiles();
}

}  // namespace xpmtest
