#include "tests/support/test_support.h"

#include <cstdlib>

#include "src/xpm/kernel_guard.h"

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

std::string lastKernelError() {
  std::string text(512, '\0');
  text.resize(std::min(standinLastError(text.data(), text.size()), text.size() - 1));
  return text;
}

void expectNothingHeld(const std::string& what) {
  StandinStats now = stats();
  EXPECT_EQ(now.liveBlocks, 0) << what;
  EXPECT_EQ(now.openHandles, 0) << what;
  EXPECT_EQ(now.errors, 0) << what << ": " << lastKernelError();
}

std::string xpmText(std::string_view values, const std::vector<std::string>& colors,
                    const std::vector<std::string>& rows, std::string_view tail,
                    std::string_view lineEnd) {
  std::string text;
  text.append("/* XPM */").append(lineEnd);
  text.append("static char *image[] = {").append(lineEnd);
  auto string = [&text, lineEnd](std::string_view body, bool comma) {
    text.append("\"").append(body).append(comma ? "\"," : "\"").append(lineEnd);
  };
  string(values, true);
  for (const std::string& color : colors)
    string(color, true);
  for (size_t i = 0; i < rows.size(); ++i)
    string(rows[i], i + 1 < rows.size());
  return text.append(tail);
}

// Codes apart from the writer's alphabet, a blank among their characters, so that the loader's
// tests rely on nothing the writer chooses.
std::string directCode(int k) {
  static constexpr std::string_view FIRST = " .XO";
  static constexpr std::string_view SECOND =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+@";
  return {FIRST[static_cast<size_t>(k / 64)], SECOND[static_cast<size_t>(k % 64)]};
}

std::vector<std::string> directColors() {
  std::vector<std::string> colors;
  for (int k = 0; k < 256; ++k)
    colors.push_back(directCode(k) + " c #000000");
  return colors;
}

std::string directRow(const std::vector<uint8_t>& bytes) {
  std::string row;
  for (uint8_t byte : bytes)
    row += directCode(byte);
  return row;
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
  standinExpectOrigin(XPM_ORIGIN);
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
  EXPECT_EQ(now.errors, 0) << lastKernelError();
  standinExpectOrigin(nullptr);
  standinRemoveMemoryFiles();
}

}  // namespace xpmtest
