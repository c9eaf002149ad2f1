// Small owners of kernel blocks and file handles, so that no early return or exception can leak
// one. Every call names the module as its origin and the source line that asked for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "src/xpm/format.h"
#include "xpmfilter/kernel.h"

// Palette entries as kernelSetPalette takes them and kernelGetPalette gives them: blue, green,
// red, 0.
inline constexpr auto XPM_PALETTE_ENTRY_BYTES = static_cast<size_t>(FLT_PALETTE_ENTRY_BYTES);

namespace xpm {

// The caller's source line, as a default argument: the compiler fills in the line of the call.
#define XPM_CALLER_LINE static_cast<int32_t>(__builtin_LINE())

// kernelAlloc and kernelFree with the module's origin and the caller's line, for blocks that a
// structure of the module owns itself (the code table's chains).
inline void* allocate(size_t count, size_t size, int32_t line = XPM_CALLER_LINE) {
  return kernelAlloc(count, size, line, XPM_ORIGIN);
}

inline void release(void* block, int32_t line = XPM_CALLER_LINE) {
  kernelFree(block, line, XPM_ORIGIN);
}

// One block from kernelAlloc. Released at the latest when the owner goes; an implicit release
// reports the line that took the block.
class KernelBlock {
 public:
  KernelBlock() = default;
  KernelBlock(const KernelBlock&) = delete;
  KernelBlock& operator=(const KernelBlock&) = delete;
  KernelBlock(KernelBlock&& other) noexcept
      : block_(std::exchange(other.block_, nullptr)), line_(other.line_) {}
  KernelBlock& operator=(KernelBlock&& other) noexcept {
    if (this != &other) {
      reset();
      block_ = std::exchange(other.block_, nullptr);
      line_ = other.line_;
    }
    return *this;
  }
  ~KernelBlock() { reset(line_); }

  // count * size bytes, or an empty owner when the kernel gives none.
  static KernelBlock allocate(size_t count, size_t size, int32_t line = XPM_CALLER_LINE) {
    KernelBlock owner;
    owner.line_ = line;
    owner.block_ = kernelAlloc(count, size, owner.line_, XPM_ORIGIN);
    return owner;
  }

  void reset(int32_t line = XPM_CALLER_LINE) {
    if (block_ != nullptr) kernelFree(std::exchange(block_, nullptr), line, XPM_ORIGIN);
  }

  explicit operator bool() const { return block_ != nullptr; }
  template <typename T>
  T* as() const {
    return static_cast<T*>(block_);
  }

 private:
  void* block_ = nullptr;
  int32_t line_ = 0;
};

// A handle from kernelOpen, closed exactly once.
class KernelFile {
 public:
  KernelFile() = default;
  explicit KernelFile(int64_t handle) : handle_(handle) {}
  KernelFile(const KernelFile&) = delete;
  KernelFile& operator=(const KernelFile&) = delete;
  ~KernelFile() { close(); }

  static KernelFile open(const char16_t* fileName, int32_t mode) {
    return KernelFile(kernelOpen(fileName, mode, KERNEL_PERMISSION));
  }

  bool isOpen() const { return handle_ != KERNEL_INVALID_HANDLE; }
  int64_t handle() const { return handle_; }
  // False when the kernel reports that closing failed (a writing kernel may only then find
  // that its last buffered bytes cannot be written).
  bool close() {
    if (!isOpen()) return true;
    return kernelClose(std::exchange(handle_, KERNEL_INVALID_HANDLE)) >= 0;
  }

 private:
  int64_t handle_ = KERNEL_INVALID_HANDLE;
};

}  // namespace xpm
