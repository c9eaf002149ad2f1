// Real-file benchmark: the XPM files that Debian packages ship (bench/fetch_corpus.sh gathers
// them), loaded and saved one after another through the filter's exported interface, in the same
// process as libXpm and interleaved with it file by file.
//
// The host here is lean: it is its own kernel (one system call per kernel call, malloc for
// blocks, in-memory files without copies), so that the figures show the filter's own cost as a
// host with a thin kernel sees it. The same files also go through the stand-in kernel (its
// buffering and its unbuffered way with disk files, and its memory files), loaded with dlopen
// beside this one: the filter's kernel services resolve to this program, which hands every call
// to whichever kernel is chosen.
//
// Per file and round: from disk, a host handle + fltInfo, then fltLoad by name, against
// XpmReadFileToXpmImage and against the protocol's floor (the system calls that any load through
// fltInfo and fltLoad must make, and nothing else: the host's open, read and close, then the
// open, reads and close by name; also with the two seeks that fltInfo owes its host, and through
// the lean kernel); from memory, the same on an in-memory file against
// XpmCreateXpmImageFromBuffer; saves of the loaded picture to tmpfs against
// XpmWriteFileFromXpmImage of libXpm's picture.
//
// Two measures. Batched: every side runs a few files of one size class at a time, timed as one,
// so that each load finds the caches as the load before it of the same side left them. One at a
// time: every load alone, the sides in a fresh order for every file and a cache-sized buffer read
// before every load, as a host sees a load now and then between other work. Both by the thread's
// CPU time and by the wall clock; every round sums the files, overall and by size class; the
// median round's ratio is printed with the spread of the rounds, and the goals as PASS/FAIL
// verdicts.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "host/standin_controls.h"
#include "xpmfilter/kernel.h"
#include "xpmfilter/records.h"

#if defined(XPM_BENCH_HAVE_LIBXPM)
#include <X11/xpm.h>
#endif

