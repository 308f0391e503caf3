/*
 * Checks the display texts against literal strings, covering both ordinary values and the edges of
 * each range. Results and failures pass through one helper that turns them into a string, so a
 * table row can expect either. Timestamps are tried with no zone, fixed offsets and named zones,
 * the last of which need time zone data at run time. Apart from one shared instant the tests have
 * no common data.
 */
#include "qel-core/values/display.h"

#include <gtest/gtest.h>

namespace qel_core::values {
namespace {

using columnar::TimeUnit;

// The prefix keeps a failure from being mistaken for a text that happens to read the same.
std::string shown(const result::Result<std::string>& r) { return r ? *r : "error: " + r.error().message; }

constexpr std::int64_t k20240131T10 = 1706695200;  // 2024-01-31T10:00:00Z

TEST(Display, Timestamps) {
  // The zones are named locals because the rows below store pointers to them; they have to live
  // until the loop ends.
  const auto utc = *parse_display_zone("UTC");
  const auto plus2 = *parse_display_zone("+02:00");
  const auto berlin = *parse_display_zone("Europe/Berlin");
  const auto minus0330 = *parse_display_zone("-0330");
  const auto plus5 = *parse_display_zone("+05");
  struct Case {
    std::int64_t value;
    TimeUnit unit;
    // Null means a timestamp without a zone, whose text has no offset at all, not even `Z`.
    const DisplayZone* zone;
    std::string_view want;
  };
  // Adding 181 days to 31 January 2024 lands on 30 July, still 10:00 UTC, so the two Berlin rows
  // differ by the summer hour. The row at -1 ms needs rounding down: it belongs to the last second
  // of 1969. The largest nanosecond count still fits, while the extreme second and millisecond
  // counts fail on the year.
  const Case cases[] = {
      {k20240131T10 * 1'000'000, TimeUnit::Microsecond, nullptr, "2024-01-31T10:00:00"},
      {k20240131T10 * 1'000'000 + 500'000, TimeUnit::Microsecond, nullptr, "2024-01-31T10:00:00.500"},
      {k20240131T10 * 1'000'000 + 1, TimeUnit::Microsecond, nullptr, "2024-01-31T10:00:00.000001"},
      {k20240131T10 * 1'000'000'000 + 1, TimeUnit::Nanosecond, nullptr, "2024-01-31T10:00:00.000000001"},
      {k20240131T10 * 1'000 + 20, TimeUnit::Millisecond, nullptr, "2024-01-31T10:00:00.020"},
      {k20240131T10, TimeUnit::Second, &utc, "2024-01-31T10:00:00Z"},
      {k20240131T10, TimeUnit::Second, &plus2, "2024-01-31T12:00:00+02:00"},
      {k20240131T10, TimeUnit::Second, &berlin, "2024-01-31T11:00:00+01:00"},
      {k20240131T10 + 181 * 86'400, TimeUnit::Second, &berlin, "2024-07-30T12:00:00+02:00"},
      {2'226'823'200, TimeUnit::Second, &berlin, "2040-07-25T12:00:00+02:00"},
      {k20240131T10, TimeUnit::Second, &minus0330, "2024-01-31T06:30:00-03:30"},
      {k20240131T10, TimeUnit::Second, &plus5, "2024-01-31T15:00:00+05:00"},
      {-1, TimeUnit::Millisecond, nullptr, "1969-12-31T23:59:59.999"},
      {-62'135'596'800LL - 86'400, TimeUnit::Second, nullptr, "0000-12-31T00:00:00"},
      {253'402'300'800LL, TimeUnit::Second, nullptr, "+10000-01-01T00:00:00"},
      {std::numeric_limits<std::int64_t>::max(), TimeUnit::Nanosecond, nullptr, "2262-04-11T23:47:16.854775807"},
      {std::numeric_limits<std::int64_t>::max(), TimeUnit::Second, nullptr,
       "error: timestamp 9223372036854775807s is out of range"},
      {std::numeric_limits<std::int64_t>::min(), TimeUnit::Millisecond, &utc,
       "error: timestamp -9223372036854775808ms is out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(shown(timestamp_text(c.value, c.unit, c.zone, kTemplateDisplay)), c.want);
  }
  // Another purpose spells the same instant its own way.
  const DisplaySettings spaced{.date_time_separator = ' ', .zulu = false};
  // With `zulu` off, a zero offset is spelled `+00:00`.
  EXPECT_EQ(shown(timestamp_text(k20240131T10, TimeUnit::Second, &utc, spaced)), "2024-01-31 10:00:00+00:00");
}

TEST(Display, Zones) {
  // These fail for different reasons: three digits in `+2:00` and `+02:0`, an hour or minute too
  // large, no sign in `02:00`, and a misplaced colon in `+0200:`. An empty text has to be handled
  // before its first character is looked at.
  for (std::string_view bad : {"Mars/Base", "+2:00", "+25:00", "+02:60", "02:00", "", "+02:0", "+0200:"}) {
    SCOPED_TRACE(bad);
    auto zone = parse_display_zone(bad);
    // Stops the test here if a zone was accepted, since reading `error()` on a success isn't
    // allowed.
    ASSERT_FALSE(zone);
    EXPECT_EQ(zone.error().message, fmt::format("unknown time zone `{}`", bad));
  }
}

TEST(Display, DatesAndTimes) {
  EXPECT_EQ(shown(date_text(19'753)), "2024-01-31");
  EXPECT_EQ(shown(date_text(-719'528)), "0000-01-01");
  // One day before 0000-01-01 is in year -1, the first to carry a sign.
  EXPECT_EQ(shown(date_text(-719'529)), "-0001-12-31");
  EXPECT_EQ(shown(date_text(std::numeric_limits<std::int32_t>::max())), "error: date out of range");
  EXPECT_EQ(shown(time_text(36'000, TimeUnit::Second)), "10:00:00");
  EXPECT_EQ(shown(time_text(36'000'500, TimeUnit::Millisecond)), "10:00:00.500");
  // The last nanosecond of a day is accepted; the next row shows that 86,400 seconds, a full day,
  // isn't.
  EXPECT_EQ(shown(time_text(86'399'999'999'999, TimeUnit::Nanosecond)), "23:59:59.999999999");
  EXPECT_EQ(shown(time_text(86'400, TimeUnit::Second)), "error: time of day 86400s is out of range");
  EXPECT_EQ(shown(time_text(-1, TimeUnit::Microsecond)), "error: time of day -1us is out of range");
}

TEST(Display, Durations) {
  struct Case {
    std::int64_t value;
    TimeUnit unit;
    std::string_view want;
  };
  // Days are never split off, so 86,400 seconds stay `PT86400S`. The smallest nanosecond count
  // checks that the magnitude is taken without overflow.
  const Case cases[] = {
      {0, TimeUnit::Second, "P0D"},
      {90, TimeUnit::Second, "PT90S"},
      {-90, TimeUnit::Second, "-PT90S"},
      {86'400, TimeUnit::Second, "PT86400S"},
      {1'500, TimeUnit::Millisecond, "PT1.5S"},
      {-500, TimeUnit::Millisecond, "-PT0.5S"},
      {1, TimeUnit::Nanosecond, "PT0.000000001S"},
      {1'230'000, TimeUnit::Microsecond, "PT1.23S"},
      {std::numeric_limits<std::int64_t>::min(), TimeUnit::Nanosecond, "-PT9223372036.854775808S"},
      {std::numeric_limits<std::int64_t>::max(), TimeUnit::Second, "error: duration 9223372036854775807s is out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(shown(duration_text(c.value, c.unit)), c.want);
  }
}

TEST(Display, Intervals) {
  EXPECT_EQ(year_month_text(14), "1 years 2 mons");
  // A negative month count borrows from the years: -1 is -1 * 12 + 11.
  EXPECT_EQ(year_month_text(-1), "-1 years 11 mons");
  EXPECT_EQ(year_month_text(0), "0 years 0 mons");
  EXPECT_EQ(day_time_text(3, 4 * 3'600'000 + 5 * 60'000 + 6'007), "3 days 4 hours 5 mins 6.007 secs");
  EXPECT_EQ(day_time_text(0, -1'500), "-1.500 secs");
  // An interval with no non-zero part gives an empty text here, unlike the year and month form
  // above.
  EXPECT_EQ(day_time_text(0, 0), "");
  EXPECT_EQ(month_day_nano_text(1, 2, 3'000'000'004), "1 mons 2 days 3.000000004 secs");
  EXPECT_EQ(month_day_nano_text(0, -2, 0), "-2 days");
  // A whole minute leaves no seconds or fraction, so the `secs` part is missing.
  EXPECT_EQ(month_day_nano_text(0, 0, 60'000'000'000), "1 mins");
}

TEST(Display, BinaryAndHalfFloats) {
  const std::uint8_t bytes[] = {0x0a, 0xff};
  EXPECT_EQ(hex_text(bytes), "0aff");
  EXPECT_EQ(hex_text({}), "");
  struct Case {
    std::uint16_t bits;
    std::string_view want;
  };
  // 0x2e66 has exponent 11 and mantissa 0x266, so its value is 1638 / 16384; the shortest float
  // text for that is 0.099975586. 0x7bff is the largest finite half, 2047 * 32. 0x8000 keeps the
  // sign of zero.
  const Case halves[] = {
      {0x3c00, "1"},     {0x3e00, "1.5"},   {0xc000, "-2"},  {0x2e66, "0.099975586"}, {0x7bff, "65504"},
      {0x0001, "0.000000059604645"},        {0x8000, "-0"},  {0x7c00, "inf"},         {0xfc00, "-inf"},
      {0x7e00, "NaN"},   {0x0000, "0"},     {0x5640, "100"},
  };
  for (const auto& c : halves) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(half_float_text(c.bits), c.want);
  }
}

}  // namespace
}  // namespace qel_core::values
