// SOURCE_DATE_EPOCH values: which texts are whole seconds, and the UTC day they fall on.
#include "synth/date.h"

#include <gtest/gtest.h>

namespace synth {
namespace {
namespace QUENZEL_FILE_LOCAL {

TEST(DayFromEpochText, WholeSecondsGiveTheirUtcDay) {
  const struct {
    const char* text;
    const char* day;
  } cases[] = {
      {"0", "1970-01-01"},
      {"86399", "1970-01-01"},           // the last second of the first day
      {"86400", "1970-01-02"},
      {"1777507199", "2026-04-29"},      // one second before 2026-04-30
      {"1777507200", "2026-04-30"},
      {"1798761600", "2027-01-01"},
      {"0001798761600", "2027-01-01"},   // leading zeros are still whole seconds
      {"-1", "1969-12-31"},              // a second before the epoch is the day before
      {"-86400", "1969-12-31"},
      {"-86401", "1969-12-30"},
      {"253402300799", "9999-12-31"},    // the last second of year 9999
      {"-62167219200", "0000-01-01"},    // the first second of year 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto day = DayFromEpochText(c.text);
    ASSERT_TRUE(day.has_value());
    EXPECT_EQ(FormatDay(*day), c.day);
  }
}

TEST(DayFromEpochText, AnythingButWholeSecondsIsRefused) {
  for (const char* text : {"", "-", "+1", " 1", "1 ", "1\n", "1.0", "1.5", "1e9", "0x10", "1_000", "12a", "--1",
                           "tomorrow", "253402300800", "-62167219201",
                           "99999999999999999999999999999999999999"}) {
    SCOPED_TRACE(std::string("\"") + text + "\"");
    EXPECT_EQ(DayFromEpochText(text), std::nullopt);
  }
  EXPECT_EQ(DayFromEpochText(std::string_view("1\0", 2)), std::nullopt);
}

TEST(DayOf, TakesTheUtcDayOfAnInstant) {
  using namespace std::chrono;
  const sys_seconds late{seconds{1777507200 + 86399}};  // 2026-04-30 23:59:59 UTC
  EXPECT_EQ(DayOf(late), MakeDay(2026, 4, 30));
  EXPECT_EQ(DayOf(late + seconds{1}), MakeDay(2026, 5, 1));
}

}  // namespace QUENZEL_FILE_LOCAL
}  // namespace
}  // namespace synth