namespace {

namespace fs = std::filesystem;

// An odd number lets spreadOf report a median that one round really gave; an even number makes it
// the mean of the two middle rounds.
constexpr int kDefaultRounds = 11;
// Files of exactly this size still count as small, both in sizeClass and in the per-operation call
// maxima that the kernel-call verdicts use.
constexpr size_t kOneKiB = 1024;

// The goals. Disk loads against the protocol's floor (the floor's time over the load's), loads
// from memory one file at a time and saves against libXpm (libXpm's time over the filter's),
// summed over the files.
constexpr double kSmallDiskFloorGoal = 0.8;
constexpr double kDiskFloorGoal = 1 / 1.6;
constexpr double kMemoryLoadGoal = 2.0;
constexpr double kSmallMemoryLoadGoal = 1.25;
constexpr double kSaveGoal = 2.0;
constexpr double kSmallSaveGoal = 1.3;
// And the kernel calls of one small load and one small save.
constexpr int64_t kSmallLoadOpens = 2, kSmallLoadReads = 2, kSmallLoadSeeks = 2,
                  kSmallLoadAllocations = 3;  // two with one-character codes
// The load numbers above are upper limits, while these save numbers must be met exactly. Two opens
// are allowed for a load because filterLoad opens the file itself for fltInfo and fltLoad then
// opens it again by name.
constexpr int64_t kSmallSaveOpens = 1, kSmallSaveWrites = 1, kSmallSaveCloses = 1;

// ---------------------------------------------------------------------------------------------
// The kernels

// Every service, as a table, so that this program can hand the filter's calls to either kernel.
struct Services {
  int64_t (*open)(const char16_t*, int32_t, int32_t);
  int32_t (*close)(int64_t);
  int64_t (*seek)(int64_t, int64_t, int32_t);
  int32_t (*read)(int64_t, void*, int32_t);
  int32_t (*write)(int64_t, const void*, int32_t);
  void* (*alloc)(size_t, size_t, int32_t, const char16_t*);
  void (*free)(void*, int32_t, const char16_t*);
  void (*fill)(void*, int32_t, size_t);
  void (*copy)(void*, const void*, size_t);
  int32_t (*getPalette)(FltBitmap*, int32_t, int32_t, uint8_t*);
  int32_t (*setPalette)(FltBitmap*, const uint8_t*, int32_t);
};

// What a kernel was asked, and what it asked of the system.
struct Calls {
  // The lean kernel counts a call before it checks the arguments, so refused calls are included.
  // The zero defaults matter: measureCalls resets the counters by assigning an empty value.
  int64_t opens = 0, closes = 0, seeks = 0, reads = 0, writes = 0, allocations = 0, frees = 0,
          fills = 0, copies = 0, palettes = 0, systemCalls = 0;
  int64_t kernelCalls() const {
    return opens + closes + seeks + reads + writes + allocations + frees + fills + copies +
           palettes;
  }
};

// The lean kernel. Memory files are named by kMemoryMark and their number, and read in place.
constexpr char16_t kMemoryMark = u'\x01';
// Handles run from 0x100 to 0x13F for the 64 slots. They must not start at 0, because xpmProbe
// takes a handle of 0 as no file and refuses it.
constexpr int64_t kLeanHandleBase = 0x100;
constexpr size_t kLeanHandles = 64;

// A used slot is either a disk file, with a descriptor of 0 or more, or a memory file, with
// descriptor -1 and data set. The services test the descriptor to tell the two apart. position
// serves memory files alone; the system keeps the offset of a disk file.
struct LeanFile {
  bool used = false;
  int descriptor = -1;
  const uint8_t* data = nullptr;  // a memory file
  size_t size = 0;
  size_t position = 0;
};

struct Lean {
  Calls calls;
  std::array<LeanFile, kLeanHandles> files{};
  struct Memory {
    const char* data;
    size_t size;
  };
  // These are borrowed pointers into the bytes of the CorpusFile strings. The corpus must outlive
  // every open of a memory file, and its strings must not change once they are listed here.
  std::vector<Memory> memoryFiles;
};
Lean lean;

// Turns a handle back into its slot: 0x102 is slot 2. Null comes back for a number outside the
// table or a slot that is not in use, which is how the other services refuse a closed handle.
// Slots are reused, so an old handle may later name a different file.
LeanFile* leanFile(int64_t handle) {
  const int64_t index = handle - kLeanHandleBase;
  if (index < 0 || index >= static_cast<int64_t>(kLeanHandles)) return nullptr;
  LeanFile& file = lean.files[static_cast<size_t>(index)];
  return file.used ? &file : nullptr;
}

// The corpus's names are ASCII; anything else is not this kernel's to open.
bool narrowName(const char16_t* name, char* path, size_t capacity) {
  // One place is kept for the closing NUL: with a capacity of 4, "abc" fits, but a fourth
  // character makes n + 1 reach 4 and the name is refused. After a refusal the path has no
  // terminator and must not be used.
  size_t n = 0;
  for (; name[n] != 0; ++n) {
    if (name[n] >= 0x80 || n + 1 >= capacity) return false;
    path[n] = static_cast<char>(name[n]);
  }
  path[n] = 0;
  return true;
}

int64_t leanOpen(const char16_t* name, int32_t mode, int32_t) {
  ++lean.calls.opens;
  // The first free slot is only reserved by the assignment near the end, so each failing return in
  // between leaves the table as it was.
  auto slot = std::find_if(lean.files.begin(), lean.files.end(),
                           [](const LeanFile& file) { return !file.used; });
  if (slot == lean.files.end() || name == nullptr) return KERNEL_INVALID_HANDLE;
  LeanFile file;
  file.used = true;
  if (name[0] == kMemoryMark) {
    // The digits after the mark are the index into memoryFiles: for "12" the value goes 0, 1, then
    // 1 * 10 + 2 = 12. prepare writes these names in the same decimal form.
    size_t index = 0;
    for (const char16_t* c = name + 1; *c != 0; ++c)
      index = index * 10 + static_cast<size_t>(*c - u'0');
    // Memory files can only be read. A number past the list, as before prepare has filled it, is
    // refused like a missing file.
    if (index >= lean.memoryFiles.size() || mode != KERNEL_MODE_READ) return KERNEL_INVALID_HANDLE;
    file.data = reinterpret_cast<const uint8_t*>(lean.memoryFiles[index].data);
    file.size = lean.memoryFiles[index].size;
  } else {
    char path[4096];
    if (!narrowName(name, path, sizeof path)) return KERNEL_INVALID_HANDLE;
    ++lean.calls.systemCalls;
    // Any mode other than reading creates the file or cuts an existing one to nothing, so repeated
    // saves to one name do not leave the tail of a longer earlier picture behind. Missing
    // directories are not created; main makes them beforehand.
    const int flags = mode == KERNEL_MODE_READ ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC;
    file.descriptor = ::open(path, flags, 0644);
    if (file.descriptor < 0) return KERNEL_INVALID_HANDLE;
  }
  *slot = file;
  return kLeanHandleBase + (slot - lean.files.begin());
}

int32_t leanClose(int64_t handle) {
  ++lean.calls.closes;
  // The slot is given back even when the system's close reports an error, so the handle is spent
  // after this call either way. Closing a memory file makes no system call and leaves its bytes to
  // the corpus.
  LeanFile* file = leanFile(handle);
  if (file == nullptr) return -1;
  int result = 0;
  if (file->descriptor >= 0) {
    ++lean.calls.systemCalls;
    result = ::close(file->descriptor);
  }
  *file = LeanFile{};
  return result == 0 ? 0 : -1;
}

int64_t leanSeek(int64_t handle, int64_t offset, int32_t origin) {
  ++lean.calls.seeks;
  LeanFile* file = leanFile(handle);
  // The origin is checked here because it indexes kWhence below; only 0, 1 and 2 have an entry.
  if (file == nullptr || origin < 0 || origin > 2) return -1;
  if (file->descriptor >= 0) {
    ++lean.calls.systemCalls;
    static constexpr int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    return ::lseek(file->descriptor, static_cast<off_t>(offset), kWhence[origin]);
  }
  // For memory files the new position is base plus offset, and it may not fall before the start.
  // With 100 bytes and origin 2, an offset of -100 gives 0 and -101 is refused. A position past
  // the end is accepted; leanRead then finds nothing left.
  const int64_t base = origin == 0   ? 0
                       : origin == 1 ? static_cast<int64_t>(file->position)
                                     : static_cast<int64_t>(file->size);
  if (offset < -base) return -1;
  file->position = static_cast<size_t>(base + offset);
  return static_cast<int64_t>(file->position);
}

int32_t leanRead(int64_t handle, void* buffer, int32_t count) {
  ++lean.calls.reads;
  LeanFile* file = leanFile(handle);
  if (file == nullptr || count < 0) return -1;
  if (file->descriptor >= 0) {
    ++lean.calls.systemCalls;
    // One request is one system call, without a retry or a loop, so a short count or the system's
    // -1 goes straight back to the filter and the call count stays exact.
    return static_cast<int32_t>(::read(file->descriptor, buffer, static_cast<size_t>(count)));
  }
  // The comparison comes before the subtraction because both values are unsigned: at position 120
  // of 100 bytes the difference would wrap to a huge number, whereas this gives 0 and the read
  // reports the end.
  const size_t left = file->position < file->size ? file->size - file->position : 0;
  const size_t got = std::min(left, static_cast<size_t>(count));
  std::memcpy(buffer, file->data + file->position, got);
  file->position += got;
  return static_cast<int32_t>(got);
}

int32_t leanWrite(int64_t handle, const void* buffer, int32_t count) {
  ++lean.calls.writes;
  LeanFile* file = leanFile(handle);
  // A memory file has descriptor -1 and is refused here, so the corpus bytes it points to are
  // never changed by a write.
  if (file == nullptr || file->descriptor < 0 || count < 0) return -1;
  ++lean.calls.systemCalls;
  return static_cast<int32_t>(::write(file->descriptor, buffer, static_cast<size_t>(count)));
}

void* leanAlloc(size_t count, size_t size, int32_t, const char16_t*) {
  ++lean.calls.allocations;
  // The division detects a product too large for size_t before it is formed; without it the
  // multiplication would wrap and a block far smaller than asked for would be returned. The test
  // on size keeps the division from dividing by zero.
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  // A request for zero bytes still takes one byte, since malloc(0) may return null and the caller
  // would read that as running out of memory. The contents are not cleared.
  return std::malloc(count * size == 0 ? 1 : count * size);
}

void leanFree(void* block, int32_t, const char16_t*) {
  ++lean.calls.frees;
  std::free(block);
}

void leanFill(void* block, int32_t value, size_t count) {
  ++lean.calls.fills;
  // With a count of zero the pointer is not handed on, so an empty request may come with a null
  // block. leanCopy keeps the same rule.
  if (count != 0) std::memset(block, value, count);
}

void leanCopy(void* destination, const void* source, size_t count) {
  ++lean.calls.copies;
  // memmove rather than memcpy, so source and destination may overlap.
  if (count != 0) std::memmove(destination, source, count);
}

// Gives the whole range or nothing: a range that reaches past FLT_PALETTE_ENTRIES returns 0 and
// leaves entries unwritten. leanSetPalette differs, as it cuts a long count down to what fits.
int32_t leanGetPalette(FltBitmap* bitmap, int32_t first, int32_t count, uint8_t* entries) {
  ++lean.calls.palettes;
  if (bitmap->palette == nullptr || first < 0 || count < 0 || first + count > FLT_PALETTE_ENTRIES)
    return 0;
  std::memcpy(entries,
              static_cast<const uint8_t*>(bitmap->palette) + first * FLT_PALETTE_ENTRY_BYTES,
              static_cast<size_t>(count) * FLT_PALETTE_ENTRY_BYTES);
  return count;
}

int32_t leanSetPalette(FltBitmap* bitmap, const uint8_t* entries, int32_t count) {
  ++lean.calls.palettes;
  if (bitmap->palette == nullptr || count < 0) return 0;
  count = std::min(count, FLT_PALETTE_ENTRIES);
  std::memcpy(bitmap->palette, entries, static_cast<size_t>(count) * FLT_PALETTE_ENTRY_BYTES);
  // The count kept here is the one after the cut. filterLoad copies it from the bitmap into the
  // Picture, and filterSave hands it back to the filter as the palette's size.
  bitmap->colorCount = count;
  return count;
}

// The order must follow the members of Services. The eleven function types all differ, so two
// swapped entries would not compile.
constexpr Services kLeanServices = {leanOpen,  leanClose,      leanSeek,      leanRead,
                                    leanWrite, leanAlloc,      leanFree,      leanFill,
                                    leanCopy,  leanGetPalette, leanSetPalette};

// The stand-in kernel, loaded so that its symbols stay its own.
struct Standin {
  // Holds plain function pointers into the loaded library. They stay valid because the library is
  // not closed while the program runs.
  Services services{};
  void (*setUnbuffered)(int32_t) = nullptr;
  void (*getStats)(StandinStats*) = nullptr;
  void (*putMemoryFile)(const char16_t*, const void*, size_t) = nullptr;
};

std::optional<Standin> loadStandin(const std::string& path, std::string* error) {
  // RTLD_LOCAL matters here: the library has the same kernel names as this program exports, and
  // kept local they do not take part in resolving the filter's calls. RTLD_NOW makes a missing
  // symbol fail here and not in the middle of a measurement.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    *error = dlerror();
    return std::nullopt;
  }
  Standin standin;
  bool complete = true;
  // Looks a name up and casts it to the type of the member it fills. Nothing checks that the
  // library's function has that type, so name and member must be paired correctly below. A missing
  // name only clears complete, and one test after the last lookup refuses the library.
  auto find = [&](auto& function, const char* name) {
    function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(library, name));
    complete = complete && function != nullptr;
  };
  Services& s = standin.services;
  find(s.open, "kernelOpen");
  find(s.close, "kernelClose");
  find(s.seek, "kernelSeek");
  find(s.read, "kernelRead");
  find(s.write, "kernelWrite");
  find(s.alloc, "kernelAlloc");
  find(s.free, "kernelFree");
  find(s.fill, "kernelFill");
  find(s.copy, "kernelCopy");
  find(s.getPalette, "kernelGetPalette");
  find(s.setPalette, "kernelSetPalette");
  find(standin.setUnbuffered, "standinSetUnbuffered");
  find(standin.getStats, "standinGetStats");
  find(standin.putMemoryFile, "standinPutMemoryFile");
  if (!complete) {
    *error = path + " lacks a kernel service or control";
    return std::nullopt;
  }
  return standin;
}

