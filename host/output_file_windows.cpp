// Output files on Windows: a disk file is written into a temporary beside it and moved over it
// only when complete; anything else (NUL, CON, a pipe, standard output) is written in place.
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "host/output_file.h"

namespace host {

namespace {

constexpr size_t BUFFER_BYTES = size_t{64} << 10;
constexpr int NAME_ATTEMPTS = 100;
constexpr wchar_t TEMPORARY_MARK[] = L"~xpmhost-";
// Atomic, so outputs opened on several threads get different numbers; the process id in the name
// keeps other processes apart.
std::atomic<unsigned> g_counter{0};

// The system's error as the errno whose words every front end gives.
int errnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_INVALID_NAME:
      return EINVAL;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    // Errors without a closer match are reported as a general input/output error.
    default:
      return EIO;
  }
}

// Returns false whatever the error, so that a caller can record the reason and return in one
// statement; failure may be null.
bool failWith(OutputFailure* failure, int error) {
  if (failure != nullptr) *failure = OutputFailure{error, std::strerror(error)};
  return false;
}

// Converts in two calls, the first only measuring. The length is passed explicitly, so no
// terminating NUL is counted or written into the string.
std::wstring wideOf(const std::string& path) {
  int length =
      MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), wide.data(), length);
  return wide;
}

// The directory part of a path, with its separator ("" for a bare name).
std::wstring directoryOf(const std::wstring& path) {
  // The colon counts as a separator too: "C:out.xpm" gives "C:", which keeps the temporary on that
  // drive.
  size_t end = path.find_last_of(L"\\/:");
  return end == std::wstring::npos ? std::wstring() : path.substr(0, end + 1);
}

bool writeAll(HANDLE handle, const uint8_t* data, size_t size) {
  while (size > 0) {
    // WriteFile takes a 32-bit count, so a larger size goes out in pieces of at most 1 GiB: 2.5
    // GiB as 1, 1 and 0.5.
    DWORD piece = static_cast<DWORD>(size < (DWORD{1} << 30) ? size : (DWORD{1} << 30));
    DWORD written = 0;
    if (!WriteFile(handle, data, piece, &written, nullptr)) return false;
    data += written;
    size -= written;
  }
  return true;
}

}  // namespace

std::unique_ptr<OutputFile> OutputFile::open(const std::string& path,
                                             const OutputOptions& /*options*/,
                                             OutputFailure* failure) {
  std::unique_ptr<OutputFile> output(new OutputFile());
  if (path == "-") {
    output->target_ = GetStdHandle(STD_OUTPUT_HANDLE);
    return output;
  }
  output->targetPath_ = wideOf(path);
  // OPEN_EXISTING neither creates nor truncates, so this open only shows what the path names and
  // whether it may be written.
  HANDLE existing =
      CreateFileW(output->targetPath_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (existing != INVALID_HANDLE_VALUE) {
    if (GetFileType(existing) != FILE_TYPE_DISK) {
      output->target_ = existing;
      output->ownsTarget_ = true;
      return output;
    }
    // A disk file is not written through this handle; its contents stay until commit() puts the
    // finished temporary in its place.
    CloseHandle(existing);
    output->replacing_ = true;
  } else if (GetLastError() != ERROR_FILE_NOT_FOUND) {
    // Only a missing file leads on to a new one. A missing directory is another error and fails
    // here, before any temporary is made.
    failWith(failure, errnoOf(GetLastError()));
    return nullptr;
  }
  if (!output->openTemporary(failure)) return nullptr;
  return output;
}

bool OutputFile::openTemporary(OutputFailure* failure) {
  // The temporary shares the target's directory because neither ReplaceFileW nor the move in
  // commit(), which does not allow copying, works across volumes.
  const std::wstring directory = directoryOf(targetPath_);
  for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
    temporaryPath_ = directory + TEMPORARY_MARK + std::to_wstring(GetCurrentProcessId()) + L"-" +
                     std::to_wstring(++g_counter) + L".tmp";
    // CREATE_NEW fails on a name already in use instead of opening that file, and the share mode
    // of 0 keeps others from opening the temporary while it is written.
    HANDLE handle = CreateFileW(temporaryPath_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      temporary_ = handle;
      return true;
    }
    // Only a taken name is worth another try; any other error would meet the next name as well.
    if (GetLastError() != ERROR_FILE_EXISTS) break;
  }
  // The last name tried is not a file of this output, so the destructor must not find it and
  // delete it.
  temporaryPath_.clear();
  return failWith(failure, errnoOf(GetLastError()));
}

