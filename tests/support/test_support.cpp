#include "tests/support/test_support.h"

#include <cstdio>
#include <cstdlib>

#include "src/xpm/xpm.h"

namespace xpmtest {

// Loaded on the first call and shared from then on. The released pointer is never deleted, so the
// filter object outlives every static destructor. Where XPM_BUILT_FILTER is defined, a nonempty
// XPMFILTER in the environment overrides it.
const host::Filter& filter() {
  static const host::Filter* loaded = [] {
    std::string error;
#ifdef XPM_BUILT_FILTER
    const char* named = std::getenv("XPMFILTER");
    auto opened =
        host::Filter::open(named != nullptr && *named != 0 ? named : XPM_BUILT_FILTER, &error);
#else
    auto opened = host::Filter::openDefault(&error);
#endif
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

CheckedSave checkedSave(const host::Image& image, const std::u16string& file,
                        host::SaveOptions options) {
  CheckedSave saved;
  // The options are this function's own copy, so the pointer to the local probe never reaches the
  // caller's options.
  options.observer = &saved.probe;
  saved.call = filter().save(image, file, options);
  return saved;
}

CheckedLoad checkedLoad(const std::u16string& file, host::LoadOptions options, int32_t height) {
  CheckedLoad loaded;
  options.observer = &loaded.probe;
  loaded.call = filter().load(file, options);
  loaded.rowError = host::testing::rowCallsError(loaded.call.calls, height);
  return loaded;
}

void expectNothingHeld(const std::string& what) {
  StandinStats now = stats();
  EXPECT_EQ(now.liveBlocks, 0) << what;
  EXPECT_EQ(now.openHandles, 0) << what;
  EXPECT_EQ(now.errors, 0) << what << ": " << lastKernelError();
}

// Bodies go between the quotes unescaped, so a caller can end a string early with a quote of its
// own. Every string but the last row gets a comma, and tail supplies whatever closes the array.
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
  // k must lie in 0 to 255, since four first characters times 64 second ones give 256 codes. For k
  // = 130, 130 / 64 = 2 picks 'X' and 130 % 64 = 2 picks 'c', so the code is "Xc".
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

namespace {

void appendHex(std::string& text, uint8_t byte) {
  char hex[4];
  std::snprintf(hex, sizeof hex, " %02x", byte);
  text += hex;
}

}  // namespace

std::string describeRow(const host::RowCall& call) {
  std::string text = "row " + std::to_string(call.rowIndex) + " flags " +
                     std::to_string(call.flags) + " count " + std::to_string(call.rowCount) + ":";
  for (uint8_t byte : call.bytes)
    appendHex(text, byte);
  return text;
}

std::string describe(const host::LoadResult& loaded) {
  std::string text = "result " + std::to_string(loaded.result);
  if (loaded.paletteAttached) text += " palette of " + std::to_string(loaded.image.colorCount);
  if (loaded.paletteCleared) text += " palette cleared";
  for (int i = 0; i < loaded.image.colorCount * host::PALETTE_ENTRY_BYTES; ++i)
    appendHex(text, loaded.image.palette[static_cast<size_t>(i)]);
  for (const host::RowCall& call : loaded.calls)
    text += "\n" + describeRow(call);
  return text;
}

std::string nulCodes() {
  using namespace std::string_literals;
  // The s suffix keeps the bytes after each NUL, which a plain literal turned into a string would
  // lose. The pixels are "a\0", "\0z" and "\0a"; the second matches no entry byte for byte.
  return xpmText("3 1 3 2", {"a\0 c #ff0000"s, "\0a c #00ff00"s, "\0b c #0000ff"s}, {"a\0\0z\0a"s});
}

std::vector<std::string> readerFixtures() {
  std::vector<std::string> fixtures;
  for (std::string_view text : {QUOTE_AS_CODE, SLASHES_AND_COMMENTS, SLASH_BEFORE_QUOTE,
                                QUOTE_ENDS_THE_ROW_STRING, QUOTE_CODE_ENDS_THE_ROW_STRING})
    fixtures.emplace_back(text);
  fixtures.push_back(nulCodes());
  std::vector<std::string> colors;
  // Code k pairs character k with character 15 - k, so the codes hold blanks, commas and comment
  // signs. The step of 7 between pixels puts k = 12, "h/", before k = 3, "/h", and the row then
  // has "//" inside its string.
  const std::string alphabet = " .,/*abcdefghijk";
  for (size_t k = 0; k < 16; ++k)
    colors.push_back(std::string{alphabet[k], alphabet[15 - k]} + " c #" + std::to_string(k % 10) +
                     "0" + std::to_string(k % 7) + "0a0");
  std::vector<std::string> rows;
  for (int r = 0; r < 40; ++r) {
    std::string row;
    for (int x = 0; x < 97; ++x) {
      size_t k = static_cast<size_t>(r * 31 + x * 7) % 16;
      row += std::string{alphabet[k], alphabet[15 - k]};
    }
    rows.push_back(row + (r % 5 == 0 ? "\" /* between rows */ \"tail" : ""));
  }
  fixtures.push_back(xpmText("97 40 16 2", colors, rows));
  std::vector<std::string> directRows;
  for (int r = 0; r < 30; ++r) {
    std::vector<uint8_t> bytes;
    for (int x = 0; x < 3 * 55; ++x)
      bytes.push_back(static_cast<uint8_t>(r * 11 + x * 5));
    directRows.push_back(directRow(bytes));
  }
  fixtures.push_back(xpmText("55 30 65536 2", directColors(), directRows));
  return fixtures;
}

CodeIndexFile codeIndexFile(int length) {
  using namespace std::string_literals;
  const auto n = static_cast<size_t>(length);
  std::vector<std::string> codes;
  for (char c : std::string("pqrs\xff"))
    codes.push_back(std::string(n, c));
  std::string nulInside = std::string(n, 't');
  nulInside[n / 2] = '\0';
  codes.push_back(nulInside);
  codes.push_back("\0"s + std::string(n - 1, 'u'));
  codes.push_back(std::string(n, 'q'));  // the later entry of "q..." wins
  std::vector<std::string> colors;
  for (const std::string& code : codes)
    colors.push_back(code + " c #000000");
  auto text = [](const std::string& code) { return std::string(code.c_str()); };
  // Gives the expected index: codes compare only up to their first NUL, and the last match wins.
  // With length 4, "qqqq" gives 7 rather than 1, and "\0zzz" gives 6, the entry whose text is
  // empty.
  auto answer = [&](const std::string& code) -> int {
    for (size_t k = codes.size(); k-- > 0;)
      if (text(codes[k]) == text(code)) return static_cast<int>(k);
    return -1;
  };
  std::vector<std::string> pixels = codes;
  // With length 2 the NUL is itself the last character, so replacing it would give "tz", a code
  // that no entry defines.
  if (n > 2) {
    std::string afterNul = nulInside;  // the same text: differs only after the NUL
    afterNul[n - 1] = 'z';
    pixels.push_back(afterNul);
  }
  pixels.push_back("\0"s + std::string(n - 1, 'z'));
  pixels.push_back(std::string(n, '\0'));  // the empty text too, and the key 0
  const size_t width = 301;
  std::string row;
  CodeIndexFile file;
  for (size_t x = 0; x < width; ++x) {
    // The step of 7 shares no factor with the 10 or 11 codes, so the first 13 pixels already show
    // every one; x / 13 then shifts the pattern.
    const std::string& code = pixels[(x * 7 + x / 13) % pixels.size()];
    row += code;
    file.firstRow.push_back(static_cast<uint8_t>(answer(code)));
  }
  std::string values =
      std::to_string(width) + " 2 " + std::to_string(codes.size()) + " " + std::to_string(length);
  // The second row repeats the first but for its last pixel, whose code of 'v's no entry defines.
  std::string undefined = row.substr(0, (width - 1) * n) + std::string(n, 'v');
  file.text = xpmText(values, colors, {row, undefined});
  return file;
}

// An unreadable file and an empty one both give an empty string.
std::string diskFileBytes(const std::string& path) {
  std::vector<uint8_t> bytes;
  if (!host::readFile(host::toFileName(path), &bytes)) return {};
  return {bytes.begin(), bytes.end()};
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
  // The lambda runs only when the check fails, so the blocks are described only then.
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
