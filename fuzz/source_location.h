// A stand-in for std::source_location in the fuzz build only.
//
// libstdc++ 12's <source_location> needs __builtin_source_location, which clang 14 (the clang
// this machine has, and the one that ships libFuzzer here) lacks, so under clang 14 that header
// declares nothing. The fuzz build force-includes this file; where the builtin is missing it
// declares the class on the __builtin_FILE/FUNCTION/LINE/COLUMN that clang 14 does have.
// Traces in annotations are all the program uses it for. (constexpr, not consteval: clang 14
// refuses a consteval function in a default argument.)
#pragma once

#if defined(__clang__) && !__has_builtin(__builtin_source_location)
#include <cstdint>

namespace std {

struct source_location {
  static constexpr source_location current(const char* file = __builtin_FILE(),
                                           const char* function = __builtin_FUNCTION(),
                                           uint_least32_t line = __builtin_LINE(),
                                           uint_least32_t column = __builtin_COLUMN()) noexcept {
    source_location where;
    where.file_ = file;
    where.function_ = function;
    where.line_ = line;
    where.column_ = column;
    return where;
  }
  constexpr source_location() noexcept = default;
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }
  constexpr uint_least32_t line() const noexcept { return line_; }
  constexpr uint_least32_t column() const noexcept { return column_; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  uint_least32_t line_ = 0;
  uint_least32_t column_ = 0;
};

}  // namespace std
#endif