OutputFile::~OutputFile() {
  // Closed before the deletion, since the handle does not share delete access and DeleteFileW
  // would fail while it is open.
  if (temporary_ != nullptr) CloseHandle(static_cast<HANDLE>(temporary_));
  if (!committed_ && !temporaryPath_.empty()) DeleteFileW(temporaryPath_.c_str());
  if (ownsTarget_) CloseHandle(static_cast<HANDLE>(target_));
}

bool OutputFile::fail(int error) {
  // Keeps the first error, which later calls then report. A 0 becomes EIO, because error_ being
  // nonzero is what stops further writes.
  if (error_ == 0) error_ = error != 0 ? error : EIO;
  return false;
}

bool OutputFile::flush() {
  if (error_ != 0) return false;
  HANDLE handle = static_cast<HANDLE>(temporary_ != nullptr ? temporary_ : target_);
  bool written = writeAll(handle, buffer_.data(), buffer_.size());
  // Emptied even after a failure: part of it may have been written, and error_ prevents another
  // attempt.
  buffer_.clear();
  return written || fail(errnoOf(GetLastError()));
}

bool OutputFile::write(const uint8_t* data, size_t size) {
  if (error_ != 0) return false;
  // With 60000 bytes held, 10000 more would pass 65536, so the 60000 are sent first and the 10000
  // then buffered. A block of 65536 bytes or more skips the buffer, but only after the flush,
  // which keeps the bytes in order.
  if (buffer_.size() + size > BUFFER_BYTES) {
    if (!flush()) return false;
    if (size >= BUFFER_BYTES) {
      HANDLE handle = static_cast<HANDLE>(temporary_ != nullptr ? temporary_ : target_);
      return writeAll(handle, data, size) || fail(errnoOf(GetLastError()));
    }
  }
  buffer_.insert(buffer_.end(), data, data + size);
  return true;
}

bool OutputFile::commit(OutputFailure* failure) {
  if (committed_) return true;
  if (!flush()) return failWith(failure, error_);
  if (temporary_ == nullptr) {
    // Set before the close, so a second commit() returns true without touching the handle again,
    // even where the close failed.
    committed_ = true;
    if (ownsTarget_) {
      // Cleared first, so that the destructor does not close the same handle a second time.
      ownsTarget_ = false;
      if (!CloseHandle(static_cast<HANDLE>(target_))) {
        return failWith(failure, errnoOf(GetLastError()));
      }
    }
    return true;
  }
  // The temporary was opened without sharing, so it must be closed before it can be moved. The
  // null then keeps the destructor from closing it again.
  bool closed = CloseHandle(static_cast<HANDLE>(temporary_)) != 0;
  temporary_ = nullptr;
  if (!closed) return failWith(failure, errnoOf(GetLastError()));
  // ReplaceFileW keeps the replaced file's attributes and security; a file that is gone since
  // the open, or one it cannot replace, is moved over.
  bool placed = replacing_ && ReplaceFileW(targetPath_.c_str(), temporaryPath_.c_str(), nullptr,
                                           REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr);
  if (!placed) {
    placed = MoveFileExW(temporaryPath_.c_str(), targetPath_.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  }
  // committed_ is still false here, so the destructor tries to delete the temporary.
  if (!placed) return failWith(failure, errnoOf(GetLastError()));
  committed_ = true;
  return true;
}

// Windows ends a program without handlers that could remove anything; a temporary left by a
// killed program has the mark's name.
void removeOutputTemporaries() {}

}  // namespace host
