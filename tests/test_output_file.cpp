// The host kit's output file (host/output_file.h) with both kinds of temporary: the unnamed one
// (O_TMPFILE) and the short unique name used where a file system has none. Outputs of the front
// ends, devices, FIFOs and full disks among them, are tested through xpmtool and the picture
// interface; here what only the module shows: no name exists before commit() with an unnamed
// temporary, and a signal's handler removes a named one.
#include "host/output_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class OutputFileTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("output-file-test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter_));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    options_.unnamedTemporary = GetParam();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir_))
      found.push_back(entry.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
  }
  // The names of the directory while an output is open: the target's, if any, and with a named
  // temporary one more that begins ".xpmtool-".
  void expectWhileOpen(const std::vector<std::string>& before) const {
    std::vector<std::string> now = names();
    std::vector<std::string> others;
    std::set_difference(now.begin(), now.end(), before.begin(), before.end(),
                        std::back_inserter(others));
    if (options_.unnamedTemporary) {
      EXPECT_EQ(others, std::vector<std::string>{});
    } else {
      ASSERT_EQ(others.size(), 1u);
      EXPECT_EQ(others[0].rfind(".xpmtool-", 0), 0u) << others[0];
    }
  }
  std::string target() const { return (dir_ / "out.png").string(); }
  static std::string bytesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static mode_t modeOf(const std::string& path) {
    struct stat status {};
    ::stat(path.c_str(), &status);
    return status.st_mode & 07777;
  }
  bool write(host::OutputFile& file, const std::string& text) {
    return file.write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }

  fs::path dir_;
  host::OutputOptions options_;
  static inline int counter_ = 0;
};

// A new file and a replaced one appear only at commit(); the replaced one keeps its mode, and
// one dropped before commit() stays as it was.
TEST_P(OutputFileTest, FilesAppearWholeAtCommit) {
  host::OutputFailure failure;
  {
    auto file = host::OutputFile::open(target(), options_, &failure);
    ASSERT_TRUE(file) << failure.reason;
    ASSERT_TRUE(write(*file, "new"));
    expectWhileOpen({});
    ASSERT_TRUE(file->commit(&failure)) << failure.reason;
    EXPECT_EQ(names(), std::vector<std::string>{"out.png"});
    EXPECT_EQ(bytesOf(target()), "new");
  }
  ASSERT_EQ(::chmod(target().c_str(), 0640), 0);
  {
    auto dropped = host::OutputFile::open(target(), options_, &failure);
    ASSERT_TRUE(dropped) << failure.reason;
    // More than the buffer holds, so that some of it reaches the temporary before the drop.
    ASSERT_TRUE(write(*dropped, std::string(size_t{1} << 20, 'x')));
    expectWhileOpen({"out.png"});
  }
  EXPECT_EQ(names(), std::vector<std::string>{"out.png"});
  EXPECT_EQ(bytesOf(target()), "new");
  auto replacing = host::OutputFile::open(target(), options_, &failure);
  ASSERT_TRUE(replacing) << failure.reason;
  ASSERT_TRUE(write(*replacing, "newer"));
  ASSERT_TRUE(replacing->commit(&failure)) << failure.reason;
  EXPECT_EQ(bytesOf(target()), "newer");
  EXPECT_EQ(modeOf(target()), 0640u);
  EXPECT_EQ(names(), std::vector<std::string>{"out.png"});
}

// A signal that ends the program while an output is open leaves nothing: the handler removes a
// named temporary, and an unnamed one goes with the process, even by SIGKILL.
TEST_P(OutputFileTest, SignalsLeaveNothing) {
  for (int signalNumber : {SIGTERM, SIGINT, SIGKILL}) {
    if (signalNumber == SIGKILL && !options_.unnamedTemporary) continue;  // no handler runs
    SCOPED_TRACE(signalNumber);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    if (child == 0) {
      ::close(ready[0]);
      struct sigaction action {};
      action.sa_handler = [](int number) {
        host::removeOutputTemporaries();
        ::signal(number, SIG_DFL);
        ::raise(number);
      };
      ::sigaction(SIGTERM, &action, nullptr);
      ::sigaction(SIGINT, &action, nullptr);
      host::OutputFailure failure;
      auto file = host::OutputFile::open(target(), options_, &failure);
      if (!file || !write(*file, std::string(size_t{1} << 20, 'x'))) std::_Exit(1);
      (void)!::write(ready[1], "r", 1);
      for (;;)
        ::pause();
    }
    ::close(ready[1]);
    char answer = 0;
    ASSERT_EQ(::read(ready[0], &answer, 1), 1);
    ::close(ready[0]);
    expectWhileOpen({});
    ::kill(child, signalNumber);
    int raw = 0;
    ASSERT_EQ(::waitpid(child, &raw, 0), child);
    EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == signalNumber) << raw;
    EXPECT_EQ(names(), std::vector<std::string>{});
  }
}

// An output opened as seen missing (a batch that listed its directory) makes a new file without
// a lookup of its name; should a file take the name before commit(), the output goes where an
// open would then put it: a regular file replaced whole, keeping its mode, a link written
// through, a FIFO never replaced (without a reader it fails, and is left as it was).
TEST(OutputFileSeenMissing, NameTakenBeforeCommit) {
  const fs::path dir =
      fs::temp_directory_path() / ("output-file-seen-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "elsewhere");
  struct Case {
    const char* name;
    std::function<void(const fs::path& target)> takeName;  // null: the name stays free
    bool committed;
    std::function<void(const fs::path& target)> check;
  };
  auto bytesOf = [](const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const Case cases[] = {
      {"the name stays free", nullptr, true,
       [&](const fs::path& target) { EXPECT_EQ(bytesOf(target), "new"); }},
      {"a regular file takes it",
       [](const fs::path& target) {
         std::ofstream(target) << "older";
         fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
       },
       true,
       [&](const fs::path& target) {
         EXPECT_EQ(bytesOf(target), "new");
         EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
                   fs::perms::owner_read | fs::perms::owner_write);
       }},
      {"a link to a file yet to be made takes it",
       [&](const fs::path& target) { fs::create_symlink(dir / "elsewhere/real", target); }, true,
       [&](const fs::path& target) {
         EXPECT_TRUE(fs::is_symlink(target));
         EXPECT_EQ(bytesOf(dir / "elsewhere/real"), "new");
       }},
      {"a FIFO takes it",
       [](const fs::path& target) { ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0); }, false,
       [](const fs::path& target) { EXPECT_TRUE(fs::is_fifo(target)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = dir / (std::to_string(&c - cases) + ".png");
    host::OutputOptions options;
    options.seenMissing = true;
    host::OutputFailure failure;
    auto file = host::OutputFile::open(target.string(), options, &failure);
    ASSERT_TRUE(file) << failure.reason;
    ASSERT_TRUE(file->write(reinterpret_cast<const uint8_t*>("new"), 3));
    EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
    if (c.takeName) c.takeName(target);
    EXPECT_EQ(file->commit(&failure), c.committed) << failure.reason;
    file.reset();
    c.check(target);
  }
  // Nothing of the outputs' own is left beside the targets.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"0.png", "1.png", "2.png", "3.png", "elsewhere"}));
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Temporaries, OutputFileTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "Unnamed" : "Named";
                         });

}  // namespace