// The kernel that serves the filter and the host code alike. A handle or block must go back to the
// kernel that gave it, so this may change only between operations, when nothing is open. choose
// points it into Setup, which therefore has to outlive its use.
const Services* current = &kLeanServices;

}  // namespace

// The services the filter resolves from this program.
extern "C" {
// Default visibility keeps the services below in reach of a library loaded at run time, even where
// the build hides symbols by default. extern "C" gives them the unmangled names the lookup goes
// by.
#define BENCH_EXPORT __attribute__((visibility("default")))
BENCH_EXPORT int64_t kernelOpen(const char16_t* name, int32_t mode, int32_t permission) {
  return current->open(name, mode, permission);
}
BENCH_EXPORT int32_t kernelClose(int64_t handle) {
  return current->close(handle);
}
BENCH_EXPORT int64_t kernelSeek(int64_t handle, int64_t offset, int32_t origin) {
  return current->seek(handle, offset, origin);
}
BENCH_EXPORT int32_t kernelRead(int64_t handle, void* buffer, int32_t count) {
  return current->read(handle, buffer, count);
}
BENCH_EXPORT int32_t kernelWrite(int64_t handle, const void* buffer, int32_t count) {
  return current->write(handle, buffer, count);
}
BENCH_EXPORT void* kernelAlloc(size_t count, size_t size, int32_t line, const char16_t* origin) {
  return current->alloc(count, size, line, origin);
}
BENCH_EXPORT void kernelFree(void* block, int32_t line, const char16_t* origin) {
  current->free(block, line, origin);
}
BENCH_EXPORT void kernelFill(void* block, int32_t value, size_t count) {
  current->fill(block, value, count);
}
BENCH_EXPORT void kernelCopy(void* destination, const void* source, size_t count) {
  current->copy(destination, source, count);
}
BENCH_EXPORT int32_t kernelGetPalette(FltBitmap* bitmap, int32_t first, int32_t count,
                                      uint8_t* entries) {
  return current->getPalette(bitmap, first, count, entries);
}
BENCH_EXPORT int32_t kernelSetPalette(FltBitmap* bitmap, const uint8_t* entries, int32_t count) {
  return current->setPalette(bitmap, entries, count);
}
}

namespace {

// ---------------------------------------------------------------------------------------------
// The host

struct FilterEntries {
  // All three are set once loadFilter has succeeded, so callers use them without a null test.
  FltInfoFunction info = nullptr;
  FltLoadFunction load = nullptr;
  FltSaveFunction save = nullptr;
};

std::optional<FilterEntries> loadFilter(const std::string& path, std::string* error) {
  // With RTLD_NOW the filter's kernel services are resolved during this call, against the exports
  // above. If one cannot be found the load fails here with dlerror's text.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    *error = dlerror();
    return std::nullopt;
  }
  FilterEntries entries;
  entries.info = reinterpret_cast<FltInfoFunction>(dlsym(library, "fltInfo"));
  entries.load = reinterpret_cast<FltLoadFunction>(dlsym(library, "fltLoad"));
  entries.save = reinterpret_cast<FltSaveFunction>(dlsym(library, "fltSave"));
  if (entries.info == nullptr || entries.load == nullptr || entries.save == nullptr) {
    *error = path + " does not export the three entry points";
    return std::nullopt;
  }
  return entries;
}

// A host bitmap: its pixels in one block, which a load does not clear.
struct Picture {
  // colorCount and palette are filled by the kernel's palette service during a load and the pixels
  // by keepRow. The pixel block is owned here, which makes a Picture movable but not copyable.
  int32_t width = 0, height = 0, bitsPerPixel = 0, colorCount = 0;
  size_t rowBytes = 0;
  std::unique_ptr<uint8_t[]> pixels;
  std::array<uint8_t, FLT_PALETTE_ENTRIES * FLT_PALETTE_ENTRY_BYTES> palette{};
};

int32_t keepRow(void* userContext, FltBitmap*, uint8_t* row, uint32_t, int32_t rowIndex, int32_t,
                void*) {
  auto* picture = static_cast<Picture*>(userContext);
  // A row outside the picture is passed over and the load goes on, so the index cannot reach
  // beyond the pixel block. The length copied comes from fltInfo's answer, so the filter's row
  // buffer has to hold at least that many bytes.
  if (rowIndex >= 0 && rowIndex < picture->height)
    std::memcpy(picture->pixels.get() + picture->rowBytes * static_cast<size_t>(rowIndex), row,
                picture->rowBytes);
  return FLT_CALLBACK_GO_ON;
}

// fltInfo on a handle the host opened, the bitmap sized from its answer, then fltLoad by name.
bool filterLoad(const FilterEntries& filter, const std::u16string& name, Picture& picture) {
  // This open is part of the measured operation and uses whichever kernel is current. The handle
  // is closed before the result is judged, so no failure path below leaves it open.
  const int64_t handle = kernelOpen(name.c_str(), KERNEL_MODE_READ, KERNEL_PERMISSION);
  if (handle == KERNEL_INVALID_HANDLE) return false;
  FltImageInfo info{};
  FltInfoRequest infoRequest{};
  infoRequest.fileHandle = handle;
  infoRequest.imageInfo = &info;
  const int32_t known = filter.info(&infoRequest);
  kernelClose(handle);
  // The sizes are tested before the products below are formed. A negative width or height would
  // turn into a huge size_t there.
  if (known != FLT_OK || info.width <= 0 || info.height <= 0) return false;
  picture.width = info.width;
  picture.height = info.height;
  picture.bitsPerPixel = info.bitsPerPixel;
  // Rows are packed without padding: 10 pixels take 10 bytes at 8 bits per pixel and 30 bytes at
  // 24.
  picture.rowBytes = static_cast<size_t>(info.width) * static_cast<size_t>(info.bitsPerPixel / 8);
  // new without parentheses leaves the bytes uninitialised, which keeps the cost of clearing them
  // out of the timings. The pixels are meaningful only after a load that returned FLT_OK.
  picture.pixels.reset(new uint8_t[picture.rowBytes * static_cast<size_t>(info.height)]);
  FltBitmap bitmap{};
  bitmap.width = info.width;
  bitmap.height = info.height;
  bitmap.bitsPerPixel = info.bitsPerPixel;
  // The kernel's palette service writes through this pointer into the Picture. Direct-colour loads
  // set the pointer to null in the bitmap, and colorCount then stays 0.
  bitmap.palette = picture.palette.data();
  bitmap.rowOrder = FLT_ROW_ORDER_TOP_DOWN;
  FltLoadRequest request{};
  request.fileName = name.c_str();
  request.bitmap = &bitmap;
  request.loadRowCallback = keepRow;
  request.userContext = &picture;
  // rowCallback and userContext belong together: keepRow casts the context back to a Picture, and
  // it does so while this call runs, so the Picture only has to live until it returns.
  const int32_t loaded = filter.load(&request);
  picture.colorCount = bitmap.colorCount;
  return loaded == FLT_OK;
}

// The protocol's floor: the system calls of a load through fltInfo and fltLoad that no filter
// can save, and no parsing. The host opens the file and fltInfo reads its beginning (4 KiB, which
// hold the values string of nearly every file); fltLoad opens it by name and reads it in 64 KiB
// blocks up to a read that finds less than a block.
constexpr size_t kInfoRead = 4 * kOneKiB;
uint8_t floorBlock[64 * kOneKiB];

// withSeeks: also the two seeks fltInfo owes its host, to the start before the read and back to
// just past the values string after it (here the start again: a seek costs the same anywhere).
bool floorLoad(const std::string& path, bool withSeeks) {
  const int info = ::open(path.c_str(), O_RDONLY);
  if (info < 0) return false;
  if (withSeeks) ::lseek(info, 0, SEEK_SET);
  bool ok = ::read(info, floorBlock, kInfoRead) > 0;
  if (withSeeks) ::lseek(info, 0, SEEK_SET);
  ok = ::close(info) == 0 && ok;
  const int load = ::open(path.c_str(), O_RDONLY);
  if (load < 0) return false;
  ssize_t got = 0;
  while ((got = ::read(load, floorBlock, sizeof floorBlock)) == sizeof floorBlock) {
  }
  return ::close(load) == 0 && ok && got >= 0;
}

