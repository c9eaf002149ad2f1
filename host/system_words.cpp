#include "host/system_words.h"

#include <cstring>

namespace host {

namespace {

// strerror_r gives the text (GNU) or fills the buffer (POSIX), by the C library's choice.
[[maybe_unused]] const char* textOf(const char* given, const char* /*buffer*/) {
  return given;
}
[[maybe_unused]] const char* textOf(int /*status*/, const char* buffer) {
  return buffer;
}

}  // namespace

std::string systemWords(int error) {
  char text[256] = "";
#if defined(_WIN32)
  ::strerror_s(text, sizeof text, error);
  return text;
#else
  return textOf(::strerror_r(error, text, sizeof text), text);
#endif
}

}  // namespace host
