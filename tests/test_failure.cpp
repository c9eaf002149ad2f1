// The module's failure record, as a host meets it: the result code of the entry points, and the
// record and its words that diagnosing the same bytes gives. One case per cause.
#include <string>
#include <vector>

#include "host/diagnose.h"
#include "tests/support/test_support.h"

namespace {

using host::Refusal;
using xpmtest::KernelTest;

class FailureTest : public KernelTest {};

// A standard XPM of count colours with one-character codes, as direct colour reads it: its first
// 256 entries as the direct codes, the rest where the rows should be.
std::string manyColors(int count) {
  std::vector<std::string> colors;
  for (int k = 0; k < count; ++k)
    colors.push_back((k < 256 ? xpmtest::directCode(k) : "zz") + " c #0000ff");
  return xpmtest::xpmText("1 1 " + std::to_string(count) + " 2", colors, {"aa"});
}

struct Case {
  const char* name;
  std::string text;
  int32_t infoResult;
  int32_t loadResult;
  XpmFailureKind kind;
  int32_t row;
  int32_t entry;
  std::string words;
};

std::vector<Case> cases() {
  const std::vector<std::string> colors = {"a c red", "b c None"};
  const std::string good = xpmtest::xpmText("2 2 2 1", colors, {"ab", "ba"});
  std::string noComma = xpmtest::xpmText("2 3 2 1", colors, {"ab", "ba", "ab"});
  noComma.erase(noComma.find("\"ab\",") + 4, 1);
  return {
      {"a good file", good, FLT_OK, FLT_OK, XpmFailureKind::None, -1, -1, ""},
      {"no signature", good.substr(good.find('\n') + 1), FLT_ERR_FORMAT, FLT_OK,
       XpmFailureKind::NoSignature, -1, -1, "no XPM signature"},
      {"no XPM at all", "just some text\n", FLT_ERR_FORMAT, FLT_ERR_PARAM, XpmFailureKind::NotXpm,
       -1, -1, "not an XPM file"},
      {"no values string", "/* XPM */\nstatic char *x[] = {};\n", FLT_ERR_FORMAT, FLT_ERR_PARAM,
       XpmFailureKind::ValuesUnreadable, -1, -1,
       "the values string is missing, unterminated or longer than 80 characters"},
      {"no colours", xpmtest::xpmText("2 2 0 1", {}, {}), FLT_ERR_FORMAT, FLT_ERR_DEPTH,
       XpmFailureKind::NoColors, -1, -1,
       "the values string gives no colours or no characters per pixel"},
      {"codes too long", "/* XPM */\n\"4 4 2 9\"\n", FLT_OK, FLT_ERR_DEPTH,
       XpmFailureKind::CodeTooLong, -1, -1, "pixel codes of 9 characters; the filter reads 1 to 7"},
      {"the data ends in the colours", xpmtest::xpmText("2 2 3 1", colors, {}, ""), FLT_OK,
       FLT_ERR_READ, XpmFailureKind::EntryCut, -1, 2, "the data ends in colour entry 3 of 3"},
      {"the data ends in a row", good.substr(0, good.rfind("ba") + 1), FLT_OK, FLT_ERR_READ,
       XpmFailureKind::RowCut, 1, -1, "the data ends before the image is complete (in row 2 of 2)"},
      {"a code no entry defines", xpmtest::xpmText("2 2 2 1", colors, {"ab", "b\x01"}), FLT_OK,
       FLT_ERR_READ, XpmFailureKind::UnknownCode, 1, -1,
       "row 2 of 2 uses the pixel code '\\x01', which the colour section does not define"},
      {"colour entries where direct rows begin", manyColors(300), FLT_OK, FLT_ERR_READ,
       XpmFailureKind::ColorsBeyondPalette, 0, -1,
       "standard XPM with 300 colours: this filter reads more than 256 colours only in its "
       "direct-colour form"},
      {"a missing comma", noComma, FLT_OK, FLT_ERR_READ, XpmFailureKind::RowsNotSeparated, 0, -1,
       "rows 1 and 2 are not separated by a comma"},
      {"no rows", xpmtest::xpmText("2 0 2 1", colors, {}), FLT_OK, FLT_NO_ROWS,
       XpmFailureKind::NoRows, -1, -1, "the image has no rows"},
  };
}

// The record is the same whether the loader decodes runs of codes from its read block or takes
// every code byte by byte, as it does when reads deliver a few bytes at a time.
TEST_F(FailureTest, EachCauseThroughTheEntryPointsAndItsDiagnosis) {
  for (int32_t readLimit : {0, 3}) {
    for (const Case& c : cases()) {
      SCOPED_TRACE(std::string(c.name) + (readLimit > 0 ? ", short reads" : ""));
      standinLimitReads(readLimit);
      std::u16string name = xpmtest::memoryFile("failure.xpm", c.text);
      FltImageInfo info{};
      EXPECT_EQ(xpmtest::filter().info(name, &info), c.infoResult);
      host::LoadOptions options;
      options.width = 2;
      options.height = 2;
      options.bitsPerPixel = 8;
      EXPECT_EQ(xpmtest::filter().loadRows(name, options, 2).result, c.loadResult);

      const Refusal refusal = c.infoResult != FLT_OK ? Refusal::Info : Refusal::Load;
      host::Diagnosis diagnosis = host::diagnose(c.text, refusal);
      const XpmFailure& failure = diagnosis.failure;
      EXPECT_EQ(failure.kind, c.kind);
      EXPECT_EQ(failure.row, c.row);
      EXPECT_EQ(failure.entry, c.entry);
      EXPECT_EQ(diagnosis.words, c.words);
      EXPECT_EQ(failure.failed(), c.kind != XpmFailureKind::None);
      if (failure.failed()) {
        EXPECT_GE(failure.offset, 0);
        EXPECT_LE(failure.offset, static_cast<int64_t>(c.text.size()));
      }
      // A pixel code is given as it stands in the file.
      if (failure.codeLength > 0) {
        EXPECT_EQ(c.text.substr(static_cast<size_t>(failure.offset),
                                static_cast<size_t>(failure.codeLength)),
                  std::string(failure.code, static_cast<size_t>(failure.codeLength)));
      }
    }
  }
}

// The values a load's failure words count with are those of the file, whatever the cause.
TEST_F(FailureTest, RecordKeepsTheValuesRead) {
  host::Diagnosis diagnosis = host::diagnose("/* XPM */\n\"7 5 300 2\"\n", Refusal::Load);
  EXPECT_EQ(diagnosis.failure.kind, XpmFailureKind::EntryCut);
  EXPECT_EQ(diagnosis.failure.header.width, 7);
  EXPECT_EQ(diagnosis.failure.header.height, 5);
  EXPECT_EQ(diagnosis.failure.header.num_colors, 300u);
  EXPECT_EQ(diagnosis.words, "the data ends in colour entry 1 of 256");
}

}  // namespace
