// std::source_location for compilers whose standard library lacks it (clang before 15 with
// libstdc++ declares nothing in <source_location>). Force-included into the fuzzer build only;
// where the library has the real one, this header adds nothing.
#pragma once

#include <version>

#if !defined(__cpp_lib_source_location)
#include <cstdint>

namespace std {

struct source_location {
  // constexpr rather than consteval: clang 14 rejects a consteval call in a default argument.
  static constexpr source_location current(uint_least32_t line = __builtin_LINE(),
                                           const char* file = __builtin_FILE(),
                                           const char* function = __builtin_FUNCTION()) noexcept {
    source_location here;
    here.line_ = line;
    here.file_ = file;
    here.function_ = function;
    return here;
  }
  constexpr uint_least32_t line() const noexcept { return line_; }
  constexpr uint_least32_t column() const noexcept { return 0; }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }

 private:
  uint_least32_t line_ = 0;
  const char* file_ = "";
  const char* function_ = "";
};

}  // namespace std
#endif
