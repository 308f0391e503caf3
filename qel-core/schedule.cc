/*
 * Checks the timing of a schedule and describes what is wrong with it; it computes no run times.
 * `validate_block` looks up the keys of a YAML map, hands `cron`, `every` and `rrule` to their own
 * checks and gathers the problems in a list. The cron and rrule checks split their text into
 * fields or parts, test them against fixed tables, and stop at the first problem. Inner helpers
 * return a fragment of a message, or nothing when the input passes, and the callers put the quoted
 * text in front.
 */
#include "qel-core/schedule.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <set>

#include <date/date.h>
#include <fmt/format.h>

#include "utf8/utf8.h"

namespace qel_core::schedule {
namespace {

// A fixed ASCII set, so the result depends neither on the locale nor on the sign of `char`.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Changes ASCII letters alone; bytes of other characters pass through, so they match nothing but
// themselves.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool iequals(std::string_view a, std::string_view b) { return upper(a) == upper(b); }

// Decimal digits with one optional leading "+", the whole text, fitting T.
template <class T>
std::optional<T> unsigned_number(std::string_view s) {
  // Takes off one sign: "+5" is 5, while the second plus of "++5" fails the digit test below.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The text is known to be digits here, so this catches a number too large for T, such as
  // 4294967296 in 32 bits.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Decimal digits with one optional leading "+" or "-", fitting 64 bits.
std::optional<std::int64_t> signed_number(std::string_view s) {
  const bool negative = !s.empty() && s.front() == '-';
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
  // `unsigned_number` accepts a plus of its own, so "-+5" would pass without this test.
  if (!s.empty() && s.front() == '+') return std::nullopt;  // one sign only
  auto magnitude = unsigned_number<std::uint64_t>(s);
  if (!magnitude) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The negative range reaches one further: 9223372036854775808 is allowed with a minus and
  // refused without.
  if (*magnitude > kMax + (negative ? 1 : 0)) return std::nullopt;
  // Negating while still unsigned avoids signed overflow: for the lowest value, 0 - 2^63 wraps to
  // 2^63, which converts to -2^63.
  return negative ? static_cast<std::int64_t>(0 - *magnitude) : static_cast<std::int64_t>(*magnitude);
}

// The whole text read against a fixed-width pattern: Y is four digits, m, d,
// H, M and S two; anything else stands for itself. The date must exist and
// the time be on the 24-hour clock.
bool matches(std::string_view text, std::string_view pattern) {
  // Parts missing from the pattern keep these valid defaults, so "H:M" still passes the date test
  // at the end.
  int year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  std::size_t at = 0;
  for (char p : pattern) {
    // Case matters here: `m` is the month and `M` the minute. Width 0 marks a literal character
    // such as "-" or "T".
    const std::size_t width = p == 'Y' ? 4 : std::string_view("mdHMS").find(p) != std::string_view::npos ? 2 : 0;
    if (width == 0) {
      if (at >= text.size() || text[at] != p) return false;
      ++at;
      continue;
    }
    // Tested before the digits are read, so a short text can't lead past its end.
    if (at + width > text.size()) return false;
    int n = 0;
    for (std::size_t i = at; i < at + width; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      n = n * 10 + (text[i] - '0');
    }
    at += width;
    (p == 'Y' ? year : p == 'm' ? month : p == 'd' ? day : p == 'H' ? hour : p == 'M' ? minute : second) = n;
  }
  const date::year_month_day ymd{date::year(year), date::month(static_cast<unsigned>(month)),
                                 date::day(static_cast<unsigned>(day))};
  // Text left over after the pattern is refused. `ok()` knows month lengths and leap years:
  // 2024-02-29 passes and 2023-02-29 doesn't. Second 60 is refused here, though BYSECOND allows
  // it.
  return at == text.size() && ymd.ok() && hour <= 23 && minute <= 59 && second <= 59;
}

// ---- cron ----------------------------------------------------------------

const std::array<CronField, 5>& cron_fields() {
  // The order is that of the fields in a cron text, since `validate_cron` pairs them by index.
  // Day-of-week takes both 0 and 7 for Sunday, while the name "sun" gives 0.
  static const std::array<CronField, 5> fields = {
      CronField{"minute", 0, 59, {}, 0},
      CronField{"hour", 0, 23, {}, 0},
      CronField{"day-of-month", 1, 31, {}, 0},
      CronField{"month", 1, 12,
                {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"}, 1},
      CronField{"day-of-week", 0, 7, {"sun", "mon", "tue", "wed", "thu", "fri", "sat"}, 0},
  };
  return fields;
}

// Compared letter for letter, so unlike month and day names these must be in lower case.
constexpr std::array<std::string_view, 7> kCronMacros = {"@daily",   "@yearly",  "@weekly",  "@hourly",
                                                         "@monthly", "@annually", "@midnight"};

// Keeps empty parts: "1,,2" gives three and an empty text gives one, which lets callers refuse a
// stray comma. The parts are views into `s` and must not outlive its text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (std::size_t at; (at = s.find(sep)) != std::string_view::npos;) {
    parts.push_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
  parts.push_back(s);
  return parts;
}

// The problem of one comma-separated item of a cron field, or none.
std::optional<std::string> cron_item(const CronField& field, std::string_view item) {
  std::string_view range = item;
  if (std::size_t slash = item.find('/'); slash != std::string_view::npos) {
    const std::string_view step = item.substr(slash + 1);
    auto n = unsigned_number<std::uint32_t>(step);
    if (!n || *n == 0) return fmt::format("has an invalid step `{}`", step);
    range = item.substr(0, slash);
  }
  if (range == "*") return std::nullopt;
  auto value_of = [&](std::string_view text) { return cron_field(field, text); };
  if (std::size_t dash = range.find('-'); dash != std::string_view::npos) {
    auto first = value_of(range.substr(0, dash));
    if (auto* problem = std::get_if<std::string>(&first)) return *problem;
    auto second = value_of(range.substr(dash + 1));
    if (auto* problem = std::get_if<std::string>(&second)) return *problem;
    // Names are compared by their numbers: "mon-fri" is 1 to 5 and passes, "fri-sun" is 5 to 0 and
    // fails, while "fri-7" passes.
    if (std::get<std::uint32_t>(first) > std::get<std::uint32_t>(second))
      return fmt::format("has a backwards range `{}`", range);
    return std::nullopt;
  }
  auto value = value_of(range);
  if (auto* problem = std::get_if<std::string>(&value)) return *problem;
  return std::nullopt;
}

// ---- every -----------------------------------------------------------------

std::optional<std::string> every_problem(const yaml::Value& every) {
  const yaml::Mapping* units = every.untag().as_map();
  if (!units) return "`every` must be a map with one unit, e.g. `{days: 5}`";
  // With the size fixed at one, `front()` below is valid and there is no second unit to overlook.
  if (units->size() != 1) return "`every` must have exactly one unit: `days`, `weeks` or `months`";
  const yaml::Entry& entry = units->front();
  const std::string* unit = std::get_if<std::string>(&entry.key.data);
  if (!unit || (*unit != "days" && *unit != "weeks" && *unit != "months"))
    return fmt::format("unknown `every` unit `{}`: use `days`, `weeks` or `months`", unit ? *unit : "");
  const yaml::Value& count = entry.value.untag();
  // The parsed number may be held signed or unsigned, so both kinds are tried. A quoted "5" or a
  // fraction is neither and fails.
  const bool positive = (std::holds_alternative<std::int64_t>(count.data) && std::get<std::int64_t>(count.data) > 0) ||
                        (std::holds_alternative<std::uint64_t>(count.data) && std::get<std::uint64_t>(count.data) > 0);
  if (!positive) return fmt::format("`every.{}` must be a positive whole number", *unit);
  return std::nullopt;
}

// ---- rrule -----------------------------------------------------------------

struct IntList {
  std::string_view key;
  std::int64_t lower;
  std::int64_t upper;
  bool signed_magnitude;  // -upper..-lower and lower..upper, never 0
};

// For the signed rows `rule_part` tests zero and `upper` alone, which agrees with their `lower` of
// 1.
constexpr std::array<IntList, 8> kIntLists = {{
    {"BYSECOND", 0, 60, false},
    {"BYMINUTE", 0, 59, false},
    {"BYHOUR", 0, 23, false},
    {"BYMONTH", 1, 12, false},
    {"BYMONTHDAY", 1, 31, true},
    {"BYYEARDAY", 1, 366, true},
    {"BYWEEKNO", 1, 53, true},
    {"BYSETPOS", 1, 366, true},
}};

constexpr std::array<std::string_view, 7> kFrequencies = {"SECONDLY", "MINUTELY", "HOURLY", "DAILY",
                                                         "WEEKLY",   "MONTHLY",  "YEARLY"};

bool byday_item(std::string_view item) {
  // The size test must come first: for a shorter item `size() - 2` would wrap round and `substr`
  // would throw.
  if (item.size() < 2 || !weekday(item.substr(item.size() - 2))) return false;
  std::string_view ordinal = item.substr(0, item.size() - 2);
  if (ordinal.empty()) return true;
  while (!ordinal.empty() && ordinal.front() == '+') ordinal.remove_prefix(1);
  auto n = signed_number(ordinal);
  // In "-1FR" the day is FR and the ordinal -1. Zero has no meaning as a position, and 53 is the
  // most weeks a year can touch by this count.
  return n && *n != 0 && *n >= -53 && *n <= 53;
}

bool until_value(std::string_view value) {
  // A plain date such as 20241231 must match before "Z" is taken off, so 20241231Z is refused
  // while 20241231T235959Z passes.
  if (matches(value, "Ymd")) return true;
  while (!value.empty() && value.back() == 'Z') value.remove_suffix(1);
  return matches(value, "YmdTHMS");
}

// The problem of one KEY=VALUE part (key already upper-cased), or none.
std::optional<std::string> rule_part(const std::string& key, std::string_view value) {
  if (key == "FREQ") {
    // The value may be in either case, so "weekly" is accepted like "WEEKLY".
    if (std::none_of(kFrequencies.begin(), kFrequencies.end(), [&](std::string_view f) { return iequals(f, value); }))
      return fmt::format("unknown FREQ `{}`", value);
    return std::nullopt;
  }
  if (key == "INTERVAL" || key == "COUNT") {
    auto n = unsigned_number<std::uint64_t>(value);
    if (!n || *n == 0) return fmt::format("`{}` must be a positive whole number", key);
    return std::nullopt;
  }
  if (key == "UNTIL") {
    if (!until_value(value)) return fmt::format("`UNTIL` `{}` is not a DATE or DATE-TIME", value);
    return std::nullopt;
  }
  if (key == "WKST") {
    if (!weekday(value)) return fmt::format("`WKST` has an invalid day `{}`", value);
    return std::nullopt;
  }
  if (key == "BYDAY") {
    // A trailing comma, as in "MO,", yields an empty item, which `byday_item` refuses.
    for (std::string_view item : split(value, ','))
      if (!byday_item(item)) return fmt::format("`BYDAY` has an invalid day `{}`", item);
    return std::nullopt;
  }
  for (const IntList& list : kIntLists) {
    if (key != list.key) continue;
    for (std::string_view item : split(value, ',')) {
      auto n = signed_number(item);
      if (!n) return fmt::format("`{}` has an invalid value `{}`", key, item);
      // BYMONTHDAY accepts -31 to -1 and 1 to 31, whereas BYHOUR accepts 0 to 23 and no negative
      // number.
      const bool in_range = list.signed_magnitude
                                ? *n != 0 && *n >= -list.upper && *n <= list.upper
                                : *n >= list.lower && *n <= list.upper;
      if (!in_range) return fmt::format("`{}` value `{}` is out of range", key, item);
    }
    return std::nullopt;
  }
  // Reached when no branch and no row of the table knows the key.
  return fmt::format("unknown rule part `{}`", key);
}

std::optional<std::string> rrule_problem(std::string_view text) {
  std::string_view rule = utf8::trim_ascii_space(text);
  // The prefix is optional but must be in upper case; otherwise it stays part of the first key.
  if (rule.starts_with("RRULE:")) rule.remove_prefix(6);
  std::set<std::string> seen;
  for (std::string_view part : split(rule, ';')) {
    // Lets a closing ";" pass. A rule with no parts at all ends at the FREQ test below.
    if (part.empty()) continue;
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) return fmt::format("`{}` is not KEY=VALUE", part);
    std::string key = upper(part.substr(0, eq));
    // Keys are upper-cased before this, so "freq" and "FREQ" count as the same part.
    if (!seen.insert(key).second) return fmt::format("`{}` appears more than once", key);
    if (auto problem = rule_part(key, part.substr(eq + 1))) return problem;
  }
  // These tests need the full set of keys, so they follow the loop, and a bad part is reported
  // before a missing or conflicting one.
  if (!seen.contains("FREQ")) return "`FREQ` is required";
  if (seen.contains("UNTIL") && seen.contains("COUNT")) return "`UNTIL` and `COUNT` can't both be set";
  return std::nullopt;
}

}  // namespace

// Ignores case. It serves WKST directly and BYDAY after the ordinal has been cut off.
bool weekday(std::string_view text) {
  static constexpr std::array<std::string_view, 7> kDays = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};
  const std::string code = upper(text);
  return std::find(kDays.begin(), kDays.end(), code) != kDays.end();
}

std::variant<std::uint32_t, std::string> cron_field(const CronField& field, std::string_view value) {
  // Names are tried before numbers, and their place gives the value: "mar" is at index 2 and
  // months start at 1, so it becomes 3; "tue" is also at index 2 but days start at 0, so it stays
  // 2.
  for (std::size_t i = 0; i < field.names.size(); ++i)
    if (iequals(field.names[i], value)) return field.first_name_value + static_cast<std::uint32_t>(i);
  auto n = unsigned_number<std::uint32_t>(value);
  if (!n) return fmt::format("has an invalid value `{}`", value);
  // The text continues a sentence that `validate_cron` begins with the field's name.
  if (*n < field.lower || *n > field.upper)
    return fmt::format("has `{}` outside {}-{}", *n, field.lower, field.upper);
  return *n;
}

std::optional<std::string> validate_cron(std::string_view text) {
  const std::string_view t = utf8::trim_ascii_space(text);
  // A leading "@" decides for the macros, so a misspelt one is reported as such and not as a wrong
  // field count.
  if (!t.empty() && t.front() == '@') {
    if (std::find(kCronMacros.begin(), kCronMacros.end(), t) == kCronMacros.end())
      return fmt::format("invalid cron `{}`: unknown macro", t);
    return std::nullopt;
  }
  std::vector<std::string_view> fields;
  for (std::size_t at = 0; at < t.size();) {
    while (at < t.size() && is_space(t[at])) ++at;
    std::size_t end = at;
    while (end < t.size() && !is_space(t[end])) ++end;
    // Runs of white space count as one separator; the test keeps an empty field out when the text
    // ends in white space.
    if (end > at) fields.push_back(t.substr(at, end - at));
    at = end;
  }
  // Must hold before the loop below, which uses the position as an index into the five field
  // descriptions. An empty text is reported here as 0 fields.
  if (fields.size() != 5)
    return fmt::format("invalid cron `{}`: expected 5 fields (minute hour day-of-month month day-of-week), found {}",
                       t, fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const CronField& field = cron_fields()[i];
    // For "0 25 * * *" the second field fails, and the message ends "hour field `25` has `25`
    // outside 0-23".
    for (std::string_view item : split(fields[i], ','))
      if (auto problem = cron_item(field, item))
        return fmt::format("invalid cron `{}`: {} field `{}` {}", t, field.name, fields[i], *problem);
  }
  return std::nullopt;
}

std::optional<std::string> validate_rrule(std::string_view text) {
  if (auto problem = rrule_problem(text)) return fmt::format("invalid rrule `{}`: {}", text, *problem);
  return std::nullopt;
}

// An empty result means that no problem was found. Unlike the checks it calls, this one goes on
// after a problem, so the user sees several at once.
std::vector<std::string> validate_block(const yaml::Mapping& timing) {
  std::vector<std::string> problems;
  auto find = [&](std::string_view key) -> const yaml::Value* {
    // Takes the first entry with the key; entries whose key isn't text are passed over.
    for (const yaml::Entry& e : timing)
      if (const std::string* k = yaml::key_text(e); k && *k == key) return &e.value;
    return nullptr;
  };
  const yaml::Value* cron = find("cron");
  const yaml::Value* every = find("every");
  const yaml::Value* rrule = find("rrule");
  const yaml::Value* starting = find("starting");
  const yaml::Value* at = find("at");

  std::vector<std::string> present;
  if (cron) present.push_back("`cron`");
  if (every) present.push_back("`every`");
  if (rrule) present.push_back("`rrule`");
  if (present.empty()) problems.push_back("a schedule needs exactly one of `cron`, `every` or `rrule`");
  // Having two kinds doesn't stop the checks below, so a bad `cron` beside an `every` is reported
  // as well.
  if (present.size() > 1)
    problems.push_back(fmt::format("a schedule needs exactly one of `cron`, `every` or `rrule`, found {}",
                                   fmt::join(present, " and ")));

  if (cron) {
    if (const std::string* s = cron->untag().as_string()) {
      if (auto problem = validate_cron(*s)) problems.push_back(std::move(*problem));
    } else {
      problems.push_back("`cron` must be a string");
    }
  }
  if (rrule) {
    if (const std::string* s = rrule->untag().as_string()) {
      if (auto problem = validate_rrule(*s)) problems.push_back(std::move(*problem));
    } else {
      problems.push_back("`rrule` must be a string");
    }
  }
  if (every)
    if (auto problem = every_problem(*every)) problems.push_back(std::move(*problem));
  // Judged apart from the value, so a malformed `starting` in a cron schedule gives two problems.
  if (starting && !every) problems.push_back("`starting` only applies to an `every` schedule");
  if (at && !every) problems.push_back("`at` only applies to an `every` schedule");
  if (starting) {
    const std::string* s = starting->untag().as_string();
    // The month and day need two digits and the date must exist: 2024-2-3 and 2024-02-30 are both
    // refused.
    if (!s || !matches(*s, "Y-m-d")) problems.push_back("`starting` must be a date in YYYY-MM-DD form");
  }
  if (at) {
    const std::string* s = at->untag().as_string();
    // "9:05" is refused for its single-digit hour and "24:00" because hours end at 23.
    if (!s || !matches(*s, "H:M"))
      problems.push_back("`at` must be a 24-hour time in HH:MM form");
  }
  return problems;
}

}  // namespace qel_core::schedule