// The same calls through the chosen kernel's services: the floor as the filter meets it.
bool floorLoadThroughKernel(const std::u16string& name) {
  constexpr auto kBlock = static_cast<int32_t>(sizeof floorBlock);
  const int64_t info = kernelOpen(name.c_str(), KERNEL_MODE_READ, KERNEL_PERMISSION);
  if (info == KERNEL_INVALID_HANDLE) return false;
  bool ok = kernelRead(info, floorBlock, static_cast<int32_t>(kInfoRead)) > 0;
  ok = kernelClose(info) == 0 && ok;
  const int64_t load = kernelOpen(name.c_str(), KERNEL_MODE_READ, KERNEL_PERMISSION);
  if (load == KERNEL_INVALID_HANDLE) return false;
  int32_t got = 0;
  while ((got = kernelRead(load, floorBlock, kBlock)) == kBlock) {
  }
  return kernelClose(load) == 0 && ok && got >= 0;
}

struct SaveSession {
  // Travels through the request's userData to startSave and giveRow. The picture is borrowed and
  // the row buffer owned, and both must last until the filter's save returns.
  const Picture* picture;
  std::unique_ptr<uint8_t[]> row;
};

// Lends the filter the session's row buffer, which giveRow later fills. The filter does not become
// its owner; the session releases it when filterSave ends.
int32_t startSave(FltBitmap*, void**, int32_t, uint32_t*, uint8_t** rowBuffer, int32_t,
                  void* userData, void*, void**) {
  auto* session = static_cast<SaveSession*>(userData);
  *rowBuffer = session->row.get();
  return FLT_CALLBACK_GO_ON;
}

int32_t giveRow(FltBitmap*, void*, uint8_t* rowBuffer, int32_t rowIndex, int32_t, uint32_t,
                void* userData, void*, void*) {
  auto* session = static_cast<SaveSession*>(userData);
  const Picture& picture = *session->picture;
  // rowIndex must lie between 0 and height - 1. The copy goes to the rowBuffer argument and needs
  // room for rowBytes there, which the buffer lent by startSave has.
  std::memcpy(rowBuffer, picture.pixels.get() + picture.rowBytes * static_cast<size_t>(rowIndex),
              picture.rowBytes);
  return FLT_CALLBACK_GO_ON;
}

// Nothing to release here, because the row buffer belongs to the session.
int32_t endSave(FltBitmap*, void**, uint32_t*, uint8_t**, void**) {
  return FLT_CALLBACK_GO_ON;
}

bool filterSave(const FilterEntries& filter, const std::u16string& name, const Picture& picture) {
  SaveSession session{&picture, std::unique_ptr<uint8_t[]>(new uint8_t[picture.rowBytes])};
  // The bitmap takes a writable palette pointer while the picture is const, so the save works on a
  // copy. The same picture is saved again in each round and must not change in between.
  auto palette = picture.palette;
  FltBitmap bitmap{};
  bitmap.width = picture.width;
  bitmap.height = picture.height;
  bitmap.bitsPerPixel = picture.bitsPerPixel;
  bitmap.colorCount = picture.colorCount;
  bitmap.palette = palette.data();
  bitmap.rowOrder = FLT_ROW_ORDER_TOP_DOWN;
  FltSaveRequest request{};
  request.fileName = name.c_str();
  request.bitmap = &bitmap;
  request.userData = &session;
  request.saveStartCallback = startSave;
  request.saveRowCallback = giveRow;
  request.saveEndCallback = endSave;
  return filter.save(&request) == FLT_OK;
}

std::u16string widen(const std::string& text) {
  // Each byte becomes one unit, with no UTF-8 decoding. A byte above 0x7F turns into a unit of
  // 0x80 or more, which narrowName refuses, so prepare counts such a file as refused by the
  // filter.
  return std::u16string(text.begin(), text.end());
}

std::optional<std::string> readWholeFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---------------------------------------------------------------------------------------------
// The measured operations

enum Side : size_t {
  kDiskLean,
  kDiskBuffered,
  kDiskUnbuffered,
  kDiskLibxpm,
  kDiskFloor,
  kDiskFloorLean,
  kDiskFloorSeeks,
  kMemoryLean,
  kMemoryStandin,
  kMemoryLibxpm,
  kSaveLean,
  kSaveBuffered,
  kSaveUnbuffered,
  kSaveLibxpm,
  kSides
};
constexpr const char* kSideNames[kSides] = {"disk load, lean kernel",
                                            "disk load, stand-in buffering",
                                            "disk load, stand-in unbuffered",
                                            "disk load, libXpm XpmReadFileToXpmImage",
                                            "disk floor: open, read, close; open, read, close",
                                            "disk floor through the lean kernel",
                                            "disk floor and fltInfo's two seeks",
                                            "memory load, lean kernel",
                                            "memory load, stand-in memory file",
                                            "memory load, libXpm XpmCreateXpmImageFromBuffer",
                                            "save, lean kernel",
                                            "save, stand-in buffering",
                                            "save, stand-in unbuffered",
                                            "save, libXpm XpmWriteFileFromXpmImage"};

constexpr size_t kClasses = 4;
constexpr const char* kClassNames[kClasses] = {"<= 1 KB", "1-10 KB", "10-100 KB", "> 100 KB"};
size_t sizeClass(size_t bytes) {
  // Upper bounds are inclusive: 1024 bytes is class 0, 1025 is class 1, 10240 is still class 1 and
  // 102401 is class 3.
  return bytes <= kOneKiB ? 0 : bytes <= 10 * kOneKiB ? 1 : bytes <= 100 * kOneKiB ? 2 : 3;
}

struct CorpusFile {
  std::string path;
  // The one copy of the file in memory. The lean kernel reads it in place with size as its length,
  // while libXpm's reader gets no length and stops at the NUL.
  std::string bytes;    // with a NUL after them, for libXpm's buffer reader
  size_t size = 0;      // without it
  size_t index = 0;     // the lean kernel's memory file number
  std::u16string name;  // the disk file's name as the filter takes it
  std::u16string memoryName, standinMemoryName;
  std::u16string saveName;
  std::string libxpmSavePath;
  Picture picture;  // what the filter loaded, saved by its saves
  bool decodesAsLibxpm = false;
#if defined(XPM_BENCH_HAVE_LIBXPM)
  std::shared_ptr<XpmImage> libxpmImage;
#endif
};

struct Setup {
  FilterEntries filter;
  Standin standin;
};

enum KernelChoice { kLean, kStandinBuffered, kStandinUnbuffered };

void choose(const Setup& setup, KernelChoice kernel) {
  if (kernel == kLean) {
    current = &kLeanServices;
    return;
  }
  current = &setup.standin.services;
  setup.standin.setUnbuffered(kernel == kStandinUnbuffered ? 1 : 0);
}

#if defined(XPM_BENCH_HAVE_LIBXPM)
bool libxpmReadFile(const std::string& path) {
  XpmImage image{};
  // The libXpm function takes a non-const char pointer, hence the local copy of the name.
  std::string name = path;
  const bool ok = XpmReadFileToXpmImage(name.data(), &image, nullptr) == XpmSuccess;
  // The image is freed inside the measured operation, as the filter's scratch Picture is in run,
  // so both sides pay for releasing what they loaded.
  if (ok) XpmFreeXpmImage(&image);
  return ok;
}
// The bytes must already carry their closing NUL, which prepare appends after the last file has
// been accepted.
bool libxpmReadBuffer(const std::string& bytes) {
  XpmImage image{};
  const bool ok =
      XpmCreateXpmImageFromBuffer(const_cast<char*>(bytes.data()), &image, nullptr) == XpmSuccess;
  if (ok) XpmFreeXpmImage(&image);
  return ok;
}
bool libxpmWrite(const CorpusFile& file) {
  std::string name = file.libxpmSavePath;
  return XpmWriteFileFromXpmImage(name.data(), file.libxpmImage.get(), nullptr) == XpmSuccess;
}
#endif

