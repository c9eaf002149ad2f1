// The filter keeps no state between or during calls: many threads saving and loading different
// files through one loaded filter get exactly what one thread gets, file for file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;

constexpr int32_t kDepths[] = {8, 16, 24, 32};
constexpr size_t kFiles = 48;
constexpr size_t kRounds = 3;  // each thread goes through its files this often

// A picture that differs from file to file in size, depth and contents.
host::Image pictureFor(size_t index) {
  const int32_t bits = kDepths[index % std::size(kDepths)];
  const auto width = static_cast<int32_t>(1 + (index * 7) % 61);
  const auto height = static_cast<int32_t>(1 + (index * 5) % 43);
  host::Image image = host::Image::create(width, height, bits);
  uint32_t state = static_cast<uint32_t>(index) * 2654435761u + 1;
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return static_cast<uint8_t>(state >> 24);
  };
  if (bits == 8) {
    image.colorCount = static_cast<int32_t>(2 + index % 200);
    for (int32_t c = 0; c < image.colorCount; ++c)
      image.setColor(c, next(), next(), next());
    for (uint8_t& pixel : image.pixels)
      pixel = static_cast<uint8_t>(next() % static_cast<uint32_t>(image.colorCount));
  } else {
    // Few distinct pixels for the larger pictures, so that both small and large colour tables
    // occur.
    const uint32_t kinds = index % 3 == 0 ? 4 : 256;
    for (uint8_t& byte : image.pixels)
      byte = static_cast<uint8_t>(next() % kinds);
  }
  return image;
}

// What a save produced, or what a load delivered: everything a host can see.
struct Outcome {
  int32_t result = 0;
  std::string bytes;  // the saved file
  int32_t colorCount = 0;
  std::vector<uint8_t> pixels;
  std::vector<uint8_t> palette;
  size_t calls = 0;

  bool operator==(const Outcome&) const = default;
};

class ThreadsTest : public xpmtest::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    dir_ = fs::temp_directory_path() / ("xpm-threads-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
    for (size_t i = 0; i < kFiles; ++i)
      pictures_.push_back(pictureFor(i));
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
    KernelTest::TearDown();
  }

  // File i of a run: even files on disk, odd ones in the kernel's memory, so that both kinds of
  // kernel file are used at once. Each run has a directory of its own and the same file names,
  // which the saved files name their arrays after.
  static std::string fileName(size_t i) { return "image" + std::to_string(i) + ".xpm"; }
  std::u16string target(size_t i, const std::string& run) const {
    if (i % 2 == 0) return host::toFileName(diskPath(i, run).string());
    return host::toFileName("mem:" + run + "/" + fileName(i));
  }
  fs::path diskPath(size_t i, const std::string& run) const { return dir_ / run / fileName(i); }

  Outcome save(size_t i, const std::string& run) const {
    if (i % 2 == 0)
      fs::create_directories(diskPath(i, run).parent_path());
    else
      xpmtest::memoryFile(run + "/" + fileName(i), "");
    Outcome outcome;
    outcome.result = xpmtest::filter().save(pictures_[i], target(i, run)).result;
    outcome.bytes = i % 2 == 0 ? xpmtest::diskFileBytes(diskPath(i, run).string())
                               : xpmtest::memoryFileBytes(target(i, run));
    return outcome;
  }

  static Outcome load(const std::u16string& file) {
    host::LoadResult loaded = xpmtest::filter().load(file);
    Outcome outcome;
    outcome.result = loaded.result;
    outcome.colorCount = loaded.image.colorCount;
    outcome.pixels = loaded.image.pixels;
    outcome.palette.assign(loaded.image.palette.begin(), loaded.image.palette.end());
    outcome.calls = loaded.calls.size();
    return outcome;
  }

  fs::path dir_;
  std::vector<host::Image> pictures_;
};

TEST_F(ThreadsTest, ParallelSavesAndLoadsMatchSerialOnes) {
  // One thread first: every file saved, then loaded back from what was saved.
  std::vector<Outcome> serialSaves, serialLoads;
  for (size_t i = 0; i < kFiles; ++i) {
    serialSaves.push_back(save(i, "serial"));
    ASSERT_EQ(serialSaves.back().result, 1) << "file " << i;
    serialLoads.push_back(load(target(i, "serial")));
    ASSERT_EQ(serialLoads.back().result, 1) << "file " << i;
  }

  // Then many threads, each saving its files under names of its own and loading the serial
  // files, all at once and several times over. The results are kept and compared afterwards.
  const size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 4, 16);
  std::vector<std::vector<Outcome>> saves(kFiles), loads(kFiles);
  std::atomic<bool> go{false};
  std::vector<std::thread> workers;
  for (size_t t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      while (!go.load())
        std::this_thread::yield();
      for (size_t round = 0; round < kRounds; ++round) {
        for (size_t i = t; i < kFiles; i += threads) {
          saves[i].push_back(save(i, "thread" + std::to_string(round)));
          loads[i].push_back(load(target(i, "serial")));
        }
      }
    });
  }
  go = true;
  for (std::thread& worker : workers)
    worker.join();

  for (size_t i = 0; i < kFiles; ++i) {
    ASSERT_EQ(saves[i].size(), kRounds);
    for (size_t round = 0; round < kRounds; ++round) {
      EXPECT_TRUE(saves[i][round] == serialSaves[i]) << "save of file " << i << ", round " << round;
      EXPECT_TRUE(loads[i][round] == serialLoads[i]) << "load of file " << i << ", round " << round;
    }
  }
}

}  // namespace
