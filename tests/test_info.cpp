// fltInfo through the exported interface: recognition and the image-information record. Where
// it leaves the handle: test_bounded.
#include <cstring>
#include <memory>
#include <string>

#include "tests/support/test_support.h"
#include "xpmfilter/kernel.h"

namespace {

using xpmtest::filter;
using xpmtest::KernelTest;

// The fill is non-zero, so a field the filter sets to 0, such as fixedZero, also shows up as a
// write. A byte written with this same value would go unnoticed.
constexpr uint8_t kUntouched = 0xA5;

// Owns the record, so it outlives the call and can be checked after a refusal as well as after a
// success.
struct InfoCall {
  int32_t result;
  std::unique_ptr<FltImageInfo> info;
  // Compares the record byte by byte rather than field by field, so bytes that belong to no named
  // field count too.
  bool untouched() const {
    const auto* bytes = reinterpret_cast<const uint8_t*>(info.get());
    for (size_t i = 0; i < sizeof(FltImageInfo); ++i) {
      if (bytes[i] != kUntouched) return false;
    }
    return true;
  }
};

InfoCall infoOf(std::string_view bytes) {
  InfoCall call{0, std::make_unique<FltImageInfo>()};
  // make_unique has zeroed the record, so the pattern must go in after it and before the call;
  // otherwise untouched() would fail even when nothing was written.
  std::memset(call.info.get(), kUntouched, sizeof(FltImageInfo));
  call.result = filter().info(xpmtest::memoryFile("info.xpm", bytes), call.info.get());
  return call;
}

std::string xpmWithValues(std::string_view values) {
  return xpmtest::xpmText(values, {}, {});
}

class InfoTest : public KernelTest {};

TEST_F(InfoTest, NullRequestsAreRefused) {
  // These go to the exported functions directly, since a null request cannot be expressed through
  // info(), which takes a file and a record.
  EXPECT_EQ(filter().fltInfo(nullptr), FLT_ERR_PARAM);
  EXPECT_EQ(filter().fltLoad(nullptr), FLT_ERR_PARAM);
  EXPECT_EQ(filter().fltSave(nullptr), FLT_ERR_PARAM);
}

TEST_F(InfoTest, FillsTheRecord) {
  InfoCall call = infoOf(xpmWithValues("16 16 2 1"));
  ASSERT_EQ(call.result, FLT_OK);
  EXPECT_EQ(call.info->formatId, XPM_FORMAT_ID);
  EXPECT_EQ(call.info->width, 16);
  EXPECT_EQ(call.info->height, 16);
  EXPECT_EQ(call.info->bitsPerPixel, 8);
  EXPECT_EQ(uint64_t{call.info->imageSize}, 256u);  // a copy: the packed field is unaligned
  EXPECT_EQ(call.info->fixedOne, 1);
  EXPECT_EQ(call.info->fixedZero, 0);
  // Bytes the filter does not own stay as the host left them.
  const auto* bytes = reinterpret_cast<const uint8_t*>(call.info.get());
  // These are offsets from the start of the record, so a change to the layout of FltImageInfo
  // means choosing them again.
  EXPECT_EQ(bytes[0], kUntouched);
  EXPECT_EQ(bytes[8], kUntouched);
  EXPECT_EQ(bytes[1044], kUntouched);
  EXPECT_EQ(bytes[1099], kUntouched);
}

TEST_F(InfoTest, DepthAndImageSizeFollowTheValues) {
  struct Case {
    std::string_view values;
    int32_t width, height, bits;
    uint64_t size;
  };
  // The size is the row rounded up to 4 bytes, times the height: 3 pixels of 16 bits are 48 bits,
  // so 8 bytes a row and 16 for two rows. A height of -1 is kept in the record but multiplies as
  // 4294967295. Depth follows the colour count: up to 256 gives 8 bits, up to 65535 gives 16, up
  // to 2147483646 gives 24, and beyond that 32, where -1 lands because it counts as unsigned.
  const Case cases[] = {
      {"3 2 300 2", 3, 2, 16, 16},
      {"1 1 2 1", 1, 1, 8, 4},
      {"16 -1 2 1", 16, -1, 8, 16ull * 4294967295ull},
      {"-5 0 2 1", -5, 0, 8, 0},
      {"1 1 256 1", 1, 1, 8, 4},
      {"1 1 257 2", 1, 1, 16, 4},
      {"1 1 65535 2", 1, 1, 16, 4},
      {"1 1 65536 2", 1, 1, 24, 4},
      {"1 1 16777215 2", 1, 1, 24, 4},
      {"1 1 2147483646 2", 1, 1, 24, 4},
      {"1 1 2147483647 2", 1, 1, 32, 4},
      {"1 1 4294967295 2", 1, 1, 32, 4},
      {"1 1 -1 2", 1, 1, 32, 4},
      {"16 16 2 -1", 16, 16, 8, 256},
      {"2147483647 1 2 1", 2147483647, 1, 8, 0},  // 8 * w + 31 wraps to 23 in 32 bits
  };
  for (const Case& c : cases) {
    InfoCall call = infoOf(xpmWithValues(c.values));
    ASSERT_EQ(call.result, FLT_OK) << c.values;
    EXPECT_EQ(call.info->width, c.width) << c.values;
    EXPECT_EQ(call.info->height, c.height) << c.values;
    EXPECT_EQ(call.info->bitsPerPixel, c.bits) << c.values;
    EXPECT_EQ(uint64_t{call.info->imageSize}, c.size) << c.values;
  }
}

TEST_F(InfoTest, RecognisesTheSignature) {
  // Case does not matter, blanks around the word are optional, and spaces may come before the
  // comment.
  const std::string_view good[] = {"/* XPM */", "/*XPM*/", "  /*\txpm  */", "/* xPm */"};
  for (std::string_view signature : good) {
    EXPECT_EQ(infoOf(std::string(signature) + "\"1 1 2 1\"").result, FLT_OK) << signature;
  }
  const std::string_view bad[] = {"\n/* XPM */",
                                  "\xEF\xBB\xBF/* XPM */",
                                  "/* XPM2 */",
                                  "/* X P M */",
                                  "/ * XPM */",
                                  "x/* XPM */",
                                  "/* ",
                                  "/* XPM    ",
                                  ""};
  for (std::string_view signature : bad) {
    InfoCall call = infoOf(std::string(signature) + (signature.size() > 8 ? "" : "\"1 1 2 1\""));
    EXPECT_EQ(call.result, FLT_ERR_FORMAT) << signature;
    EXPECT_TRUE(call.untouched()) << signature;
  }
}

TEST_F(InfoTest, RefusesBadValuesStrings) {
  const std::string sig = "/* XPM */";
  // A count of zero is refused for both colours and characters per pixel, although the depth table
  // accepts -1 for either. A quote inside a comment opens no string, so that file has no values at
  // all.
  const std::string cases[] = {
      xpmWithValues("16 16 0 1"),
      xpmWithValues("16 16 2 0"),
      xpmWithValues("16 16 2"),
      xpmWithValues("abc"),
      xpmWithValues("16 16 2 1" + std::string(72, ' ')),  // 81 characters
      sig + "\n\"16 16 2 1",                              // never closes
      sig + "\n/* only comments \" here */\n",
      sig + "\nno quote at all",
  };
  for (const std::string& text : cases) {
    InfoCall call = infoOf(text);
    EXPECT_EQ(call.result, FLT_ERR_FORMAT) << text;
    // A refusal must leave the whole record as the host had it, with no partly filled fields.
    EXPECT_TRUE(call.untouched()) << text;
  }
}

TEST_F(InfoTest, AcceptsEdgeValuesStrings) {
  // The 9 characters of the values plus 71 blanks make 80, the longest string accepted; one more
  // is refused above.
  EXPECT_EQ(infoOf(xpmWithValues("16 16 2 1" + std::string(71, ' '))).result, FLT_OK);
  // Neither a line break nor an array declaration is needed between the signature and the values.
  EXPECT_EQ(infoOf("/* XPM */\"4 4 2 1\"").result, FLT_OK);
  EXPECT_EQ(infoOf("/* XPM */\n/* width height num_colors chars_per_pixel */\n/* \" */\n"
                   "\"4 4 2 1\"")
                .result,
            FLT_OK);
}

TEST_F(InfoTest, ByteFFInsideTheValuesIsOrdinary) {
  // The loader's values string here is "5 1 2 1"; taken as an end mark, the 0xFF byte would make
  // the probe read " 200 1 2 1 " instead and report a width the rows never have.
  InfoCall call = infoOf("/* XPM */ \xff 200 1 2 1 \"5 1 2 1\"");
  ASSERT_EQ(call.result, FLT_OK);
  EXPECT_EQ(call.info->width, 5);
  // Here the byte is inside the quotes, directly after the last number, and must not spoil it.
  EXPECT_EQ(infoOf(xpmWithValues("4 4 2 1\xff")).result, FLT_OK);
}

// No handle (0), and the -1 of a failed kernelOpen that a host passes on unchecked: nothing to
// recognise, and the kernel is not asked about a handle it never gave out.
TEST_F(InfoTest, NoHandleIsNotRecognisedAndNothingIsRead) {
  // The explicit int64_t matters: a braced list in a range-for needs one common element type, and
  // a plain 0 would be an int.
  for (int64_t handle : {int64_t{0}, KERNEL_INVALID_HANDLE}) {
    SCOPED_TRACE(handle);
    // The request is built by hand because infoOf goes through a named file and so cannot pass a
    // chosen handle.
    InfoCall call{0, std::make_unique<FltImageInfo>()};
    std::memset(call.info.get(), kUntouched, sizeof(FltImageInfo));
    FltInfoRequest request{};
    request.fileHandle = handle;
    request.imageInfo = call.info.get();
    // The counters are compared before and after the call, so earlier kernel work, including the
    // previous handle's round, does not affect the result.
    StandinStats before = xpmtest::stats();
    // A missing handle counts as an unrecognised file, not as a bad parameter like a null request.
    EXPECT_EQ(filter().fltInfo(&request), FLT_ERR_FORMAT);
    StandinStats after = xpmtest::stats();
    EXPECT_EQ(after.reads, before.reads);
    EXPECT_EQ(after.seeks, before.seeks);
    EXPECT_EQ(after.errors, before.errors);
    EXPECT_TRUE(call.untouched());
  }
}

}  // namespace
