// Calendar days in UTC, as the program compares them with the dates AWS publishes.
//
// A run takes "today" once, in its entry, from the clock or from SOURCE_DATE_EPOCH (the
// reproducible-builds convention: seconds since 1970-01-01 00:00:00 UTC), and hands it to what
// depends on it; nothing below the entry reads the clock.
//
//   auto today = synth::DayFromEpochText("1798761600");  // 2027-01-01
//   synth::FormatDay(*today);                              // "2027-01-01"
//   synth::DayFromEpochText("1.5");                        // nothing: not whole seconds
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace synth {

/// One calendar day, UTC.
using Day = std::chrono::sys_days;

/// The day `year`-`month`-`day`.
constexpr Day MakeDay(int year, unsigned month, unsigned day) {
  return Day{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}};
}

/// The UTC day that holds `time`.
Day DayOf(std::chrono::system_clock::time_point time);

/// The UTC day of a SOURCE_DATE_EPOCH value: a whole number of seconds since 1970-01-01
/// 00:00:00 UTC in decimal digits, with a leading "-" for earlier times and nothing else (no
/// blank, sign "+", fraction or exponent), from year 0 through year 9999. Nothing for any
/// other text, the empty one included.
std::optional<Day> DayFromEpochText(std::string_view text);

/// "YYYY-MM-DD".
std::string FormatDay(Day day);

}  // namespace synth
