#include "synth/date.h"

#include <cstdint>
#include <cstdio>

namespace synth {
namespace {

// The first second of year 0 and the last of year 9999, which keep every day in four digits.
constexpr int64_t kFirstSecond = -62167219200;
constexpr int64_t kLastSecond = 253402300799;

}  // namespace

Day DayOf(std::chrono::system_clock::time_point time) { return std::chrono::floor<std::chrono::days>(time); }

std::optional<Day> DayFromEpochText(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  const int64_t limit = negative ? -kFirstSecond : kLastSecond;
  int64_t seconds = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Stop as soon as the value leaves the range: no overflow, however many digits follow.
    seconds = seconds * 10 + (c - '0');
    if (seconds > limit) return std::nullopt;
  }
  if (negative) seconds = -seconds;
  return std::chrono::floor<std::chrono::days>(std::chrono::sys_seconds{std::chrono::seconds{seconds}});
}

std::string FormatDay(Day day) {
  const std::chrono::year_month_day ymd{day};
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return text;
}

}  // namespace synth
