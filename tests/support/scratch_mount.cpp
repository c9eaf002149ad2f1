/*
 * Forks a child that mounts a tmpfs in its own mount namespace and then stays paused to keep that
 * namespace alive, while the parent reaches the files through /proc. A pipe carries one message
 * back, "ok" or the reason of a failure, before make returns. The destructor kills and reaps the
 * child, then removes the mount point.
 */
#include "tests/support/scratch_mount.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace xpmtest {
namespace {

constexpr mode_t OPEN_TO_ALL = 0666;

// Makes the scratch place in a new mount namespace; the reason it could not, or empty.
std::string makeInNamespace(const std::string& directory, size_t bytes) {
  auto failed = [](const char* what) { return std::string(what) + ": " + std::strerror(errno); };
  if (::unshare(CLONE_NEWNS) != 0) return failed("unshare");
  // The new namespace starts as a copy whose mounts may still be shared with the old one; unless
  // they are made private, the tmpfs could appear outside too.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("mount /");
  const std::string options = "size=" + std::to_string(bytes) + ",mode=1777";
  if (::mount("xpm-scratch", directory.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    return failed("mount tmpfs");
  }
  const std::string null = directory + "/null";
  const std::string full = directory + "/full";
  const std::string fifo = directory + "/fifo";
  if (::mknod(null.c_str(), S_IFCHR | OPEN_TO_ALL, ::makedev(1, 3)) != 0 ||
      ::mknod(full.c_str(), S_IFCHR | OPEN_TO_ALL, ::makedev(1, 7)) != 0) {
    return failed("mknod");
  }
  if (::mkfifo(fifo.c_str(), OPEN_TO_ALL) != 0) return failed("mkfifo");
  // The umask cuts the modes given to mknod and mkfifo, so 0666 under a umask of 022 leaves 0644;
  // chmod restores the full mode.
  for (const std::string* node : {&null, &full, &fifo})
    ::chmod(node->c_str(), OPEN_TO_ALL);
  return {};
}

}  // namespace

std::unique_ptr<ScratchMount> ScratchMount::make(size_t bytes, std::string* reason) {
  if (::geteuid() != 0) {
    *reason = "device nodes and mounts need root";
    return nullptr;
  }
  std::string directory = "/tmp/xpm-scratch-XXXXXX";
  if (::mkdtemp(directory.data()) == nullptr) {
    *reason = std::string("mkdtemp: ") + std::strerror(errno);
    return nullptr;
  }
  ::chmod(directory.c_str(), 0755);
  int ready[2];
  if (::pipe(ready) != 0) {
    *reason = std::string("pipe: ") + std::strerror(errno);
    ::rmdir(directory.c_str());
    return nullptr;
  }
  pid_t holder = ::fork();
  if (holder == 0) {
    ::close(ready[0]);
    // Mounting and making device nodes need root, so this comes before the change to nobody. There
    // the group goes first, since setuid gives up the right to change it.
    std::string failure = makeInNamespace(directory, bytes);
    // The place stays while the holder lives; as nobody and dumpable, so that nobody reaches it.
    if (failure.empty() && (::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0)) failure = "setuid";
    ::prctl(PR_SET_DUMPABLE, 1);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // set after setuid, which clears it
    if (failure.empty()) failure = "ok";
    (void)!::write(ready[1], failure.data(), failure.size());
    ::close(ready[1]);
    for (;;)
      ::pause();
  }
  ::close(ready[1]);
  // The parent has closed its own write end, so a child that dies without answering makes read
  // return 0 instead of blocking for ever, and the answer ends up empty.
  std::string answer(256, '\0');
  ssize_t got = holder > 0 ? ::read(ready[0], answer.data(), answer.size()) : -1;
  ::close(ready[0]);
  answer.resize(got > 0 ? size_t(got) : 0);
  if (answer != "ok") {
    *reason = holder < 0 ? "fork failed" : answer.empty() ? "the holder ended" : answer;
    if (holder > 0) {
      ::kill(holder, SIGKILL);
      ::waitpid(holder, nullptr, 0);
    }
    ::rmdir(directory.c_str());
    return nullptr;
  }
  std::string path = "/proc/" + std::to_string(holder) + "/root" + directory;
  return std::unique_ptr<ScratchMount>(new ScratchMount(holder, directory, path));
}

void ScratchMount::fill() const {
  int filler = ::open(path("filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const std::string block(4096, 'f');
  // A full tmpfs makes write return -1, which ends each loop; a failed open skips both.
  while (filler >= 0 && ::write(filler, block.data(), block.size()) > 0) {
  }
  // Less than a block may be left.
  while (filler >= 0 && ::write(filler, "f", 1) > 0) {
  }
  if (filler >= 0) ::close(filler);
}

ScratchMount::~ScratchMount() {
  ::kill(holder_, SIGKILL);
  ::waitpid(holder_, nullptr, 0);
  ::rmdir(directory_.c_str());
}

}  // namespace xpmtest
