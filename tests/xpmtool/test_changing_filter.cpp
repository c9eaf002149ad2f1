// A filter for xpmtool's tests that changes the file under the host: it forwards fltInfo, fltLoad
// and fltSave to the real filter (XPMTOOL_TEST_REAL_FILTER), and once, at the moment
// XPMTOOL_TEST_CHANGE_WHEN names, replaces the bytes of XPMTOOL_TEST_CHANGE_FILE with those of
// XPMTOOL_TEST_CHANGE_SOURCE in the way XPMTOOL_TEST_CHANGE_HOW names:
//   when: "load"  as fltLoad is called, before the real filter opens the file (so fltInfo saw the
//                 old version and the load sees the new one)
//         "row"   as the first row reaches the host, the real filter's load being under way
//   how:  "rewrite"    truncated and written in place
//         "keep-times" written in place with its old size, then given back its old access and
//                      modification times, as a tool that preserves them does
//         "rename"     a new file renamed over the name
// Any fault of the set-up aborts, so that a test cannot pass on a change that never happened.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "xpmfilter/records.h"

namespace {

using InfoEntry = int32_t (*)(FltInfoRequest*);
using LoadEntry = int32_t (*)(FltLoadRequest*);
using SaveEntry = int32_t (*)(FltSaveRequest*);

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "test_changing_filter: %s\n", what.c_str());
  std::abort();
}

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) fail(std::string(name) + " is not set");
  return value;
}

void* realEntry(const char* name) {
  static void* library = [] {
    std::string path = environment("XPMTOOL_TEST_REAL_FILTER");
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) fail(path + ": " + ::dlerror());
    return handle;
  }();
  void* entry = ::dlsym(library, name);
  if (entry == nullptr) fail(std::string("the real filter has no ") + name);
  return entry;
}

void writeAll(int descriptor, const std::string& bytes, const std::string& path) {
  if (::write(descriptor, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    fail("cannot write " + path);
  }
}

void changeFile() {
  std::string path = environment("XPMTOOL_TEST_CHANGE_FILE");
  std::string how = environment("XPMTOOL_TEST_CHANGE_HOW");
  std::ifstream in(environment("XPMTOOL_TEST_CHANGE_SOURCE"), std::ios::binary);
  std::stringstream source;
  source << in.rdbuf();
  std::string bytes = source.str();
  if (!in || bytes.empty()) fail("cannot read XPMTOOL_TEST_CHANGE_SOURCE");

  if (how == "rename") {
    std::string next = path + ".next";
    int descriptor = ::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (descriptor < 0) fail("cannot create " + next);
    writeAll(descriptor, bytes, next);
    ::close(descriptor);
    if (::rename(next.c_str(), path.c_str()) != 0) fail("cannot rename over " + path);
    return;
  }
  if (how != "rewrite" && how != "keep-times") fail("unknown XPMTOOL_TEST_CHANGE_HOW " + how);
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0) fail("cannot stat " + path);
  if (how == "keep-times" && before.st_size != static_cast<off_t>(bytes.size())) {
    fail("keep-times needs a new version of the old size");
  }
  int descriptor = ::open(path.c_str(), O_WRONLY | O_TRUNC);
  if (descriptor < 0) fail("cannot open " + path);
  writeAll(descriptor, bytes, path);
  if (how == "keep-times") {
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    if (::futimens(descriptor, times) != 0) fail("cannot set the times of " + path);
  }
  ::close(descriptor);
}

// Changes the file the first time the moment named comes; loads may run on several threads.
void changeAt(const char* moment) {
  static std::atomic<bool> changed{false};
  if (environment("XPMTOOL_TEST_CHANGE_WHEN") != moment || changed.exchange(true)) return;
  changeFile();
}

// The host's callback and context, for the rows the real filter delivers through this one.
struct Forward {
  FltLoadRowCallback callback;
  void* userContext;
};

int32_t forwardRow(void* userContext, FltBitmap* bitmap, uint8_t* row, uint32_t flags,
                   int32_t rowIndex, int32_t rowCount, void* userData) {
  auto* forward = static_cast<Forward*>(userContext);
  changeAt("row");
  return forward->callback(forward->userContext, bitmap, row, flags, rowIndex, rowCount, userData);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t fltInfo(FltInfoRequest* request) {
  return reinterpret_cast<InfoEntry>(realEntry("fltInfo"))(request);
}

__attribute__((visibility("default"))) int32_t fltLoad(FltLoadRequest* request) {
  auto load = reinterpret_cast<LoadEntry>(realEntry("fltLoad"));
  changeAt("load");
  // The host's record stays as it is; the real filter gets a copy that calls back through here.
  Forward forward{request->loadRowCallback, request->userContext};
  FltLoadRequest copy;
  std::memcpy(&copy, request, sizeof copy);
  copy.loadRowCallback = forwardRow;
  copy.userContext = &forward;
  return load(&copy);
}

__attribute__((visibility("default"))) int32_t fltSave(FltSaveRequest* request) {
  return reinterpret_cast<SaveEntry>(realEntry("fltSave"))(request);
}

}  // extern "C"
