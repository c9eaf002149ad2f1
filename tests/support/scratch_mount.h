// A scratch place for outputs that the machine's own disks and /dev must never see: a small tmpfs
// in a mount namespace of its own, held by a child process, with device nodes and a FIFO made in
// it. The test reaches it through the child's /proc/PID/root, as root and, since the child then
// runs as the user nobody and stays dumpable, as nobody too. Linux, as root only.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>

namespace xpmtest {

inline constexpr uid_t NOBODY = 65534;

class ScratchMount {
 public:
  // A tmpfs of bytes bytes holding "null" (the character device 1,3), "full" (1,7) and "fifo",
  // all open to everyone; null with the reason when this process cannot make one (not root, no
  // mount namespaces).
  static std::unique_ptr<ScratchMount> make(size_t bytes, std::string* reason);
  ~ScratchMount();
  ScratchMount(const ScratchMount&) = delete;
  ScratchMount& operator=(const ScratchMount&) = delete;

  // The scratch directory as this process and its children reach it.
  const std::string& path() const { return path_; }
  std::string path(const std::string& name) const { return path_ + "/" + name; }
  // Fills the disk up with a file named "filler".
  void fill() const;

 private:
  ScratchMount(pid_t holder, std::string directory, std::string path)
      : holder_(holder), directory_(std::move(directory)), path_(std::move(path)) {}
  pid_t holder_;
  std::string directory_;  // the mount point, empty outside the namespace
  std::string path_;
};

}  // namespace xpmtest
