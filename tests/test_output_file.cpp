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

INSTANTIATE_TEST_SUITE_P(Temporaries, OutputFileTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "Unnamed" : "Named";
                         });

}  // namespace
