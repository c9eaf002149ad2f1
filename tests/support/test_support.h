// Shared fixtures: the filter loaded once, and the stand-in kernel's bookkeeping checked after
// every test (no live block, no open handle, no misuse).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"
#include "host/standin_controls.h"
#include "host/testing.h"

namespace xpmtest {

// The filter under test, loaded by path on first use.
const host::Filter& filter();

// A stand-in kernel memory limit with room for a save's pair block but none for its output block:
// the writer then collects its text in the line buffer and also writes inside rows.
inline constexpr int64_t PAIR_BLOCK_MEMORY = 4096;

// Stand-in kernel counters now.
inline StandinStats stats() {
  return host::kernelStats();
}

// The latest misuse the kernel counted, for a failed check to show.
std::string lastKernelError();
// No live block, no open handle and no misuse in the stand-in kernel now.
void expectNothingHeld(const std::string& what);

// An XPM text: the signature, the array's opening, the values string, the colour entries and the
// rows, each a C string on a line of its own (the last row without a comma), then tail.
std::string xpmText(std::string_view values, const std::vector<std::string>& colors,
                    const std::vector<std::string>& rows, std::string_view tail = "};\n",
                    std::string_view lineEnd = "\n");

// Direct colour: the two-character code of byte value k, the 256 colour entries that define
// them, and a row string of the codes of some bytes.
std::string directCode(int k);
std::vector<std::string> directColors();
std::string directRow(const std::vector<uint8_t>& bytes);

// A save with every callback checked against the protocol, and what the probe saw.
struct CheckedSave {
  host::SaveResult call;
  host::testing::SaveProbe probe;
};
CheckedSave checkedSave(const host::Image& image, const std::u16string& file,
                        host::SaveOptions options = {});

// A load with every row callback's arguments checked, and the row calls' protocol (height -1:
// not known).
struct CheckedLoad {
  host::LoadResult call;
  host::testing::LoadProbe probe;
  const char* rowError = nullptr;
};
CheckedLoad checkedLoad(const std::u16string& file, host::LoadOptions options = {},
                        int32_t height = -1);

// Everything a host saw of a load, as text, so that two loads compare with a readable diff: the
// result, the palette, and each row call with its flags, index, count and bytes.
std::string describe(const host::LoadResult& loaded);
std::string describeRow(const host::RowCall& call);

// Files whose characters stress the reader.
// A double quote as a code flips the string state wherever it is read: "a"a" is three codes.
inline constexpr std::string_view QUOTE_AS_CODE =
    "/* XPM */\n\"3 1 2 1\",\n\"a c #000000\",\n\"\" c #ffffff\",\n\"a\"a\",\n};\n";
// Inside a row string "/*" is two codes; between strings a comment is skipped.
inline constexpr std::string_view SLASHES_AND_COMMENTS =
    "/* XPM */\n\"2 2 2 1\",/* c */\n\"/ c #000000\",\n/* \"x\" */ \"* c #ffffff\",\n"
    "\"/*\",/**/\n\"*/\"\n";
// A '/' outside a string pushes the quote after it back: that quote opens no string, so the
// second row is read outside one.
inline constexpr std::string_view SLASH_BEFORE_QUOTE =
    "/* XPM */\n\"2 2 2 1\",\n\"a c #010203\",\n\"/ c #040506\",\n\"a/\",/\"a/\"\n";
// A quote inside a two-character code ends the string: the comment after it is removed.
inline constexpr std::string_view QUOTE_ENDS_THE_ROW_STRING =
    "/* XPM */\n\"2 1 5 2\",\n\"aa c #000000\",\n\"/* c #111111\",\n\"*/ c #222222\",\n"
    "\"a\" c #333333\",\n\"b\" c #444444\",\n\"a\"/**/aa\",\n};\n";
// The same with one character per pixel: the second quote code brings the string state back.
inline constexpr std::string_view QUOTE_CODE_ENDS_THE_ROW_STRING =
    "/* XPM */\n\"3 1 5 1\",\n\"a c #000000\",\n\"/ c #111111\",\n\"* c #222222\",\n"
    "\"\" c #333333\",\n\"\" c #444444\",\n\"a\"/**/a\",\n};\n";
// Codes are texts up to their first NUL: "a\0" is "a", and "\0a" and "\0b" are both "".
std::string nulCodes();
// The files above, and long rows of two-character and direct codes with comments between rows.
std::vector<std::string> readerFixtures();

// A file of length-character codes for the loader's code index: plain codes, one with a NUL
// inside, the empty text, a redefinition, and pixel codes equal to them only up to the NUL; its
// second row ends in an undefined code. firstRow is the answer worked out here: the text of a
// code ends at its first NUL, the latest entry of a text wins.
struct CodeIndexFile {
  std::string text;
  std::vector<uint8_t> firstRow;
};
CodeIndexFile codeIndexFile(int length);

// The bytes of a file of the file system ("" when it cannot be read).
std::string diskFileBytes(const std::string& path);

// Puts text into an in-memory file of the stand-in kernel and returns its name.
std::u16string memoryFile(std::string_view name, std::string_view bytes);
// The bytes of an in-memory file ("" when there is none).
std::string memoryFileBytes(const std::u16string& name);

// Every test starts with fresh counters and no faults, expects all kernel calls of the filter to
// name the module's origin, and ends with nothing live and nothing open.
class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

}  // namespace xpmtest