// One operation of one side on one file.
bool run(const Setup& setup, Side side, CorpusFile& file) {
  Picture scratch;
  switch (side) {
    case kDiskLean:
    case kDiskBuffered:
    case kDiskUnbuffered:
      return filterLoad(setup.filter, file.name, scratch);
    case kDiskFloor:
    case kDiskFloorSeeks:
      return floorLoad(file.path, side == kDiskFloorSeeks);
    case kDiskFloorLean:
      return floorLoadThroughKernel(file.name);
    case kMemoryLean:
      return filterLoad(setup.filter, file.memoryName, scratch);
    case kMemoryStandin:
      return filterLoad(setup.filter, file.standinMemoryName, scratch);
    case kSaveLean:
    case kSaveBuffered:
    case kSaveUnbuffered:
      return filterSave(setup.filter, file.saveName, file.picture);
#if defined(XPM_BENCH_HAVE_LIBXPM)
    case kDiskLibxpm:
      return libxpmReadFile(file.path);
    case kMemoryLibxpm:
      return libxpmReadBuffer(file.bytes);
    case kSaveLibxpm:
      return libxpmWrite(file);
#endif
    default:
      return false;
  }
}

KernelChoice kernelOf(Side side) {
  switch (side) {
    case kDiskBuffered:
    case kMemoryStandin:
    case kSaveBuffered:
      return kStandinBuffered;
    case kDiskUnbuffered:
    case kSaveUnbuffered:
      return kStandinUnbuffered;
    default:
      // The libXpm sides land here too. They make no kernel calls, so the choice has no effect on
      // them.
      return kLean;
  }
}

// The sides that measure something other than the filter.
bool isReference(Side side) {
  return side == kDiskLibxpm || side == kMemoryLibxpm || side == kSaveLibxpm ||
         side == kDiskFloor || side == kDiskFloorLean || side == kDiskFloorSeeks;
}

// ---------------------------------------------------------------------------------------------
// Preparing the corpus

#if defined(XPM_BENCH_HAVE_LIBXPM)
// libXpm's pixels are colour-table positions, as the filter's palette indices are.
bool sameAsLibxpm(const Picture& picture, const XpmImage& image) {
  if (picture.bitsPerPixel != 8 || image.width != static_cast<unsigned>(picture.width) ||
      image.height != static_cast<unsigned>(picture.height))
    return false;
  for (size_t i = 0; i < picture.rowBytes * static_cast<size_t>(picture.height); ++i) {
    if (image.data[i] != picture.pixels[i]) return false;
  }
  return true;
}
#endif

struct Corpus {
  std::vector<CorpusFile> files;
  // Files that cannot be read at all raise only seen, so the other counters need not add up to the
  // difference between seen and the files kept. Files that differ are counted but stay in the
  // corpus.
  size_t seen = 0, filterRefused = 0, libxpmRefused = 0, notPalette = 0, differ = 0;
};

// The files both sides load (8-bit palette images: the real files hold no other), each checked
// once, with its in-memory copies and its save names.
Corpus prepare(const Setup& setup, const fs::path& directory, const fs::path& saves, size_t limit) {
  Corpus corpus;
  std::vector<fs::path> paths;
  for (const auto& entry : fs::directory_iterator(directory)) {
    if (entry.is_regular_file()) paths.push_back(entry.path());
  }
  // The directory iterator gives no fixed order. Sorting makes the limit pick the same files on
  // each run and keeps the numbering stable.
  std::sort(paths.begin(), paths.end());
  for (const fs::path& path : paths) {
    // The limit applies to accepted files: with a limit of 10 and three refusals before the tenth
    // acceptance, 13 files are looked at.
    if (corpus.files.size() >= limit) break;
    ++corpus.seen;
    CorpusFile file;
    file.path = path.string();
    auto bytes = readWholeFile(path);
    if (!bytes || file.path.find('\0') != std::string::npos) continue;
    file.size = bytes->size();
    file.bytes = std::move(*bytes);
    file.name = widen(file.path);
    // Refusals are decided under the lean kernel alone, and the picture loaded here is the one
    // that all save sides write later.
    choose(setup, kLean);
    if (!filterLoad(setup.filter, file.name, file.picture)) {
      ++corpus.filterRefused;
      continue;
    }
    if (file.picture.bitsPerPixel != 8) {
      ++corpus.notPalette;
      continue;
    }
#if defined(XPM_BENCH_HAVE_LIBXPM)
    file.libxpmImage = std::shared_ptr<XpmImage>(new XpmImage{}, [](XpmImage* image) {
      XpmFreeXpmImage(image);
      delete image;
    });
    std::string name = file.path;
    if (XpmReadFileToXpmImage(name.data(), file.libxpmImage.get(), nullptr) != XpmSuccess) {
      file.libxpmImage.reset(new XpmImage{});  // nothing to free
      ++corpus.libxpmRefused;
      continue;
    }
    file.decodesAsLibxpm = sameAsLibxpm(file.picture, *file.libxpmImage);
    if (!file.decodesAsLibxpm) ++corpus.differ;
#endif
    const size_t number = corpus.files.size();
    // The number is the file's position in corpus.files and, since memoryFiles is filled in the
    // same order below, its position there as well. Skipped files take no number, so the names
    // have no gaps.
    file.index = number;
    const std::string stem = "f" + std::to_string(number);
    file.saveName = widen((saves / "filter" / (stem + ".xpm")).string());
    file.libxpmSavePath = (saves / "libxpm" / (stem + ".xpm")).string();
    file.standinMemoryName = u"\x01xpmbench corpus " + widen(std::to_string(number));
    file.memoryName = std::u16string(1, kMemoryMark) + widen(std::to_string(number));
    corpus.files.push_back(std::move(file));
  }
  // The files' bytes no longer move from here on.
  lean.memoryFiles.clear();
  for (CorpusFile& file : corpus.files) {
    // The NUL goes on before the address is taken, as appending may move the bytes. The addresses
    // are also taken only after the vector has stopped growing, because a short string keeps its
    // bytes inside the element and moves with it. Returning the corpus is harmless: a moved vector
    // hands over its storage and the elements stay where they are.
    file.bytes.push_back('\0');
    lean.memoryFiles.push_back({file.bytes.data(), file.size});
    setup.standin.putMemoryFile(file.standinMemoryName.c_str(), file.bytes.data(), file.size);
  }
  return corpus;
}

// ---------------------------------------------------------------------------------------------
// Kernel calls

// The calls of one operation under the kernel that runs it, as the kernel counts them.
Calls measureCalls(const Setup& setup, Side side, CorpusFile& file) {
  choose(setup, kernelOf(side));
  if (kernelOf(side) == kLean) {
    lean.calls = {};
    run(setup, side, file);
    return lean.calls;
  }
  StandinStats before{}, after{};
  setup.standin.getStats(&before);
  run(setup, side, file);
  setup.standin.getStats(&after);
  Calls calls;
  calls.opens = after.opens - before.opens;
  calls.closes = after.closes - before.closes;
  calls.seeks = after.seeks - before.seeks;
  calls.reads = after.reads - before.reads;
  calls.writes = after.writes - before.writes;
  calls.allocations = after.allocations - before.allocations;
  calls.frees = after.frees - before.frees;
  calls.palettes =
      (after.getPalettes - before.getPalettes) + (after.setPalettes - before.setPalettes);
  calls.systemCalls = (after.diskReads - before.diskReads) + (after.diskWrites - before.diskWrites);
  return calls;
}

struct CallSummary {
  Calls total;     // summed over the files
  // Each maximum stands alone and may come from a different file: operations with 3 reads and 4
  // allocations and with 2 reads and 5 allocations give 3 and 5.
  Calls smallMax;  // the most of each kind in one operation on a file of at most 1 KB
  size_t files = 0;
};

