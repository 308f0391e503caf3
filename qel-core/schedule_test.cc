/*
 * Checks the schedule rules end to end: each YAML snippet is parsed into a mapping, handed to
 * validate_block, and the list of problems that comes back is compared word for word with the
 * expected one. Cron lines and recurrence rules are therefore reached through their YAML keys, the
 * way a schedules file would hold them, while the weekday check is called directly. The cases
 * share no state, so their order does not matter and a new one can go anywhere in the table.
 */
#include "qel-core/schedule.h"

#include <gtest/gtest.h>

namespace qel_core::schedule {
namespace {

// Turns a snippet into the mapping that validate_block takes. A snippet that does not parse to a
// map fails the test here but still yields an empty mapping, so the caller goes on with the
// remaining cases.
yaml::Mapping timing(const std::string& text) {
  // Handed to the parser and not looked at afterwards: only the parsed result decides whether the
  // snippet was usable.
  diag::Diagnostics diags;
  auto file = yaml::YamlFile::parse(text, "schedules.yml", diags);
  // The file is tested before its value because the value is reached through it. This has to be an
  // EXPECT, as the fatal ASSERT forms of GoogleTest only work in functions returning void. The
  // snippet is streamed in so that a failure shows which text was at fault.
  EXPECT_TRUE(file && file->value.is_map()) << text;
  // The same condition is needed again because a failed EXPECT does not stop the function, and
  // without it a failed parse would be dereferenced. The mapping is returned by value since the
  // parsed file is a local that ends here.
  return file && file->value.is_map() ? *file->value.as_map() : yaml::Mapping{};
}

// Every timing rule a schedule can hold, as written in a schedules file, with
// the problems it gets (none: valid).
TEST(Schedule, TimingRules) {
  // An aggregate filled by position, so the entries below rely on the snippet coming first and the
  // problems second.
  struct Case {
    // Top-level keys, separated by a newline where there are several. Quoting is part of the case:
    // days: 5 is a number and passes, days: '2' is a string and is refused. Cron lines starting
    // with * or @ need their quotes, as YAML gives both characters a meaning of their own.
    std::string yaml;
    // All problems in the order they are reported; an empty list means the rule is valid. The
    // timing keys can add up, as with starting: 'soon' beside a cron line, which gets two, but a
    // cron line or rrule stops at its first.
    std::vector<std::string> want;
  };
  // Many cases sit on a limit. A cron step of 4294967295 still fits 32 unsigned bits, one more is
  // an invalid step; COUNT does the same at 18446744073709551615 with 64 bits. BYSETPOS tells two
  // failures apart: -9223372036854775808 can be read as a number and is out of range, while
  // 99999999999999999999 cannot be read and is invalid. Names compare by value, so dec-jan runs
  // from 12 down to 1 and is backwards, and mon-sun is backwards because sun counts below mon,
  // although a plain 7 is accepted as a day.
  const Case cases[] = {
      // exactly one rule
      {"cron: '0 6 * * *'\nevery: {days: 1}",
       {"a schedule needs exactly one of `cron`, `every` or `rrule`, found `cron` and `every`"}},
      {"rrule: FREQ=DAILY\nevery: {days: 1}\ncron: '@daily'",
       {"a schedule needs exactly one of `cron`, `every` or `rrule`, found `cron` and `every` and `rrule`"}},
      {"starting: '2026-01-01'",
       {"a schedule needs exactly one of `cron`, `every` or `rrule`",
        "`starting` only applies to an `every` schedule"}},
      {"cron: null", {"`cron` must be a string"}},
      {"rrule: [FREQ=DAILY]", {"`rrule` must be a string"}},
      {"cron: !custom '0 6 * * *'", {}},
      // cron
      {"cron: '0 6 * * *'", {}},
      {"cron: '0 25 * * *'", {"invalid cron `0 25 * * *`: hour field `25` has `25` outside 0-23"}},
      {"cron: '@Daily'", {"invalid cron `@Daily`: unknown macro"}},
      {"cron: '  @daily  '", {}},
      {"cron: '@midnight'", {}},
      {"cron: '@annually'", {}},
      {"cron: '*/15 9-17 * JAN-mar mon-FRI'", {}},
      {"cron: '5-1 * * * *'", {"invalid cron `5-1 * * * *`: minute field `5-1` has a backwards range `5-1`"}},
      {"cron: '*/0 * * * *'", {"invalid cron `*/0 * * * *`: minute field `*/0` has an invalid step `0`"}},
      {"cron: '0 0 * * 7'", {}},
      {"cron: '5-5 +1 1/+2 dec-jan *'", {"invalid cron `5-5 +1 1/+2 dec-jan *`: month field `dec-jan` has a backwards range `dec-jan`"}},
      {"cron: ' 0  6\t* * * '", {}},
      {"cron: '0 6 * *'",
       {"invalid cron `0 6 * *`: expected 5 fields (minute hour day-of-month month day-of-week), found 4"}},
      {"cron: ''", {"invalid cron ``: expected 5 fields (minute hour day-of-month month day-of-week), found 0"}},
      {"cron: '1, * * * *'", {"invalid cron `1, * * * *`: minute field `1,` has an invalid value ``"}},
      {"cron: '1,,2 * * * *'", {"invalid cron `1,,2 * * * *`: minute field `1,,2` has an invalid value ``"}},
      {"cron: '0 0 L * *'", {"invalid cron `0 0 L * *`: day-of-month field `L` has an invalid value `L`"}},
      {"cron: '0 0 ? * *'", {"invalid cron `0 0 ? * *`: day-of-month field `?` has an invalid value `?`"}},
      {"cron: '0 0 * * 1#2'", {"invalid cron `0 0 * * 1#2`: day-of-week field `1#2` has an invalid value `1#2`"}},
      {"cron: '0 0 0 * *'", {"invalid cron `0 0 0 * *`: day-of-month field `0` has `0` outside 1-31"}},
      {"cron: '0 0 * 13 *'", {"invalid cron `0 0 * 13 *`: month field `13` has `13` outside 1-12"}},
      {"cron: '0 0 * * sun-8'", {"invalid cron `0 0 * * sun-8`: day-of-week field `sun-8` has `8` outside 0-7"}},
      {"cron: '0 0 * * monday'", {"invalid cron `0 0 * * monday`: day-of-week field `monday` has an invalid value `monday`"}},
      {"cron: '0 0 * jan *'", {}},
      {"cron: '0 0 * * mon-sun'", {"invalid cron `0 0 * * mon-sun`: day-of-week field `mon-sun` has a backwards range `mon-sun`"}},
      {"cron: '4294967296 * * * *'",
       {"invalid cron `4294967296 * * * *`: minute field `4294967296` has an invalid value `4294967296`"}},
      {"cron: '*/4294967295 * * * *'", {}},
      {"cron: '*/4294967296 * * * *'",
       {"invalid cron `*/4294967296 * * * *`: minute field `*/4294967296` has an invalid step `4294967296`"}},
      {"cron: '*/ * * * *'", {"invalid cron `*/ * * * *`: minute field `*/` has an invalid step ``"}},
      {"cron: '*/+ * * * *'", {"invalid cron `*/+ * * * *`: minute field `*/+` has an invalid step `+`"}},
      {"cron: '1/2/3 * * * *'", {"invalid cron `1/2/3 * * * *`: minute field `1/2/3` has an invalid step `2/3`"}},
      {"cron: '-5 * * * *'", {"invalid cron `-5 * * * *`: minute field `-5` has an invalid value ``"}},
      {"cron: '0 60 * * *'", {"invalid cron `0 60 * * *`: hour field `60` has `60` outside 0-23"}},
      {"cron: '1,99 * * * *'", {"invalid cron `1,99 * * * *`: minute field `1,99` has `99` outside 0-59"}},
      // every, starting, at
      {"every: {days: 5}", {}},
      {"every: {weeks: 2}\nstarting: '2026-01-05'\nat: '09:30'", {}},
      {"every: {months: 1}\nat: '23:59'", {}},
      {"every: {days: 0}", {"`every.days` must be a positive whole number"}},
      {"every: {weeks: -1}", {"`every.weeks` must be a positive whole number"}},
      {"every: {days: 1.5}", {"`every.days` must be a positive whole number"}},
      {"every: {days: '2'}", {"`every.days` must be a positive whole number"}},
      {"every: {hours: 2}", {"unknown `every` unit `hours`: use `days`, `weeks` or `months`"}},
      {"every: {Days: 2}", {"unknown `every` unit `Days`: use `days`, `weeks` or `months`"}},
      {"every: {}", {"`every` must have exactly one unit: `days`, `weeks` or `months`"}},
      {"every: {days: 1, weeks: 1}", {"`every` must have exactly one unit: `days`, `weeks` or `months`"}},
      {"every: 5", {"`every` must be a map with one unit, e.g. `{days: 5}`"}},
      {"every: null", {"`every` must be a map with one unit, e.g. `{days: 5}`"}},
      {"every: {days: 1}\nat: '9:30'", {"`at` must be a 24-hour time in HH:MM form"}},
      {"every: {days: 1}\nat: '24:00'", {"`at` must be a 24-hour time in HH:MM form"}},
      {"every: {days: 1}\nat: '09:60'", {"`at` must be a 24-hour time in HH:MM form"}},
      {"every: {days: 1}\nat: 930", {"`at` must be a 24-hour time in HH:MM form"}},
      {"every: {days: 1}\nat: '09:30'", {}},
      {"every: {days: 1}\nstarting: '2026-02-30'", {"`starting` must be a date in YYYY-MM-DD form"}},
      {"every: {days: 1}\nstarting: '2026-01-05x'", {"`starting` must be a date in YYYY-MM-DD form"}},
      {"every: {days: 1}\nstarting: 2026-01-05", {}},
      {"every: {days: 1}\nstarting: '2024-02-29'", {}},
      {"every: {days: 1}\nstarting: '2026-1-05'", {"`starting` must be a date in YYYY-MM-DD form"}},
      {"cron: '@daily'\nstarting: 'soon'",
       {"`starting` only applies to an `every` schedule", "`starting` must be a date in YYYY-MM-DD form"}},
      {"cron: '@daily'\nat: '09:30'", {"`at` only applies to an `every` schedule"}},
      // rrule
      {"rrule: 'RRULE:freq=weekly;byday=mo,we;'", {}},
      {"rrule: 'FREQ=DAILY; INTERVAL=2'", {"invalid rrule `FREQ=DAILY; INTERVAL=2`: unknown rule part ` INTERVAL`"}},
      {"rrule: 'FREQ=DAILY;COUNT=3;UNTIL=20250101'",
       {"invalid rrule `FREQ=DAILY;COUNT=3;UNTIL=20250101`: `UNTIL` and `COUNT` can't both be set"}},
      {"rrule: 'INTERVAL=2'", {"invalid rrule `INTERVAL=2`: `FREQ` is required"}},
      {"rrule: 'FREQ=MONTHLY;BYMONTHDAY=0'", {"invalid rrule `FREQ=MONTHLY;BYMONTHDAY=0`: `BYMONTHDAY` value `0` is out of range"}},
      {"rrule: 'FREQ=MONTHLY;BYDAY=54MO'", {"invalid rrule `FREQ=MONTHLY;BYDAY=54MO`: `BYDAY` has an invalid day `54MO`"}},
      {"rrule: 'FREQ=MONTHLY;BYDAY=MO,1MO,+2TU,-1FR,53su,++3WE'", {}},
      {"rrule: 'FREQ=MONTHLY;BYDAY=0MO'", {"invalid rrule `FREQ=MONTHLY;BYDAY=0MO`: `BYDAY` has an invalid day `0MO`"}},
      {"rrule: 'FREQ=MONTHLY;BYDAY=M'", {"invalid rrule `FREQ=MONTHLY;BYDAY=M`: `BYDAY` has an invalid day `M`"}},
      {"rrule: 'FREQ=MONTHLY;BYDAY=MO,'", {"invalid rrule `FREQ=MONTHLY;BYDAY=MO,`: `BYDAY` has an invalid day ``"}},
      {"rrule: 'FREQ=MONTHLY;BYDAY=1Mé'", {"invalid rrule `FREQ=MONTHLY;BYDAY=1Mé`: `BYDAY` has an invalid day `1Mé`"}},
      {"rrule: '  RRULE:FREQ=YEARLY;BYMONTH=1,12;BYMONTHDAY=-31;BYYEARDAY=366;BYWEEKNO=-53;BYSETPOS=-1;"
       "BYHOUR=23;BYMINUTE=59;BYSECOND=60;WKST=su;INTERVAL=+2;UNTIL=20261231T235959Z  '",
       {}},
      {"rrule: 'FREQ=HOURLY;COUNT=18446744073709551615'", {}},
      {"rrule: 'FREQ=HOURLY;COUNT=18446744073709551616'",
       {"invalid rrule `FREQ=HOURLY;COUNT=18446744073709551616`: `COUNT` must be a positive whole number"}},
      {"rrule: 'FREQ=HOURLY;INTERVAL=0'", {"invalid rrule `FREQ=HOURLY;INTERVAL=0`: `INTERVAL` must be a positive whole number"}},
      {"rrule: 'FREQ=FORTNIGHTLY'", {"invalid rrule `FREQ=FORTNIGHTLY`: unknown FREQ `FORTNIGHTLY`"}},
      {"rrule: 'FREQ=DAILY;freq=weekly'", {"invalid rrule `FREQ=DAILY;freq=weekly`: `FREQ` appears more than once"}},
      {"rrule: 'FREQ=DAILY;BYDAY'", {"invalid rrule `FREQ=DAILY;BYDAY`: `BYDAY` is not KEY=VALUE"}},
      {"rrule: 'FREQ=DAILY;X-NAME=1'", {"invalid rrule `FREQ=DAILY;X-NAME=1`: unknown rule part `X-NAME`"}},
      {"rrule: 'FREQ=DAILY;UNTIL=2025-01-01'",
       {"invalid rrule `FREQ=DAILY;UNTIL=2025-01-01`: `UNTIL` `2025-01-01` is not a DATE or DATE-TIME"}},
      {"rrule: 'FREQ=DAILY;UNTIL=20250101T250000'",
       {"invalid rrule `FREQ=DAILY;UNTIL=20250101T250000`: `UNTIL` `20250101T250000` is not a DATE or DATE-TIME"}},
      {"rrule: 'FREQ=DAILY;UNTIL=20250101T000000ZZ'", {}},
      {"rrule: 'FREQ=DAILY;WKST=XX'", {"invalid rrule `FREQ=DAILY;WKST=XX`: `WKST` has an invalid day `XX`"}},
      {"rrule: 'FREQ=DAILY;BYHOUR=1,,2'", {"invalid rrule `FREQ=DAILY;BYHOUR=1,,2`: `BYHOUR` has an invalid value ``"}},
      {"rrule: 'FREQ=DAILY;BYHOUR=24'", {"invalid rrule `FREQ=DAILY;BYHOUR=24`: `BYHOUR` value `24` is out of range"}},
      {"rrule: 'FREQ=DAILY;BYMINUTE=-1'", {"invalid rrule `FREQ=DAILY;BYMINUTE=-1`: `BYMINUTE` value `-1` is out of range"}},
      {"rrule: 'FREQ=DAILY;BYSETPOS=-9223372036854775808'",
       {"invalid rrule `FREQ=DAILY;BYSETPOS=-9223372036854775808`: `BYSETPOS` value `-9223372036854775808` is out of range"}},
      {"rrule: 'FREQ=DAILY;BYSETPOS=99999999999999999999'",
       {"invalid rrule `FREQ=DAILY;BYSETPOS=99999999999999999999`: `BYSETPOS` has an invalid value `99999999999999999999`"}},
      {"rrule: 'RRULE:'", {"invalid rrule `RRULE:`: `FREQ` is required"}},
      {"rrule: 'rrule:FREQ=DAILY'", {"invalid rrule `rrule:FREQ=DAILY`: unknown rule part `RRULE:FREQ`"}},
  };
  // Failures inside the loop are not fatal, so one run reports every case that differs.
  for (const Case& c : cases) {
    // Every case fails at the same source line, so the snippet is attached to tell them apart. The
    // trace lasts until the end of the iteration and thus also covers a parse failure inside
    // timing.
    SCOPED_TRACE(c.yaml);
    // Compares number, order and full text of the problems, so rewording a message in the
    // validator means changing the matching entries above.
    EXPECT_EQ(validate_block(timing(c.yaml)), c.want);
  }
}

// Covers the two-letter days on their own; the table above meets them only inside BYDAY and WKST,
// where a refused day appears as part of a longer message.
TEST(Schedule, Weekday) {
  // All seven days, spread over upper, lower and mixed case, to show that case is ignored. The day
  // is streamed because the loop shares one line.
  for (const char* day : {"MO", "tu", "We", "th", "FR", "sa", "SU"}) EXPECT_TRUE(weekday(day)) << day;
  // Near misses: empty, too short, too long, two letters that are no day, and a leading space,
  // which is not trimmed. MON is refused here although cron lines accept mon, so the two sets of
  // names must stay separate.
  for (const char* day : {"", "M", "MON", "XX", " MO"}) EXPECT_FALSE(weekday(day)) << day;
}

}  // namespace
}  // namespace qel_core::schedule
