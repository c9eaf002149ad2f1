// The character reader, the values scan and the colour entry reader, driven directly: the
// interface hides them.
#include <string>
#include <vector>

#include "src/xpm/xpm.h"
#include "tests/support/test_support.h"

namespace {

using xpmtest::KernelTest;

struct OpenMemoryFile {
  explicit OpenMemoryFile(std::string_view bytes) {
    name = xpmtest::memoryFile("reader", bytes);
    handle = kernelOpen(name.c_str(), KERNEL_MODE_READ, KERNEL_PERMISSION);
  }
  ~OpenMemoryFile() { kernelClose(handle); }
  std::u16string name;
  int64_t handle;
};

// Every character the reader yields, through xpmNextChar, until the end-of-data mark (included).
std::vector<int32_t> characters(std::string_view bytes, int32_t blockSize = 1) {
  OpenMemoryFile file(bytes);
  XpmReadContext context;
  xpmInitReadContext(context);
  std::vector<uint8_t> block(static_cast<size_t>(blockSize));
  if (blockSize > 1) xpmUseReadBlock(context, block.data(), blockSize);
  std::vector<int32_t> out;
  for (int guard = 0; guard < 1000; ++guard) {
    int32_t c = xpmNextChar(context, file.handle);
    out.push_back(c);
    if (c == XPM_END_OF_DATA) break;
  }
  return out;
}

std::vector<int32_t> chars(std::string_view text, bool endMark = true) {
  std::vector<int32_t> out;
  for (char c : text)
    out.push_back(static_cast<unsigned char>(c));
  if (endMark) out.push_back(XPM_END_OF_DATA);
  return out;
}

class ReaderTest : public KernelTest {};

TEST_F(ReaderTest, RemovesCommentsOutsideStringsExactly) {
  struct Case {
    std::string_view input;
    std::string_view expected;  // then the end-of-data mark
  };
  const Case cases[] = {
      {"a/*x*/b", "ab"},
      {"/**/c", "c"},
      {"/*/c", ""},            // "/*/" does not close the comment
      {"/*x*//*y*/", "/*y*"},  // the '/' after a comment passes unprocessed; last '/' is cut
      {"/x", "/x"},
      {"//*a*/", "//*a*"},       // the second '/' comes from push-back and starts no comment
      {"\"a/*b\"", "\"a/*b\""},  // inside a string "/*" is two characters
      {"a/", "a"},               // a final '/' cannot read its follower
      {"/* never closed", ""},
      {"", ""},
      {"x/*\"*/y\"z\"", "xy\"z\""},  // a quote inside a comment is skipped with it
  };
  for (const Case& c : cases) {
    EXPECT_EQ(characters(c.input), chars(c.expected)) << c.input;
    EXPECT_EQ(characters(c.input, 4096), chars(c.expected)) << c.input << " (block reads)";
  }
}

// Character by character: the string state after each one, and the pushed-back character.
TEST_F(ReaderTest, TracksStringsAndPushBack) {
  struct Step {
    int32_t character;
    bool inString;
    int32_t pushedBack;
  };
  constexpr int32_t kNone = XPM_NOTHING_PUSHED_BACK;
  struct Case {
    std::string_view input;
    std::vector<Step> steps;  // then the end of data, twice
  };
  const Case cases[] = {
      // A quote right after a comment is returned unprocessed: still outside a string. Outside a
      // string "/" followed by a quote: '/' then the quote from push-back, no flip.
      {"/**/\"/\"x",
       {{'"', false, kNone}, {'/', false, '"'}, {'"', false, kNone}, {'x', false, kNone}}},
      // A quote flips the string state.
      {"\"a\"", {{'"', true, kNone}, {'a', true, kNone}, {'"', false, kNone}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    OpenMemoryFile file(c.input);
    XpmReadContext context;
    xpmInitReadContext(context);
    for (const Step& step : c.steps) {
      EXPECT_EQ(xpmNextChar(context, file.handle), step.character);
      EXPECT_EQ(context.inString(), step.inString) << char(step.character);
      EXPECT_EQ(context.pushedBack(), step.pushedBack) << char(step.character);
    }
    EXPECT_EQ(xpmNextChar(context, file.handle), XPM_END_OF_DATA);
    EXPECT_EQ(xpmNextChar(context, file.handle), XPM_END_OF_DATA);  // and again
  }
}

TEST_F(ReaderTest, ByteFFIsACharacterNotTheEnd) {
  EXPECT_EQ(characters("\xff"), (std::vector<int32_t>{255, XPM_END_OF_DATA}));
}

TEST_F(ReaderTest, ReadsOneBytePerCallWithoutBlock) {
  StandinStats before = xpmtest::stats();
  characters("abc");
  // Four reads: three bytes and the one that finds the end.
  EXPECT_EQ(xpmtest::stats().reads - before.reads, 4);
}

// What the colour entry reader reports, as one text: "open", the code, each pair, and what it
// passes over after the last pair.
struct EntryLog {
  std::string events;
  std::string passed;
  void opened() { events += "open "; }
  void code(const char* text, int32_t length) {
    events += "code[" + std::string(text, static_cast<size_t>(length)) + "] ";
  }
  void pair(const char* key, const char* value) {
    events += "pair[" + std::string(key) + "|" + value + "] ";
  }
  void passedOver(int32_t c) { passed += static_cast<char>(c); }
};

// One entry through the reader, with the block size given: its report, its result, and the
// character the next read takes.
TEST_F(ReaderTest, ColorEntryReportsCodeAndPairs) {
  const std::string longValue(45, 'v');
  struct Case {
    const char* name;
    std::string text;
    int32_t codeLength;
    bool read;
    std::string events;
    std::string passed;
    int32_t next;
  };
  const Case cases[] = {
      {"a colour pair ends the entry", "\"a c red\",", 1, true, "open code[a] pair[c|red] ", "",
       ','},
      {"pairs up to the closing quote", "\"ab s sym m white\",", 2, true,
       "open code[ab] pair[s|sym] pair[m|white] ", "", ','},
      {"the words after a colour value are passed over", "\"ab c dark slate grey\",", 2, true,
       "open code[ab] pair[c|dark] ", "slate grey", ','},
      {"a key keeps two characters; the one that ends it is dropped", "\"a col red\"", 1, true,
       "open code[a] pair[co|red] ", "", XPM_END_OF_DATA},
      {"a value keeps 39 characters", "\"a c " + longValue + "\"", 1, true,
       "open code[a] pair[c|" + longValue.substr(0, 39) + "] ", longValue.substr(39),
       XPM_END_OF_DATA},
      {"the code takes quotes and blanks as they come", "\"\" c red\"", 2, true,
       "open code[\" ] pair[c|red] ", "", XPM_END_OF_DATA},
      {"a quote inside a comment opens nothing", "/* \"x\" */ \"a m blue\"", 1, true,
       "open code[a] pair[m|blue] ", "", XPM_END_OF_DATA},
      {"the data ends in the code, which keeps the mark as a byte", "\"a", 2, false,
       "open code[a\xff] ", "", XPM_END_OF_DATA},
      {"the data ends after a key", "\"a c", 1, false, "open code[a] ", "", XPM_END_OF_DATA},
      {"the data ends before the entry", "/* none */", 1, false, "", "", XPM_END_OF_DATA},
  };
  for (const Case& c : cases) {
    for (int32_t blockSize : {1, 64}) {
      SCOPED_TRACE(std::string(c.name) + ", block " + std::to_string(blockSize));
      OpenMemoryFile file(c.text);
      XpmReadContext context;
      xpmInitReadContext(context);
      std::vector<uint8_t> block(static_cast<size_t>(blockSize));
      if (blockSize > 1) xpmUseReadBlock(context, block.data(), blockSize);
      EntryLog log;
      EXPECT_EQ(xpmReadColorEntry(context, file.handle, c.codeLength, log), c.read);
      EXPECT_EQ(log.events, c.events);
      EXPECT_EQ(log.passed, c.passed);
      EXPECT_EQ(xpmNextChar(context, file.handle), c.next);
    }
  }
}

// The colour section walk hands each entry over as the entry reader reads it: what the loader
// takes (the last pair that sets a colour), the values by key, None, where the entry's quote
// stands; and it stops where the loader's header or an entry stops.
TEST_F(ReaderTest, ColorSectionWalkSeesEachEntryAsTheLoaderReadsIt) {
  struct Walk : XpmColorSectionVisitor {
    bool direct = false;
    std::vector<std::string> entries;
    bool layout(const XpmLayout& layout) override {
      direct = layout.direct;
      return true;
    }
    void entry(const XpmSectionEntry& e) override {
      entries.push_back(std::to_string(e.position) + "@" + std::to_string(e.offset) + " [" +
                        std::string(e.pixelCode()) + "] " + (e.setsColor() ? "sets " : "") +
                        std::string(e.color()) + (e.saysNone() ? " none" : "") +
                        " m=" + std::string(e.valueOf("m")) + " s=" + std::string(e.valueOf("s")) +
                        " rest=" + std::string(e.passedOverText()));
    }
  };
  const std::string text =
      "/* XPM */\n\"1 1 4 1\",\n\"a m white c red\",\n\"b s sym c None\",\n"
      "\"c s only\",\n\"d c dark slate\",\n\"a\"\n";
  Walk walk;
  XpmFailure failure;
  EXPECT_TRUE(xpmReadColorSection(xpmtest::memoryFile("walk", text).c_str(), walk, failure));
  EXPECT_FALSE(failure.failed());
  EXPECT_FALSE(walk.direct);
  auto at = [&text](const char* entry) { return std::to_string(text.find(entry)); };
  EXPECT_EQ(walk.entries, (std::vector<std::string>{
                              "0@" + at("\"a m") + " [a] sets red m=white s= rest=",
                              "1@" + at("\"b s") + " [b] sets None none m= s=sym rest=",
                              "2@" + at("\"c s") + " [c]  m= s=only rest=",
                              "3@" + at("\"d c") + " [d] sets dark m= s= rest=slate",
                          }));

  // The data ends in the second entry: the first was seen, the failure names the second.
  Walk cut;
  XpmFailure cutFailure;
  EXPECT_FALSE(xpmReadColorSection(
      xpmtest::memoryFile("cut", "/* XPM */ \"1 1 2 1\" \"a c red\" \"b c").c_str(), cut,
      cutFailure));
  EXPECT_EQ(cut.entries.size(), 1u);
  EXPECT_EQ(cutFailure.kind, XpmFailureKind::EntryCut);
  EXPECT_EQ(cutFailure.entry, 1);
  EXPECT_EQ(cutFailure.header.num_colors, 2u);

  // A header the loader refuses ends the walk before any entry.
  Walk refused;
  XpmFailure refusedFailure;
  EXPECT_FALSE(xpmReadColorSection(
      xpmtest::memoryFile("refused", "/* XPM */ \"1 1 2 8\" \"abcdefgh c red\"").c_str(), refused,
      refusedFailure));
  EXPECT_TRUE(refused.entries.empty());
  EXPECT_EQ(refusedFailure.kind, XpmFailureKind::CodeTooLong);
}

TEST(ValuesScan, FollowsTheScanFormat) {
  struct Case {
    const char* text;
    int32_t width, height;
    uint32_t colors;
    int32_t cpp;
  };
  const Case cases[] = {
      {"16 16 2 1", 16, 16, 2, 1},
      {"  -5\t0 +2 1 trailing", -5, 0, 2, 1},
      {"1 1 -1 2", 1, 1, 4294967295u, 2},
      {"1 1 4294967295 2", 1, 1, 4294967295u, 2},
      {"1 1 4294967296 2", 1, 1, 0, 0},  // does not fit: stops the scan
      {"2147483648 1 2 1", 0, 0, 0, 0},
      {"-2147483648 1 2 1", INT32_MIN, 1, 2, 1},
      {"16 16 2", 16, 16, 2, 0},
      {"abc", 0, 0, 0, 0},
      {"1 x 2 1", 1, 0, 0, 0},
      {"", 0, 0, 0, 0},
      {"1 1 -4294967295 2", 1, 1, 1, 2},
  };
  for (const Case& c : cases) {
    XpmHeaderValues v = xpmScanValues(c.text);
    EXPECT_EQ(v.width, c.width) << c.text;
    EXPECT_EQ(v.height, c.height) << c.text;
    EXPECT_EQ(v.num_colors, c.colors) << c.text;
    EXPECT_EQ(v.chars_per_pixel, c.cpp) << c.text;
  }
}

}  // namespace