void addCalls(CallSummary& summary, const Calls& calls, bool small) {
  auto add = [](Calls& into, const Calls& c) {
    into.opens += c.opens;
    into.closes += c.closes;
    into.seeks += c.seeks;
    into.reads += c.reads;
    into.writes += c.writes;
    into.allocations += c.allocations;
    into.frees += c.frees;
    into.fills += c.fills;
    into.copies += c.copies;
    into.palettes += c.palettes;
    into.systemCalls += c.systemCalls;
  };
  add(summary.total, calls);
  ++summary.files;
  // Larger files count towards the totals only, so the small-file verdicts are not affected by
  // them.
  if (!small) return;
  Calls& m = summary.smallMax;
  m.opens = std::max(m.opens, calls.opens);
  m.closes = std::max(m.closes, calls.closes);
  m.seeks = std::max(m.seeks, calls.seeks);
  m.reads = std::max(m.reads, calls.reads);
  m.writes = std::max(m.writes, calls.writes);
  m.allocations = std::max(m.allocations, calls.allocations);
  m.frees = std::max(m.frees, calls.frees);
  m.fills = std::max(m.fills, calls.fills);
  m.copies = std::max(m.copies, calls.copies);
  m.palettes = std::max(m.palettes, calls.palettes);
  m.systemCalls = std::max(m.systemCalls, calls.systemCalls);
}

void printCalls(const char* what, const CallSummary& summary) {
  // At least 1, so that a summary without files prints zeros instead of dividing by zero.
  const double n = static_cast<double>(std::max<size_t>(summary.files, 1));
  const Calls& t = summary.total;
  const Calls& m = summary.smallMax;
  // The empty string among the arguments fills the label column of the second line, which keeps
  // both lines aligned. The counters are cast to long long because int64_t may be plain long,
  // which %lld does not accept.
  std::printf(
      "  %-32s per file: %.2f opens, %.2f closes, %.2f seeks, %.2f reads, %.2f writes, %.2f "
      "allocations, %.2f fills, %.2f copies, %.2f palette calls; %.2f system calls\n"
      "  %-32s most in one file of <= 1 KB: %lld opens, %lld seeks, %lld reads, %lld writes, "
      "%lld allocations, %lld fills; %lld system calls\n",
      what, static_cast<double>(t.opens) / n, static_cast<double>(t.closes) / n,
      static_cast<double>(t.seeks) / n, static_cast<double>(t.reads) / n,
      static_cast<double>(t.writes) / n, static_cast<double>(t.allocations) / n,
      static_cast<double>(t.fills) / n, static_cast<double>(t.copies) / n,
      static_cast<double>(t.palettes) / n, static_cast<double>(t.systemCalls) / n, "",
      static_cast<long long>(m.opens), static_cast<long long>(m.seeks),
      static_cast<long long>(m.reads), static_cast<long long>(m.writes),
      static_cast<long long>(m.allocations), static_cast<long long>(m.fills),
      static_cast<long long>(m.systemCalls));
}

// ---------------------------------------------------------------------------------------------
// Timing

// Seconds of each side in one round: summed over all files ([kClasses]) and by size class.
using RoundSums = std::array<std::array<double, kClasses + 1>, kSides>;

// The rounds by the wall clock and by the thread's CPU time: on a shared, busy machine the wall
// clock also counts the time the scheduler gave to others.
struct Rounds {
  std::vector<RoundSums> wall, cpu;
};

using Clock = std::chrono::steady_clock;

