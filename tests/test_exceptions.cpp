// Exceptions from the host's side of the boundary. One that a host callback or a kernel service
// throws during fltSave or fltInfo reaches the host as it was thrown, with every kernel block of
// the call released, every file the filter opened closed, and no further host callback (in
// particular no saveEndCallback) while it is in flight. fltLoad turns any of them into -9.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "xpmfilter/kernel.h"

namespace {

using xpmtest::expectNothingHeld;
using xpmtest::filter;
using xpmtest::KernelTest;

// A type of the host's own, related to nothing the filter knows.
struct HostFault {
  int tag;
};

constexpr int kCallbackTag = 7;
constexpr int kKernelTag = 11;

// Set when the kernel throws, so that a host callback can tell it runs while the exception is in
// flight.
bool kernelRaised = false;

void raiseFromKernel() {
  kernelRaised = true;
  throw HostFault{kKernelTag};
}

// Far more kernel calls of one kind than any of these small operations make.
constexpr int64_t kMaxCalls = 10'000;

struct Subject {
  std::string name;
  host::Image image;
};

// One character per pixel, two (with the pair block) and direct colour; rows longer than the line
// buffer, which a save without its output block writes in many pieces.
std::vector<Subject> subjects() {
  auto palette = [](int32_t colors) {
    host::Image image = host::Image::create(300, 4, 8);
    image.colorCount = colors;
    for (int32_t k = 0; k < colors; ++k)
      image.setColor(k, static_cast<uint8_t>(k), static_cast<uint8_t>(k * 3), 9);
    for (size_t i = 0; i < image.pixels.size(); ++i)
      image.pixels[i] = static_cast<uint8_t>(i * 7 % static_cast<size_t>(colors));
    return image;
  };
  host::Image direct = host::Image::create(90, 3, 24);
  direct.rowOrder = 0;
  for (size_t i = 0; i < direct.pixels.size(); ++i)
    direct.pixels[i] = static_cast<uint8_t>(i * 29);
  return {{"1 char/pixel", palette(30)}, {"2 chars/pixel", palette(200)}, {"24 bits", direct}};
}

std::string serviceName(int32_t service) {
  switch (service) {
    case STANDIN_SERVICE_READ:
      return "read";
    case STANDIN_SERVICE_WRITE:
      return "write";
    case STANDIN_SERVICE_SEEK:
      return "seek";
    default:
      return "allocation";
  }
}

// Runs save and returns the tag of the HostFault it let through, or -1 when none came.
int faultTag(const std::function<void()>& save) {
  try {
    save();
  } catch (const HostFault& fault) {
    return fault.tag;
  }
  return -1;
}

class ExceptionTest : public KernelTest {};

TEST_F(ExceptionTest, SaveCallbackExceptionsReachTheHost) {
  for (const Subject& subject : subjects()) {
    const std::u16string file = xpmtest::memoryFile("thrown.xpm", "");
    const std::string clean = [&] {
      EXPECT_EQ(filter().save(subject.image, file).result, FLT_OK);
      return xpmtest::memoryFileBytes(file);
    }();
    const int32_t rows = subject.image.height;

    // Which callback throws: the start callback, the row callback of the nth row asked for, or
    // the end callback (after a complete save, and after a row callback that failed).
    struct Case {
      std::string what;
      bool start = false;
      int32_t row = -1;  // position in the order of asking
      bool end = false;
      int32_t failRow = -1;
    };
    std::vector<Case> cases = {{"start", true}};
    for (int32_t n = 0; n < rows; ++n)
      cases.push_back({"row " + std::to_string(n), false, n});
    cases.push_back({"end", false, -1, true});
    cases.push_back({"end after a failed row", false, -1, true, 1});

    for (const Case& c : cases) {
      const std::string what = subject.name + ", " + c.what + " throws";
      host::SaveOptions options;
      std::vector<int32_t> asked;
      if (c.start) {
        options.startResult = [](FltBitmap*, uint32_t*) -> int32_t {
          throw HostFault{kCallbackTag};
        };
      }
      options.rowResult = [&](int32_t rowIndex) -> int32_t {
        const auto position = static_cast<int32_t>(asked.size());
        asked.push_back(rowIndex);
        if (position == c.row) throw HostFault{kCallbackTag};
        return position == c.failRow ? 0 : 1;
      };
      int endCalls = 0;
      options.endAction = [&] {
        ++endCalls;
        if (c.end) throw HostFault{kCallbackTag};
      };
      standinResetCounters();
      EXPECT_EQ(faultTag([&] { filter().save(subject.image, file, options); }), kCallbackTag)
          << what;
      expectNothingHeld(what);
      // No callback runs while the exception is in flight.
      EXPECT_EQ(endCalls, c.end ? 1 : 0) << what;
      const int32_t askedRows = c.start ? 0 : c.row >= 0 ? c.row + 1 : c.failRow >= 0 ? 2 : rows;
      EXPECT_EQ(static_cast<int32_t>(asked.size()), askedRows) << what;
      // The file keeps a beginning of the complete file.
      const std::string left = xpmtest::memoryFileBytes(file);
      EXPECT_EQ(left, clean.substr(0, left.size())) << what;
      if (c.start) {
        EXPECT_EQ(left, "") << what;
      }
      // The closing line comes only after the end callback.
      if (c.end && c.failRow < 0) {
        EXPECT_LE(left.size(), clean.size() - std::string_view("\"\n};\n").size()) << what;
      }
    }
  }
}

TEST_F(ExceptionTest, SaveKernelExceptionsReachTheHost) {
  for (const Subject& subject : subjects()) {
    const std::u16string file = xpmtest::memoryFile("thrown.xpm", "");
    standinResetCounters();
    ASSERT_EQ(filter().save(subject.image, file).result, FLT_OK);
    const std::string clean = xpmtest::memoryFileBytes(file);
    struct Case {
      int32_t service;
      int64_t memory;  // 0: the kernel's default
      const char* what;
    };
    const Case cases[] = {
        {STANDIN_SERVICE_WRITE, 0, ", write "},
        {STANDIN_SERVICE_WRITE, xpmtest::PAIR_BLOCK_MEMORY, ", no output block, write "},
        {STANDIN_SERVICE_ALLOC, 0, ", allocation "}};
    for (const Case& c : cases) {
      const int32_t service = c.service;
      for (int64_t n = 1; n <= kMaxCalls; ++n) {
        const std::string what = subject.name + c.what + std::to_string(n) + " throws";
        host::SaveOptions options;
        int endCalls = 0, callbacksAfterRaise = 0;
        options.rowResult = [&](int32_t) {
          callbacksAfterRaise += kernelRaised ? 1 : 0;
          return 1;
        };
        options.endAction = [&] {
          callbacksAfterRaise += kernelRaised ? 1 : 0;
          ++endCalls;
        };
        kernelRaised = false;
        standinResetCounters();
        standinSetMemoryLimit(c.memory);
        standinRaiseInService(service, n, raiseFromKernel);
        const int tag = faultTag(
            [&] { EXPECT_EQ(filter().save(subject.image, file, options).result, FLT_OK) << what; });
        standinResetFaults();
        expectNothingHeld(what);
        if (tag == -1) {
          // Past the last call of the service: the save was complete.
          EXPECT_EQ(endCalls, 1) << what;
          EXPECT_EQ(xpmtest::memoryFileBytes(file), clean) << what;
          EXPECT_GT(n, 1) << what << ": the save never called the service";
          break;
        }
        EXPECT_EQ(tag, kKernelTag) << what;
        EXPECT_EQ(callbacksAfterRaise, 0) << what;
        const std::string left = xpmtest::memoryFileBytes(file);
        EXPECT_EQ(left, clean.substr(0, left.size())) << what;
        // The file holds whole blocks of the text: never the closing line without a complete save.
        EXPECT_LE(left.size(), clean.size() - std::string_view("\"\n};\n").size()) << what;
      }
    }
  }
}

TEST_F(ExceptionTest, InfoKernelExceptionsReachTheHost) {
  const std::string text =
      "/* XPM */\nstatic char *x[] = {\n/* a comment */ \"4 2 2 1\",\n\". c #000\",\n"
      "\"# c #fff\",\n\".#.#\",\n\"#.#.\"\n};\n";
  const std::u16string file = xpmtest::memoryFile("info.xpm", text);
  // fltInfo on the host's own handle, which the host closes whatever happens.
  auto info = [&](FltImageInfo* imageInfo) {
    const int64_t handle = kernelOpen(file.c_str(), KERNEL_MODE_READ, KERNEL_PERMISSION);
    FltInfoRequest request{};
    request.fileHandle = handle;
    request.imageInfo = imageInfo;
    try {
      const int32_t result = filter().fltInfo(&request);
      kernelClose(handle);
      return result;
    } catch (...) {
      kernelClose(handle);
      throw;
    }
  };
  auto imageInfo = std::make_unique<FltImageInfo>();
  // Both the block reads and the single-byte reads of the probe. A file whose first read shows
  // its values string takes no kernel block; one read in single bytes does.
  for (int32_t readLimit : {0, 1}) {
    for (int32_t service : {STANDIN_SERVICE_READ, STANDIN_SERVICE_SEEK, STANDIN_SERVICE_ALLOC}) {
      for (int64_t n = 1; n <= kMaxCalls; ++n) {
        const std::string what = serviceName(service) + " " + std::to_string(n) + " throws, " +
                                 std::to_string(readLimit) + " bytes per read";
        standinResetCounters();
        standinLimitReads(readLimit);
        standinRaiseInService(service, n, raiseFromKernel);
        int32_t result = 0;
        const int tag = faultTag([&] { result = info(imageInfo.get()); });
        standinResetFaults();
        expectNothingHeld(what);
        if (tag == -1) {
          EXPECT_EQ(result, FLT_OK) << what;
          EXPECT_EQ(imageInfo->width, 4) << what;
          const bool calls = service != STANDIN_SERVICE_ALLOC || readLimit == 1;
          EXPECT_EQ(n > 1, calls) << what
                                  << (calls ? ": fltInfo never called the service"
                                            : ": fltInfo took a block it needs not");
          break;
        }
        EXPECT_EQ(tag, kKernelTag) << what;
      }
    }
  }
}

// The load alone keeps its handler: whatever is thrown becomes -9.
TEST_F(ExceptionTest, LoadTurnsKernelExceptionsIntoFormatErrors) {
  host::Image image = subjects()[1].image;
  const std::u16string file = xpmtest::memoryFile("load.xpm", "");
  ASSERT_EQ(filter().save(image, file).result, FLT_OK);
  for (int32_t service : {STANDIN_SERVICE_READ, STANDIN_SERVICE_ALLOC}) {
    for (int64_t n = 1; n <= kMaxCalls; ++n) {
      const std::string what = serviceName(service) + " " + std::to_string(n) + " throws";
      standinResetCounters();
      standinRaiseInService(service, n, raiseFromKernel);
      int32_t result = 0;
      EXPECT_EQ(faultTag([&] { result = filter().loadRows(file, {}, 0).result; }), -1) << what;
      standinResetFaults();
      expectNothingHeld(what);
      if (result == FLT_OK) {
        EXPECT_GT(n, 1) << what << ": the load never called the service";
        break;
      }
      EXPECT_EQ(result, FLT_ERR_FORMAT) << what;
    }
  }
}

}  // namespace
