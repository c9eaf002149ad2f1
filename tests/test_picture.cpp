// The picture interface of libxpmhost (xpmfilter/picture.h), called as an application calls it:
// every depth survives a save and a load, None becomes alpha 0 and back, and every failure gives
// its result and reason with nothing left held in the kernel. What it makes of each file of the
// table of inputs, beside xpmtool, is tests/xpmtool/test_inputs.cpp.
#include "xpmfilter/picture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#if !defined(_WIN32)
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include "tests/support/scratch_mount.h"
#endif
#include "tests/support/test_support.h"

// Sends XPM texts, sample files and pictures built in memory through the C picture functions and
// compares what comes back. Loaded pictures go into an owning pointer, so a check that ends a test
// early still frees them. The small helpers wrap the load, save and copy steps and hand the result
// code back through a pointer, which lets a test look at both code and data. Expected pixels come
// either from the host kit's load of the same bytes or from the picture that was saved. The
// allocation test also switches on kernel faults, which it resets before it checks for leftovers.
extern "C" int pictureRoundTripInC(void);

namespace {

using xpmtest::KernelTest;

// Lets unique_ptr release a picture through the library's own free function. unique_ptr skips its
// deleter on null, so the empty result of a refused load needs no special case.
struct PictureFree {
  void operator()(XpmPicture* picture) const { xpmPictureFree(picture); }
};
using PicturePtr = std::unique_ptr<XpmPicture, PictureFree>;

// Without XPM_SAMPLES the path is relative, so the samples are then found only when the working
// directory holds a "samples" folder.
std::string samplePath(const std::string& name) {
  const char* directory = std::getenv("XPM_SAMPLES");
  return std::string(directory != nullptr ? directory : "samples") + "/" + name;
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string and no error, so a missing sample shows up only in the checks that follow.
std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The caller owns the returned picture. The pointer starts as null, so a load that sets nothing
// returns an empty PicturePtr, which the tests of refused input check for.
PicturePtr loadText(const std::string& text, int32_t* result, XpmPictureFailure* failure) {
  XpmPicture* picture = nullptr;
  *result = xpmPictureLoadMemory(text.data(), text.size(), &picture, failure);
  return PicturePtr(picture);
}

// The name passed to the save decides the array name in the text: "picture.xpm" gives "picture[]",
// which the depth test searches for. Data and size start at null and 0, so a refused save that
// leaves them alone yields an empty string.
std::string saveText(const XpmPicture* picture, XpmPictureFailure* failure, int32_t* result) {
  uint8_t* data = nullptr;
  size_t size = 0;
  *result = xpmPictureSaveMemory(picture, "picture.xpm", &data, &size, failure);
  std::string text(reinterpret_cast<const char*>(data), size);
  // The library's buffer may go only now, after the string has taken its own copy of the bytes.
  xpmMemoryFree(data);
  return text;
}

// Copies stride times height bytes, so bytes between the end of a row and the stride would be
// compared too. The cast keeps the product in size_t.
std::vector<uint8_t> pixelsOf(const XpmPicture& picture) {
  return std::vector<uint8_t>(picture.pixels,
                              picture.pixels + picture.stride * size_t(picture.height));
}

class PictureTest : public KernelTest {};

// Alpha 0 exactly where the entry's colour comes from the value None, spelled so, in the
// entry's last pair that sets a colour (a pair keyed 's' sets none).
TEST_F(PictureTest, AlphaZeroExactlyAtNone) {
  // The values line reads: 6 wide, 1 high, 6 colours, 1 character per pixel. The single row uses
  // each code once, so all entries are also used by a pixel.
  const std::string text = xpmtest::xpmText(
      "6 1 6 1",
      {"a c None", "b c none", "c c #B2C0DC", "d m None c #ffffff", "e m None", "f s None c red"},
      {"abcdef"});
  int32_t result = 0;
  XpmPictureFailure failure{};
  PicturePtr picture = loadText(text, &result, &failure);
  ASSERT_EQ(result, FLT_OK) << failure.reason;
  // In entry order: "None" gives 0; lower-case "none" does not count; a plain colour is opaque; in
  // "m None c #ffffff" the later pair wins; "m None" alone gives 0; "s None" sets no colour, so
  // red decides.
  const uint8_t expected[] = {0, 255, 255, 255, 0, 255};
  EXPECT_EQ(picture->palette[4].red, 178);
  ASSERT_EQ(picture->colorCount, 6);
  for (int32_t i = 0; i < 6; ++i)
    EXPECT_EQ(picture->palette[i].alpha, expected[i]) << "entry " << i;
  // None still gets a colour, 178, 192, 220, which is the #B2C0DC of entry c. The two entries
  // differ in alpha alone, so the colour cannot be used to recognise None.
  EXPECT_EQ(picture->palette[0].red, 178);
  EXPECT_EQ(picture->palette[0].green, 192);
  EXPECT_EQ(picture->palette[0].blue, 220);
}

// A picture of every depth with distinct pixels survives a save and a load byte for byte.
TEST_F(PictureTest, EveryDepthSurvivesSaveAndLoad) {
  for (int32_t depth : {8, 16, 24, 32}) {
    SCOPED_TRACE(depth);
    PicturePtr picture(xpmPictureCreate(7, 5, depth));
    ASSERT_TRUE(picture);
    // At depth 8 the remainder keeps every index below the 70 palette entries. At the other depths
    // the factor 37 is odd, so the byte values do not repeat within 256 bytes.
    for (size_t i = 0; i < picture->stride * 5; ++i)
      picture->pixels[i] = static_cast<uint8_t>(depth == 8 ? i % 70 : i * 37 + 11);
    if (depth == 8) {
      picture->colorCount = 70;
      // All components fit a byte, the largest multiple being 3 * 69 = 207. Entries 3 and 40 are
      // made transparent to exercise None on the way out and back.
      for (int32_t k = 0; k < 70; ++k)
        picture->palette[k] =
            XpmColor{uint8_t(k), uint8_t(3 * k), uint8_t(255 - k),
                     k == 3 || k == 40 ? XPM_ALPHA_TRANSPARENT : XPM_ALPHA_OPAQUE};
    }
    XpmPictureFailure failure{};
    int32_t result = 0;
    std::string text = saveText(picture.get(), &failure, &result);
    ASSERT_EQ(result, FLT_OK) << failure.reason;
    EXPECT_NE(text.find("static char *picture[]"), std::string::npos);
    PicturePtr back = loadText(text, &result, &failure);
    ASSERT_EQ(result, FLT_OK) << failure.reason;
    EXPECT_EQ(back->depth, depth);
    EXPECT_EQ(pixelsOf(*back), pixelsOf(*picture));
    if (depth != 8) continue;
    EXPECT_NE(text.find(" c None\""), std::string::npos);
    ASSERT_EQ(back->colorCount, 70);
    for (int32_t k = 0; k < 70; ++k) {
      EXPECT_EQ(back->palette[k].alpha, picture->palette[k].alpha) << k;
      // A transparent entry is written as None and loses its own colour: entry 3 goes out as 3, 9,
      // 252 and comes back with the fixed colour of None. Only its alpha can be compared.
      if (picture->palette[k].alpha == XPM_ALPHA_OPAQUE) {
        // Three bytes cover red, green and blue; alpha is the fourth member and has its own check
        // above.
        EXPECT_EQ(std::memcmp(&back->palette[k], &picture->palette[k], 3), 0) << k;
      }
    }
  }
}

TEST_F(PictureTest, SavesAndLoadsFiles) {
  const std::string path = ::testing::TempDir() + "picture_test_saved.xpm";
  PicturePtr picture(xpmPictureCreate(3, 2, 24));
  ASSERT_TRUE(picture);
  for (size_t i = 0; i < picture->stride * 2; ++i)
    picture->pixels[i] = static_cast<uint8_t>(i * 13);
  XpmPictureFailure failure{};
  std::ofstream(path) << "old";  // replaced whole
  ASSERT_EQ(xpmPictureSaveFile(picture.get(), path.c_str(), &failure), FLT_OK) << failure.reason;
  EXPECT_EQ(fileBytes(path).rfind("/* XPM */\nstatic char *picture_test_saved[]", 0), 0u);
#if defined(_WIN32)
  // A device is written in place, as the POSIX cases below show for theirs.
  EXPECT_EQ(xpmPictureSaveFile(picture.get(), "NUL", &failure), FLT_OK) << failure.reason;
#endif
  XpmPicture* loaded = nullptr;
  ASSERT_EQ(xpmPictureLoadFile(path.c_str(), &loaded, &failure), FLT_OK) << failure.reason;
  PicturePtr owned(loaded);
  EXPECT_EQ(pixelsOf(*loaded), pixelsOf(*picture));
  std::remove(path.c_str());
}

#if !defined(_WIN32)
// What a path is: a regular file's bytes, or the kind of a node that is no regular file.
std::string whatIsAt(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return "nothing";
  if (S_ISREG(status.st_mode)) return "file " + fileBytes(path);
  if (S_ISFIFO(status.st_mode)) return "fifo";
  if (S_ISCHR(status.st_mode)) {
    return "char " + std::to_string(major(status.st_rdev)) + "," +
           std::to_string(minor(status.st_rdev));
  }
  return "other";
}

std::vector<std::string> namesIn(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A save never destroys what was there unless it replaces it whole: a device or FIFO is written
// in place and kept, a full disk leaves the old file as it was, and a replaced file keeps its
// permissions and owner. Before, a failed write deleted the path, device nodes included. The
// nodes and the small disk are a scratch tmpfs's of the test's own.
TEST_F(PictureTest, SavedFilesLeaveWhatWasThere) {
  std::string why;
  std::unique_ptr<xpmtest::ScratchMount> scratch = xpmtest::ScratchMount::make(64 << 10, &why);
  if (!scratch) GTEST_SKIP() << "no scratch mount: " << why;
  PicturePtr picture(xpmPictureCreate(16, 16, 32));
  ASSERT_TRUE(picture);
  XpmPictureFailure failure{};
  // The text a save under name writes, its array named after the file.
  auto textOf = [&](const std::string& name) {
    uint8_t* data = nullptr;
    size_t size = 0;
    EXPECT_EQ(xpmPictureSaveMemory(picture.get(), name.c_str(), &data, &size, &failure), FLT_OK);
    std::string text(reinterpret_cast<const char*>(data), size);
    xpmMemoryFree(data);
    return text;
  };
  const std::string longName = std::string(240, 'n') + ".xpm";  // a valid name of 244 bytes
  struct Case {
    const char* what;
    std::string file;
    std::function<void(const std::string& path)> before;
    int32_t result;
    std::string reason;
    std::string after;  // whatIsAt(path) afterwards; empty: the saved text
  };
  auto withOld = [](const std::string& path) { std::ofstream(path) << "old"; };
  const Case cases[] = {
      {"a new file", "new.xpm", nullptr, FLT_OK, "", ""},
      {"a valid name of 244 bytes", longName, nullptr, FLT_OK, "", ""},
      {"an existing file, replaced", "old.xpm",
       [](const std::string& path) {
         std::ofstream(path) << "old";
         ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
         ASSERT_EQ(::chown(path.c_str(), xpmtest::NOBODY, xpmtest::NOBODY), 0);
       },
       FLT_OK, "", ""},
      {"a null device", "null", nullptr, FLT_OK, "", "char 1,3"},
      {"a full device", "full", nullptr, FLT_ERR_OPEN, "No space left on device", "char 1,7"},
      {"a FIFO without a reader, at once", "fifo", nullptr, FLT_ERR_OPEN,
       "No such device or address", "fifo"},
      {"an existing file on a full disk", "kept.xpm",
       [&](const std::string& path) {
         withOld(path);
         scratch->fill();
       },
       FLT_ERR_OPEN, "No space left on device", "file old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = scratch->path(c.file);
    if (c.before) c.before(path);
    const std::vector<std::string> names = namesIn(scratch->path());
    failure = XpmPictureFailure{};
    EXPECT_EQ(xpmPictureSaveFile(picture.get(), path.c_str(), &failure), c.result);
    EXPECT_EQ(failure.reason, c.reason);
    EXPECT_EQ(whatIsAt(path), c.after.empty() ? "file " + textOf(c.file) : c.after);
    std::vector<std::string> expected = names;
    if (std::find(names.begin(), names.end(), c.file) == names.end()) {
      expected.push_back(c.file);
      std::sort(expected.begin(), expected.end());
    }
    EXPECT_EQ(namesIn(scratch->path()), c.result == FLT_OK ? expected : names);
  }
  struct stat replaced {};
  ASSERT_EQ(::stat(scratch->path("old.xpm").c_str(), &replaced), 0);
  EXPECT_EQ(replaced.st_mode & 07777, 0640u);
  EXPECT_EQ(replaced.st_uid, xpmtest::NOBODY);
  EXPECT_EQ(replaced.st_gid, xpmtest::NOBODY);
}
#endif  // !_WIN32

// Every file of the table of inputs gives its result and words (tests/xpmtool/test_inputs.cpp);
// here, what no file gives: a missing file (the system's words, and errno), and no path or data.
TEST_F(PictureTest, MissingFileAndArguments) {
  XpmPictureFailure failure{};
  XpmPicture* picture = nullptr;
  EXPECT_EQ(xpmPictureLoadFile("/nonexistent/icon.xpm", &picture, &failure), FLT_ERR_OPEN);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_STREQ(failure.reason, "No such file or directory");
  EXPECT_EQ(picture, nullptr);
  XpmPictureHeader header{};
  EXPECT_EQ(xpmPictureHeaderFile("/nonexistent/icon.xpm", &header, &failure), FLT_ERR_OPEN);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(xpmPictureLoadMemory(nullptr, 1, &picture, nullptr), FLT_ERR_PARAM);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(xpmPictureLoadFile(nullptr, &picture, nullptr), FLT_ERR_PARAM);
  EXPECT_EQ(xpmPictureHeaderMemory(nullptr, 1, &header, nullptr), FLT_ERR_PARAM);
}

TEST_F(PictureTest, RefusedPicturesGiveResultAndReason) {
  PicturePtr palette(xpmPictureCreate(2, 2, 8));
  ASSERT_TRUE(palette);
  struct Case {
    const char* what;
    void (*spoil)(XpmPicture*);
    int32_t result;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"depth", [](XpmPicture* p) { p->depth = 12; }, FLT_ERR_DEPTH, "the depth 12 is not 8"},
      {"no colours", [](XpmPicture* p) { p->colorCount = 0; }, FLT_ERR_PARAM,
       "a palette of 0 entries"},
      {"too many colours", [](XpmPicture* p) { p->colorCount = 257; }, FLT_ERR_PARAM,
       "a palette of 257 entries"},
      {"short stride", [](XpmPicture* p) { p->stride = 1; }, FLT_ERR_PARAM, "stride"},
      {"no width", [](XpmPicture* p) { p->width = 0; }, FLT_ERR_PARAM, "no pixels (0 x 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    XpmPicture spoiled = *palette;
    c.spoil(&spoiled);
    XpmPictureFailure failure{};
    int32_t result = 0;
    saveText(&spoiled, &failure, &result);
    EXPECT_EQ(result, c.result);
    EXPECT_NE(std::string(failure.reason).find(c.reason), std::string::npos) << failure.reason;
  }
  XpmPictureFailure failure{};
  EXPECT_EQ(xpmPictureSaveFile(palette.get(), "/nonexistent/out.xpm", &failure), FLT_ERR_OPEN);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_STREQ(failure.reason, "No such file or directory");
  EXPECT_EQ(xpmPictureCreate(0, 1, 8), nullptr);
  EXPECT_EQ(xpmPictureCreate(1, 1, 12), nullptr);
}

// Whichever kernel allocation fails, the call ends with a result and every block released.
TEST_F(PictureTest, FailedAllocationsReleaseEverything) {
  const std::string text = fileBytes(samplePath("transparent.xpm"));
  int32_t result = 0;
  XpmPictureFailure failure{};
  // Loaded before any fault is set, so the saves in the loop have a complete picture to work on.
  PicturePtr picture = loadText(text, &result, &failure);
  ASSERT_EQ(result, FLT_OK);
  for (int64_t n = 1; n <= 8; ++n) {
    SCOPED_TRACE(n);
    standinResetFaults();
    standinFailAllocation(n, 1);
    PicturePtr loaded = loadText(text, &result, &failure);
    EXPECT_TRUE(result == FLT_OK || result == FLT_ERR_NOMEM) << result;
    // A load is expected to need at least one kernel allocation, so the first failure must hit it.
    // With a larger n the load may finish first and leave the fault to the save, which runs before
    // the reset.
    if (n == 1) {
      EXPECT_EQ(result, FLT_ERR_NOMEM);
    }
    if (result != FLT_OK) {
      EXPECT_STREQ(failure.reason, "out of memory");
    }
    saveText(picture.get(), &failure, &result);
    EXPECT_TRUE(result == FLT_OK || result < 0) << result;
    standinResetFaults();
    // Both pictures are still alive here, so the check requires that their memory does not count
    // as held in the kernel.
    xpmtest::expectNothingHeld("after failing allocation " + std::to_string(n));
  }
}

// Many threads load and save through the one loaded filter, each with its own pictures.
TEST_F(PictureTest, ThreadsLoadAndSaveAtOnce) {
  const std::string text = fileBytes(samplePath("two_chars.xpm"));
  int32_t result = 0;
  XpmPictureFailure failure{};
  PicturePtr reference = loadText(text, &result, &failure);
  ASSERT_EQ(result, FLT_OK);
  const std::string saved = saveText(reference.get(), &failure, &result);
  constexpr int THREADS = 8;
  // One slot per thread, so the counters need no lock; they are read only after all threads have
  // been joined.
  std::vector<int> mismatches(THREADS, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    // The thread number is captured by value because the loop goes on changing t. Everything else
    // is shared by reference and outlives the threads, which are joined before the test returns.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        int32_t code = 0;
        XpmPictureFailure own{};
        PicturePtr picture = loadText(text, &code, &own);
        // The order matters: a failed load is caught before the picture is dereferenced. A save
        // that fails is noticed through its text, which then differs from the reference.
        if (code != FLT_OK || pixelsOf(*picture) != pixelsOf(*reference) ||
            saveText(picture.get(), &own, &code) != saved) {
          ++mismatches[size_t(t)];
        }
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  for (int t = 0; t < THREADS; ++t)
    EXPECT_EQ(mismatches[size_t(t)], 0) << "thread " << t;
}

// The version query gives the project's version; a result code in words is what xpmtool says
// for it from the same call, cut to the caller's buffer as snprintf cuts.
TEST_F(PictureTest, VersionAndResultWords) {
  EXPECT_EQ(xpmPictureVersion(),
            uint32_t{XPM_VERSION_MAJOR * 1000000 + XPM_VERSION_MINOR * 1000 + XPM_VERSION_PATCH});
  struct Case {
    int32_t result;
    int32_t call;
    const char* words;
  };
  const Case cases[] = {
      {FLT_ERR_FORMAT, XPM_PICTURE_CALL_INFO, "not an XPM file"},
      {FLT_ERR_FORMAT, XPM_PICTURE_CALL_SAVE, "the filter could not take a row of the image"},
      {FLT_ERR_NOMEM, XPM_PICTURE_CALL_LOAD, "out of memory"},
      {FLT_ERR_OPEN, XPM_PICTURE_CALL_SAVE, "cannot open or write the file"},
      {FLT_NO_ROWS, XPM_PICTURE_CALL_LOAD, "the image has no rows"},
      {-5, XPM_PICTURE_CALL_LOAD, "the filter failed with result -5"},
      {FLT_ERR_FORMAT, 7, ""},
  };
  for (const Case& c : cases) {
    char text[XPM_PICTURE_REASON_BYTES];
    EXPECT_EQ(xpmPictureDescribeResult(c.result, c.call, text, sizeof text), std::strlen(c.words));
    EXPECT_STREQ(text, c.words) << c.result << " " << c.call;
  }
  char shortText[4] = "xyz";
  EXPECT_EQ(xpmPictureDescribeResult(FLT_ERR_NOMEM, XPM_PICTURE_CALL_LOAD, shortText, 4), 13u);
  EXPECT_STREQ(shortText, "out");
  EXPECT_EQ(xpmPictureDescribeResult(FLT_ERR_NOMEM, XPM_PICTURE_CALL_LOAD, nullptr, 0), 13u);
}

// The header is C11: a C program saves and loads a picture through it.
TEST_F(PictureTest, HeaderServesC) {
  EXPECT_EQ(pictureRoundTripInC(), 1);
}

}  // namespace
