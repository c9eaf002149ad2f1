// A file of the kernel that the host kit opens itself (to read a file's head, its colour section's
// lines, or to hand fltInfo a handle), closed exactly once on every path. The codec has a guard of
// its own for its files and blocks; this one is the hosts'.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "xpmfilter/kernel.h"

namespace host {

class KernelFile {
 public:
  explicit KernelFile(const std::u16string& name, int32_t mode = KERNEL_MODE_READ)
      : handle_(kernelOpen(name.c_str(), mode, KERNEL_PERMISSION)) {}
  ~KernelFile() { close(); }
  KernelFile(const KernelFile&) = delete;
  KernelFile& operator=(const KernelFile&) = delete;

  bool isOpen() const { return handle_ != KERNEL_INVALID_HANDLE; }
  int64_t handle() const { return handle_; }
  // False when the kernel reports that closing failed.
  bool close() {
    if (!isOpen()) return true;
    return kernelClose(std::exchange(handle_, KERNEL_INVALID_HANDLE)) >= 0;
  }

 private:
  int64_t handle_;
};

}  // namespace host
