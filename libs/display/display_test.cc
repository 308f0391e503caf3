/*
 * Checks the text of each display formatter against tables of values and expected strings. The
 * formatters append to a string the caller owns, and each loop names its row with SCOPED_TRACE so
 * a mismatch can be traced to its input. The date and time formatters also return a bool, and in
 * those tables an empty expected text stands for a false return with nothing appended. Zoned
 * timestamps need a Zone parsed first, so that test covers both steps.
 */
#include "display/display.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace display {
namespace {

// Hands `fill` an empty string and returns what it appended. The date and time tests call their
// formatters directly instead, because they check the bool as well.
template <class F>
std::string text_of(F&& fill) {
  std::string out;
  fill(out);
  return out;
}

TEST(Display, Float64PlacesTheShortestDigits) {
  struct Case {
    double value;
    std::string_view want;
  };
  // Pins where fixed notation ends: 9999999999999998.0 is the largest double below 1e16 and stays
  // fixed, while 1e16 takes an exponent; at the small end 0.00001 is fixed and 0.000001 is not.
  // Integral values in fixed form keep a ".0".
  const Case cases[] = {
      {1.0, "1.0"},
      {100.0, "100.0"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},
      {1.5e17, "1.5e17"},
      {12.34, "12.34"},
      {-12.34, "-12.34"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {0.0001234, "0.0001234"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {123456.789e3, "123456789.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(text_of([&](std::string& s) { float64(c.value, s); }), c.want);
  }
}

TEST(Display, RoundTripTextReadsBackAsTheSameDouble) {
  struct Case {
    double value;
    std::string_view want;
  };
  // Unlike float64, whole numbers carry no ".0", and exponents have a sign and at least two
  // digits, as in "1.5e-07".
  const Case cases[] = {
      {2.0, "2"},
      {-7.0, "-7"},
      {123456789012345.0, "123456789012345"},
      {0.1 + 0.2, "0.30000000000000004"},
      // The last microsecond of 9999-12-31 as a serial day number.
      {std::nextafter(2958466.0, 0.0), "2958465.9999999995"},
      {45292.52425925926, "45292.52425925926"},
      {9999999999999998.0, "9999999999999998"},
      {1e16, "1e+16"},
      {0.0001, "0.0001"},
      {1.5e-7, "1.5e-07"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {0.0, "0"},
      {-0.0, "-0"},
      {1e23, "1e+23"},
      {123456789012345678.0, "1.2345678901234568e+17"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const auto text = text_of([&](std::string& s) { round_trip(c.value, s); });
    EXPECT_EQ(text, c.want);
    // Zero and minus zero compare equal here, so only the text comparison above catches a lost
    // sign.
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), c.value);
  }
}

TEST(Display, Float32HasItsOwnBounds) {
  struct Case {
    float value;
    std::string_view want;
  };
  // Digits must be the shortest for a float: widened to double, 0.1f would need
  // "0.10000000149011612". Fixed notation ends between 1e12 and 1e13, earlier than for doubles.
  const Case cases[] = {
      {0.1f, "0.1"},
      {16777216.0f, "16777216.0"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},
      {0.000001f, "0.000001"},
      {1e-7f, "1e-7"},
      {-2.5f, "-2.5"},
      {3.4028235e38f, "3.4028235e38"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(text_of([&](std::string& s) { float32(c.value, s); }), c.want);
  }
}

TEST(Display, DecimalPutsThePointByScale) {
  struct Case {
    __int128 unscaled;
    int32_t scale;
    std::string_view want;
  };
  // Builds 10^38 - 1 as (10^19 - 1) * 10^19 + (10^19 - 1), since there is no 128-bit literal. The
  // cast comes before the multiplication so that the product is computed in 128 bits.
  const __int128 max38 = static_cast<__int128>(9999999999999999999ULL) * 10000000000000000000ULL +
                         static_cast<__int128>(9999999999999999999ULL);
  // A positive scale pads with zeros up to one digit before the point (5 at scale 2 is "0.05"); a
  // negative one appends zeros, except that zero stays "0".
  const Case cases[] = {
      {5, 2, "0.05"},
      {-5, 2, "-0.05"},
      {12345, 2, "123.45"},
      {0, 2, "0.00"},
      {12345, 0, "12345"},
      {-12345, 5, "-0.12345"},
      {7, -2, "700"},
      {0, -2, "0"},
      {max38, 38, "0.99999999999999999999999999999999999999"},
      {-max38, 0, "-99999999999999999999999999999999999999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(text_of([&](std::string& s) { decimal(c.unscaled, c.scale, s); }), c.want);
  }
}

// Every date PostgreSQL holds (4714 BC to 5874897 AD) and every Date32
// value: years before 1 count down from 0 (1 BC) with a minus sign.
TEST(Display, DatesSpanEveryDayOfSixtyFourBitSeconds) {
  struct Case {
    int64_t days;
    std::string_view want;  // empty: not displayable
  };
  // Years 0 to 9999 have four digits and no sign; later ones get a plus. The last 64-bit second
  // falls on day 106751991167300, at 15:30:07, so the table accepts one day beyond it and refuses
  // the next.
  const Case cases[] = {
      {0, "1970-01-01"},
      {-1, "1969-12-31"},
      {19723, "2024-01-01"},
      {11016, "2000-02-29"},
      {-719528, "0000-01-01"},
      {-719529, "-0001-12-31"},
      {2932897, "+10000-01-01"},
      {2932896, "9999-12-31"},
      {95026601, "+262143-12-31"},
      {95026602, "+262144-01-01"},
      {-96465659, "-262145-12-31"},
      {2145042905, "+5874897-12-31"},  // PostgreSQL's last date
      {-2440588, "-4713-11-24"},       // and its first, 4714-11-24 BC
      {std::numeric_limits<int32_t>::max(), "+5881580-07-11"},
      {std::numeric_limits<int32_t>::min(), "-5877641-06-23"},
      {106751991167301, "+292277026596-12-05"},
      {106751991167302, ""},
      {-106751991167302, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.days);
    // The leading "x" shows that date appends, and that a refused day leaves the string as it was.
    std::string out = "x";
    EXPECT_EQ(date(c.days, out), !c.want.empty());
    EXPECT_EQ(out, std::string("x").append(c.want));
  }
}

TEST(Display, TimesShowAsFewFractionDigitsAsExact) {
  struct Case {
    int64_t nanos;
    std::string_view want;
  };
  // The fraction has zero, three, six or nine digits: 1500000000 ns gives ".500", 1000 ns gives
  // ".000001". Exactly 24 hours is accepted, one nanosecond more is not.
  const Case cases[] = {
      {0, "00:00:00"},
      {1500000000, "00:00:01.500"},
      {1000, "00:00:00.000001"},
      {1, "00:00:00.000000001"},
      {86399999999000, "23:59:59.999999"},
      {45296789000000, "12:34:56.789"},
      {86400000000000, "24:00:00"},  // PostgreSQL's end of the day
      {-1, ""},
      {86400000000001, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nanos);
    std::string out;
    EXPECT_EQ(time_of_day(c.nanos, out), !c.want.empty());
    EXPECT_EQ(out, c.want);
  }
}

TEST(Display, WallClockTimestamps) {
  struct Case {
    Instant at;
    std::string_view want;
  };
  // The second field counts nanoseconds forward from the second, even before 1970: {-1, 999999000}
  // lies one microsecond before the epoch.
  const Case cases[] = {
      {{1700000000, 0}, "2023-11-14 22:13:20"},
      {{1700000000, 5000}, "2023-11-14 22:13:20.000005"},
      {{-1, 999999000}, "1969-12-31 23:59:59.999999"},
      {{253402300800, 0}, "+10000-01-01 00:00:00"},
      {{9223372036854, 775807000}, "+294247-01-10 04:00:54.775807"},  // the last microsecond timestamp
      {{-210866803200, 0}, "-4713-11-24 00:00:00"},
      {{std::numeric_limits<int64_t>::max(), 0}, "+292277026596-12-04 15:30:07"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    EXPECT_EQ(date_time(c.at, out), !c.want.empty());
    EXPECT_EQ(out, c.want);
  }
}

TEST(Display, ZonedTimestampsShowTheLocalTimeAndOffset) {
  struct Case {
    std::string_view zone;
    Instant at;
    std::string_view want;
  };
  // The two Berlin rows need different offsets, so the offset has to be looked up for the instant.
  // 1704110400 is noon UTC, shown as 13:00 in Berlin and 07:00 in New York.
  const Case cases[] = {
      {"UTC", {1700000000, 0}, "2023-11-14 22:13:20+00:00"},
      {"Europe/Berlin", {1688212800, 0}, "2023-07-01 14:00:00+02:00"},
      {"Europe/Berlin", {1704110400, 250000000}, "2024-01-01 13:00:00.250+01:00"},
      {"America/New_York", {1704110400, 0}, "2024-01-01 07:00:00-05:00"},
      {"Asia/Kolkata", {0, 0}, "1970-01-01 05:30:00+05:30"},
      {"+05:30", {0, 0}, "1970-01-01 05:30:00+05:30"},
      {"-0800", {0, 0}, "1969-12-31 16:00:00-08:00"},
      {"+09", {0, 0}, "1970-01-01 09:00:00+09:00"},
      // Local mean time keeps its seconds in the clock, not in the offset.
      {"Europe/Amsterdam", {-2208988800, 0}, "1900-01-01 00:19:32+00:19"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    auto zone = Zone::parse(c.zone);
    // Stops the test before `*zone` is read from a failed parse.
    ASSERT_TRUE(zone) << zone.error().message;
    std::string out;
    EXPECT_TRUE(zoned_date_time(c.at, *zone, out));
    EXPECT_EQ(out, c.want);
  }
}

TEST(Display, UnknownZonesFailInArrowsWords) {
  // "+5" and "+05:3" lack a digit, whereas "+09" parses in the test above; "+25:00" has the right
  // shape but an hour out of range.
  for (std::string_view name : {"Mars/Base", "+25:00", "+5", "", "+05:3"}) {
    SCOPED_TRACE(name);
    auto zone = Zone::parse(name);
    ASSERT_FALSE(zone);
    EXPECT_EQ(zone.error().message, fmt::format("Parser error: Invalid timezone \"{}\"", name));
  }
}

TEST(Display, BinaryIsLowerCaseHex) {
  // The explicit length is needed because the first byte is zero, where a plain literal would end.
  EXPECT_EQ(text_of([](std::string& s) { binary_hex(std::string_view("\x00\xab\x7f", 3), s); }), "00ab7f");
}

}  // namespace
}  // namespace display