double threadSeconds() {
  timespec now{};
  // Counts user and system time of the calling thread. The filter and libXpm are called directly
  // on this thread, so their work and their system calls are both included.
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double wallSeconds() {
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

void addTime(RoundSums& sums, Side side, size_t cls, double seconds) {
  sums[side][cls] += seconds;
  sums[side][kClasses] += seconds;
}

struct Spread {
  double median = 0, low = 0, high = 0;
};

// Takes its argument by value because it sorts. 1, 2, 3 and 10 give a median of 2.5 and a range of
// 1 to 10; no values at all give three zeros.
Spread spreadOf(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  const double median =
      values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
  return {median, values.front(), values.back()};
}

// The batched measure. Each round takes the files in chunks of a few files of one size class:
// every side loads or saves the chunk's files one after another, timed as one, in an order of the
// sides drawn anew for each chunk, so that no side always finds the caches as one other side left
// them and the clocks are read rarely enough not to weigh on the smallest files.
Rounds timeBatched(const Setup& setup, Corpus& corpus, int rounds, const std::vector<Side>& sides) {
  constexpr size_t kChunkFiles = 8;
  std::vector<std::vector<CorpusFile*>> chunks;
  for (size_t cls = 0; cls < kClasses; ++cls) {
    std::vector<CorpusFile*> chunk;
    for (CorpusFile& file : corpus.files) {
      if (sizeClass(file.size) != cls) continue;
      chunk.push_back(&file);
      if (chunk.size() == kChunkFiles) chunks.push_back(std::exchange(chunk, {}));
    }
    if (!chunk.empty()) chunks.push_back(chunk);
  }
  Rounds all;
  std::vector<Side> order = sides;
  std::mt19937 random(1);  // the same orders in every run
  for (int round = 0; round < rounds; ++round) {
    RoundSums wall{}, cpu{};
    for (const std::vector<CorpusFile*>& chunk : chunks) {
      const size_t cls = sizeClass(chunk.front()->size);
      std::shuffle(order.begin(), order.end(), random);
      for (const Side side : order) {
        choose(setup, kernelOf(side));
        const Clock::time_point start = Clock::now();
        const double cpuStart = threadSeconds();
        for (CorpusFile* file : chunk)
          run(setup, side, *file);
        const double cpuSeconds = threadSeconds() - cpuStart;
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        addTime(wall, side, cls, seconds);
        addTime(cpu, side, cls, cpuSeconds);
      }
    }
    all.wall.push_back(wall);
    all.cpu.push_back(cpu);
  }
  choose(setup, kLean);
  return all;
}

// What reading the clocks adds to the time of one load timed alone, read as the loads are: the
// wall clock inside the CPU clock, whose every reading is a system call. The median of many
// empty intervals, taken off every load's time.
struct ClockCost {
  double wall = 0, cpu = 0;
};

ClockCost clockCost() {
  constexpr int kReadings = 2001;
  std::vector<double> wall, cpu;
  for (int i = 0; i < kReadings; ++i) {
    const double cpuStart = threadSeconds();
    const double wallStart = wallSeconds();
    const double wallEnd = wallSeconds();
    const double cpuEnd = threadSeconds();
    wall.push_back(wallEnd - wallStart);
    cpu.push_back(cpuEnd - cpuStart);
  }
  return {spreadOf(wall).median, spreadOf(cpu).median};
}

// Reads a buffer twice the size of a core's second-level cache, which holds its first-level
// caches: a load after it finds nothing of the load before it in the caches nearest the core.
class CacheSweep {
 public:
  CacheSweep() {
    constexpr size_t kAssumedCache = 1024 * kOneKiB;
    const long cache = sysconf(_SC_LEVEL2_CACHE_SIZE);
    buffer_.assign(2 * (cache > 0 ? static_cast<size_t>(cache) : kAssumedCache), 1);
  }
  void run() {
    constexpr size_t kLine = 64;
    uint64_t sum = 0;
    for (size_t i = 0; i < buffer_.size(); i += kLine)
      sum += buffer_[i];
    sink_ = sum;
  }
  size_t bytes() const { return buffer_.size(); }

 private:
  std::vector<uint8_t> buffer_;
  volatile uint64_t sink_ = 0;
};

// The one-at-a-time measure: each load timed alone, the sides in an order drawn anew for every
// file and the cache sweep before every load, so that no load finds the caches warmed by the one
// before it of its side.
Rounds timeOneByOne(const Setup& setup, Corpus& corpus, int rounds, const std::vector<Side>& sides,
                    const ClockCost& cost, CacheSweep& sweep) {
  Rounds all;
  std::vector<Side> order = sides;
  std::mt19937 random(2);
  for (int round = 0; round < rounds; ++round) {
    RoundSums wall{}, cpu{};
    for (CorpusFile& file : corpus.files) {
      const size_t cls = sizeClass(file.size);
      std::shuffle(order.begin(), order.end(), random);
      for (const Side side : order) {
        choose(setup, kernelOf(side));
        sweep.run();
        const double cpuStart = threadSeconds();
        const double wallStart = wallSeconds();
        run(setup, side, file);
        const double wallEnd = wallSeconds();
        const double cpuEnd = threadSeconds();
        addTime(wall, side, cls, wallEnd - wallStart - cost.wall);
        addTime(cpu, side, cls, cpuEnd - cpuStart - cost.cpu);
      }
    }
    all.wall.push_back(wall);
    all.cpu.push_back(cpu);
  }
  choose(setup, kLean);
  return all;
}

// The reference side's time over the side's, round by round; cls kClasses is the sum over all
// classes. Against libXpm: how many times as fast the filter is; against the floor: which part
// of the load's time the floor is.
Spread ratio(const std::vector<RoundSums>& rounds, Side side, Side reference, size_t cls) {
  std::vector<double> values;
  for (const RoundSums& sums : rounds) {
    if (sums[side][cls] > 0 && sums[reference][cls] > 0)
      values.push_back(sums[reference][cls] / sums[side][cls]);
  }
  return spreadOf(values);
}

Spread seconds(const std::vector<RoundSums>& rounds, Side side, size_t cls) {
  std::vector<double> values;
  for (const RoundSums& sums : rounds)
    values.push_back(sums[side][cls]);
  return spreadOf(values);
}

constexpr size_t kClassColumns[] = {kClasses, 0, 1, 2, 3};

void printClassHeader(int nameWidth) {
  std::printf("  %-*s %18s", nameWidth, "", "all files");
  for (size_t c = 0; c < kClasses; ++c)
    std::printf(" %18s", kClassNames[c]);
  std::printf("\n");
}

void printTimes(const std::vector<RoundSums>& rounds, const std::vector<Side>& sides,
                const std::array<size_t, kClasses>& counts) {
  std::printf("\nTime summed over the files (median of %zu rounds, ms; the rounds' range):\n",
              rounds.size());
  printClassHeader(50);
  std::printf("  %-50s %18s", "files", "");
  for (size_t c = 0; c < kClasses; ++c)
    std::printf(" %18zu", counts[c]);
  std::printf("\n");
  for (Side side : sides) {
    std::printf("  %-50s", kSideNames[side]);
    for (size_t c : kClassColumns) {
      const Spread s = seconds(rounds, side, c);
      char cell[64];
      std::snprintf(cell, sizeof cell, "%.2f (%.2f-%.2f)", s.median * 1e3, s.low * 1e3,
                    s.high * 1e3);
      std::printf(" %18s", cell);
    }
    std::printf("\n");
  }
}

struct Pair {
  Side side, reference;
};

// One row per pair: the reference's time over the side's, by size class.
void printRatios(const char* title, const std::vector<RoundSums>& rounds,
                 const std::vector<Pair>& pairs, const char* unit) {
  std::printf("\n%s (median round, the rounds' range):\n", title);
  printClassHeader(36);
  for (const Pair& pair : pairs) {
    std::printf("  %-36s", kSideNames[pair.side]);
    for (size_t c : kClassColumns) {
      const Spread s = ratio(rounds, pair.side, pair.reference, c);
      char cell[64];
      if (s.median > 0) {
        std::snprintf(cell, sizeof cell, "%.2f%s (%.2f-%.2f)", s.median, unit, s.low, s.high);
      } else {
        std::snprintf(cell, sizeof cell, "-");
      }
      std::printf(" %18s", cell);
    }
    std::printf("\n");
  }
}

void printAgainstLibxpm(const std::vector<RoundSums>& rounds, const std::vector<Pair>& pairs) {
  printRatios("The filter's speed as a multiple of libXpm's (libXpm's time / the filter's)", rounds,
              pairs, "x");
}

void printAgainstFloor(const std::vector<RoundSums>& rounds, const std::vector<Side>& loads) {
  std::vector<Pair> pairs;
  for (Side load : loads)
    pairs.push_back({load, kDiskFloor});
  printRatios(
      "Disk loads against the protocol's floor (the floor's time / the load's; 1 is the "
      "floor)",
      rounds, pairs, "");
}

void verdict(bool pass, const std::string& text) {
  // Only prints. A FAIL does not alter the exit status, which depends on the checks made before
  // the timing.
  std::printf("  %-4s %s\n", pass ? "PASS" : "FAIL", text.c_str());
}

void libxpmVerdict(const std::vector<RoundSums>& rounds, Side side, Side libxpmSide, size_t cls,
                   double goal, const char* what) {
  const Spread s = ratio(rounds, side, libxpmSide, cls);
  char text[256];
  std::snprintf(text, sizeof text, "%s >= %.2fx libXpm: %.2fx (rounds %.2f-%.2f)", what, goal,
                s.median, s.low, s.high);
  verdict(s.median >= goal, text);
}

void floorVerdict(const std::vector<RoundSums>& rounds, size_t cls, double goal, const char* what) {
  const Spread s = ratio(rounds, kDiskLean, kDiskFloor, cls);
  char text[256];
  std::snprintf(text, sizeof text,
                "%s within %.2fx of the floor (floor / load >= %.3f): %.3f (rounds %.3f-%.3f)",
                what, 1 / goal, goal, s.median, s.low, s.high);
  verdict(s.median >= goal, text);
}

// The one-minute load average: how busy the shared machine was while the rounds ran.
double machineLoad() {
  double load = 0;
  return getloadavg(&load, 1) == 1 ? load : -1;
}

struct Options {
  std::string corpus;
  // The two default paths are macros that the build has to define; the options replace them at run
  // time.
  std::string filter = XPM_BENCH_FILTER_PATH;
  std::string kernel = XPM_BENCH_KERNEL_PATH;
  int rounds = kDefaultRounds;
  size_t limit = SIZE_MAX;
};

void printUsage() {
  std::printf(
      "usage: bench_corpus [--rounds N] [--limit N] [--filter PATH] [--kernel PATH] DIRECTORY\n"
      "  DIRECTORY      the corpus's XPM files (bench/fetch_corpus.sh prints where they are)\n"
      "  --rounds N     rounds over all files; the median round is printed (default %d)\n"
      "  --limit N      the first N files the filter and libXpm both read\n"
      "  --filter PATH  the filter (default: the build's)\n"
      "  --kernel PATH  the stand-in kernel library (default: the build's)\n",
      kDefaultRounds);
}

std::optional<Options> parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--rounds" && hasValue) {
      // atoi gives 0 for text that does not begin with a number, so the test below refuses such
      // text along with zero and negative counts.
      options.rounds = std::atoi(argv[++i]);
      if (options.rounds < 1) return std::nullopt;
    } else if (arg == "--limit" && hasValue) {
      const long long limit = std::atoll(argv[++i]);
      if (limit < 1) return std::nullopt;
      options.limit = static_cast<size_t>(limit);
    } else if (arg == "--filter" && hasValue) {
      options.filter = argv[++i];
    } else if (arg == "--kernel" && hasValue) {
      options.kernel = argv[++i];
    } else if (!arg.empty() && arg[0] != '-' && options.corpus.empty()) {
      options.corpus = arg;
    } else {
      return std::nullopt;
    }
  }
  if (options.corpus.empty()) return std::nullopt;
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    printUsage();
    return 0;
  }
  const auto options = parseOptions(argc, argv);
  if (!options) {
    printUsage();
    return 2;
  }
  std::string error;
  auto standin = loadStandin(options->kernel, &error);
  auto filter = standin ? loadFilter(options->filter, &error) : std::nullopt;
  if (!standin || !filter) {
    std::fprintf(stderr, "bench_corpus: %s\n", error.c_str());
    return 1;
  }
  const Setup setup{*filter, *standin};

  // Saves go to tmpfs where there is one, so that they time the writers and not a disk.
  const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string pattern = (base / "xpmbench-corpus-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path saves = pattern;
  fs::create_directories(saves / "filter");
  fs::create_directories(saves / "libxpm");

  Corpus corpus = prepare(setup, options->corpus, saves, options->limit);
  std::array<size_t, kClasses> counts{};
  for (const CorpusFile& file : corpus.files)
    ++counts[sizeClass(file.size)];
  std::printf(
      "xpmfilter real-file benchmark: %zu of the %zu files in %s (the filter refused %zu, "
      "libXpm %zu; %zu were not palette images); %zu decode to other pixels than libXpm's\n",
      corpus.files.size(), corpus.seen, options->corpus.c_str(), corpus.filterRefused,
      corpus.libxpmRefused, corpus.notPalette, corpus.differ);
  if (corpus.files.empty()) return 1;

  std::vector<Side> sides = {kDiskFloor,    kDiskFloorSeeks, kDiskFloorLean, kDiskLean,
                             kDiskBuffered, kDiskUnbuffered, kMemoryLean,    kMemoryStandin,
                             kSaveLean,     kSaveBuffered,   kSaveUnbuffered};
#if defined(XPM_BENCH_HAVE_LIBXPM)
  for (Side side : {kDiskLibxpm, kMemoryLibxpm, kSaveLibxpm})
    sides.push_back(side);
  const bool compare = true;
#else
  const bool compare = false;
  std::printf("libXpm was not installed when this was built: the filter is measured alone\n");
#endif

  // Every operation once, untimed: the check that each works, and the kernel calls it makes.
  CallSummary diskCalls, memoryCalls, saveCalls, unbufferedSaveCalls, bufferedDiskCalls;
  bool ok = true;
  for (CorpusFile& file : corpus.files) {
    const bool small = file.size <= kOneKiB;
    for (Side side : sides) {
      choose(setup, kernelOf(side));
      if (isReference(side)) {
        ok = run(setup, side, file) && ok;
        continue;
      }
      const Calls calls = measureCalls(setup, side, file);
      if (side == kDiskLean) addCalls(diskCalls, calls, small);
      if (side == kDiskBuffered) addCalls(bufferedDiskCalls, calls, small);
      if (side == kMemoryLean) addCalls(memoryCalls, calls, small);
      if (side == kSaveLean) addCalls(saveCalls, calls, small);
      if (side == kSaveUnbuffered) addCalls(unbufferedSaveCalls, calls, small);
    }
    // The filter's save must give back the picture it saved.
    choose(setup, kLean);
    Picture again;
    if (!filterLoad(setup.filter, file.saveName, again) ||
        std::memcmp(again.pixels.get(), file.picture.pixels.get(),
                    file.picture.rowBytes * static_cast<size_t>(file.picture.height)) != 0) {
      std::fprintf(stderr, "bench_corpus: the saved %s loads back differently\n",
                   file.path.c_str());
      ok = false;
    }
  }
  choose(setup, kLean);
  std::printf(
      "\nKernel calls of one operation (the lean kernel makes one system call per file "
      "call; blocks come from malloc):\n");
  printCalls("load from disk, lean kernel:", diskCalls);
  printCalls("load from disk, stand-in buffer:", bufferedDiskCalls);
  printCalls("load from memory, lean kernel:", memoryCalls);
  printCalls("save, lean kernel:", saveCalls);
  printCalls("save, stand-in unbuffered:", unbufferedSaveCalls);
  std::fflush(stdout);

  // The disk loads set against the floor, and what is timed one file at a time.
  const std::vector<Side> diskLoads = {kDiskLean, kDiskBuffered, kDiskUnbuffered, kDiskFloorSeeks,
                                       kDiskFloorLean};
  std::vector<Side> alone = {kDiskFloor, kDiskLean, kMemoryLean};
  std::vector<Pair> batchedPairs, alonePairs;
  if (compare) {
    alone.push_back(kDiskLibxpm);
    alone.push_back(kMemoryLibxpm);
    batchedPairs = {{kDiskLean, kDiskLibxpm},        {kDiskBuffered, kDiskLibxpm},
                    {kDiskUnbuffered, kDiskLibxpm},  {kMemoryLean, kMemoryLibxpm},
                    {kMemoryStandin, kMemoryLibxpm}, {kSaveLean, kSaveLibxpm},
                    {kSaveBuffered, kSaveLibxpm},    {kSaveUnbuffered, kSaveLibxpm}};
    alonePairs = {{kDiskLean, kDiskLibxpm}, {kMemoryLean, kMemoryLibxpm}};
  }

  const double loadBefore = machineLoad();
  const Rounds batched = timeBatched(setup, corpus, options->rounds, sides);
  const ClockCost cost = clockCost();
  CacheSweep sweep;
  const Rounds oneByOne = timeOneByOne(setup, corpus, options->rounds, alone, cost, sweep);
  std::printf(
      "\nThe machine's load (runnable threads, one-minute average) on %ld cores: %.2f before the "
      "timing, %.2f after it\n",
      sysconf(_SC_NPROCESSORS_ONLN), loadBefore, machineLoad());

  for (const auto& [clock, sums] :
       {std::pair{"CPU time", &batched.cpu}, std::pair{"wall clock", &batched.wall}}) {
    std::printf("\n== Batched, by %s\n", clock);
    printTimes(*sums, sides, counts);
    if (compare) printAgainstLibxpm(*sums, batchedPairs);
    printAgainstFloor(*sums, diskLoads);
  }
  std::printf(
      "\nOne file at a time: a read of %zu KiB before every load; the clocks' own cost taken off "
      "every load, %.0f ns of CPU time and %.0f ns of wall clock.\n",
      sweep.bytes() / kOneKiB, cost.cpu * 1e9, cost.wall * 1e9);
  for (const auto& [clock, sums] :
       {std::pair{"CPU time", &oneByOne.cpu}, std::pair{"wall clock", &oneByOne.wall}}) {
    std::printf("\n== One file at a time, by %s\n", clock);
    printTimes(*sums, alone, counts);
    if (compare) printAgainstLibxpm(*sums, alonePairs);
    printAgainstFloor(*sums, {kDiskLean});
  }

  for (const auto& [clock, batchedSums, aloneSums] :
       {std::tuple{"CPU time", &batched.cpu, &oneByOne.cpu},
        std::tuple{"wall clock", &batched.wall, &oneByOne.wall}}) {
    std::printf("\nverdicts by %s (median round; a shared machine widens the range):\n", clock);
    floorVerdict(*batchedSums, 0, kSmallDiskFloorGoal, "disk load, files of <= 1 KB, batched,");
    floorVerdict(*aloneSums, 0, kSmallDiskFloorGoal, "disk load, files of <= 1 KB, one at a time,");
    floorVerdict(*batchedSums, kClasses, kDiskFloorGoal, "disk load, all files, batched,");
    floorVerdict(*aloneSums, kClasses, kDiskFloorGoal, "disk load, all files, one at a time,");
    if (!compare) continue;
    libxpmVerdict(*aloneSums, kMemoryLean, kMemoryLibxpm, kClasses, kMemoryLoadGoal,
                  "load from memory one file at a time, all files,");
    libxpmVerdict(*aloneSums, kMemoryLean, kMemoryLibxpm, 0, kSmallMemoryLoadGoal,
                  "load from memory one file at a time, files of <= 1 KB,");
    libxpmVerdict(*batchedSums, kSaveLean, kSaveLibxpm, kClasses, kSaveGoal,
                  "save (one system call per kernel call), all pictures,");
    libxpmVerdict(*batchedSums, kSaveLean, kSaveLibxpm, 0, kSmallSaveGoal,
                  "save (one system call per kernel call), pictures of files <= 1 KB,");
  }
  std::printf("\nverdicts on kernel calls:\n");
  const Calls& load = diskCalls.smallMax;
  char text[256];
  std::snprintf(text, sizeof text,
                "one small load: at most %lld opens, %lld reads, %lld seeks, %lld allocations: "
                "%lld, %lld, %lld, %lld",
                static_cast<long long>(kSmallLoadOpens), static_cast<long long>(kSmallLoadReads),
                static_cast<long long>(kSmallLoadSeeks),
                static_cast<long long>(kSmallLoadAllocations), static_cast<long long>(load.opens),
                static_cast<long long>(load.reads), static_cast<long long>(load.seeks),
                static_cast<long long>(load.allocations));
  verdict(load.opens <= kSmallLoadOpens && load.reads <= kSmallLoadReads &&
              load.seeks <= kSmallLoadSeeks && load.allocations <= kSmallLoadAllocations,
          text);
  const Calls& save = saveCalls.smallMax;
  std::snprintf(text, sizeof text,
                "one small save: %lld open, %lld write, %lld close: %lld, %lld, %lld",
                static_cast<long long>(kSmallSaveOpens), static_cast<long long>(kSmallSaveWrites),
                static_cast<long long>(kSmallSaveCloses), static_cast<long long>(save.opens),
                static_cast<long long>(save.writes), static_cast<long long>(save.closes));
  verdict(save.opens == kSmallSaveOpens && save.writes == kSmallSaveWrites &&
              save.closes == kSmallSaveCloses,
          text);

  std::error_code ignored;
  fs::remove_all(saves, ignored);
  return ok ? 0 : 1;
}
