/*
 * Turns a template argument into a day or an instant. Values that already are dates or datetimes
 * are converted directly; strings are trimmed and tried against a fixed order of patterns, where
 * the first pattern that fits decides. A small reader fills raw fields from the text without
 * judging them, and later steps check that the date and time exist and apply an offset or the
 * calendar's zone. Text that fits nothing or names no real moment ends in an error that shows the
 * argument.
 */
#include "qel-core/dates/conversions.h"

#include <optional>
#include <string_view>

namespace qel_core::dates {

namespace {

using std::chrono::seconds;

// Reads text against a pattern of the few specifiers the conversions use:
// %Y (1-4 digits), %m %d %H %M %S (1-2 digits), %.f (an optional point and
// digits), %:z (+HH:MM or +HHMM), and a space for a run of white space.
// The whole text must be consumed.
struct Fields {
  // Fields the pattern doesn't mention stay 0. That means midnight for the time, while a day or
  // month of 0 is refused later by `make_day`.
  std::int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::int32_t nanos = 0;
  std::optional<std::int64_t> offset_seconds;
};

// Good for one attempt: the position moves forward and isn't reset, even after a failure. The free
// `read` below therefore builds a new reader per pattern.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  std::optional<Fields> read(std::string_view pattern) {
    Fields f;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
      const char c = pattern[i];
      if (c == ' ') {
        if (!white()) return std::nullopt;
        continue;
      }
      if (c != '%') {
        if (pos_ >= s_.size() || s_[pos_] != c) return std::nullopt;
        ++pos_;
        continue;
      }
      // A `%` at the very end of the pattern gives an empty directive, which matches no branch and
      // fails the read.
      std::string_view directive = pattern.substr(i + 1, 1);
      if (directive == "." || directive == ":") directive = pattern.substr(i + 1, 2);
      // Leaves `i` on the directive's last character; the loop's own increment then moves past it.
      i += directive.size();
      bool ok = true;
      if (directive == "Y") ok = number(1, 4, &f.year);
      else if (directive == "m") ok = number(1, 2, &f.month);
      else if (directive == "d") ok = number(1, 2, &f.day);
      else if (directive == "H") ok = number(1, 2, &f.hour);
      else if (directive == "M") ok = number(1, 2, &f.minute);
      else if (directive == "S") ok = number(1, 2, &f.second);
      else if (directive == ".f") ok = fraction(&f.nanos);
      else if (directive == ":z") ok = offset(&f.offset_seconds);
      else ok = false;
      if (!ok) return std::nullopt;
    }
    // Text left over after the pattern is a failure, so a shorter pattern can't accept the front
    // of a longer text.
    if (pos_ != s_.size()) return std::nullopt;
    return f;
  }

 private:
  bool white() {
    const std::size_t start = pos_;
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
    return pos_ > start;
  }

  // Takes as many digits as allowed, which lets `%Y%m%d` split 20240115 into 2024, 01 and 15
  // without separators. The callers' limit of four digits rules out overflow.
  bool number(std::size_t min_digits, std::size_t max_digits, std::int64_t* out) {
    std::size_t n = 0;
    std::int64_t value = 0;
    while (n < max_digits && pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      value = value * 10 + (s_[pos_++] - '0');
      ++n;
    }
    *out = value;
    return n >= min_digits;
  }

  // A missing point succeeds and leaves the nanoseconds alone, but a point without digits fails.
  bool fraction(std::int32_t* nanos) {
    if (pos_ >= s_.size() || s_[pos_] != '.') return true;
    ++pos_;
    std::size_t n = 0;
    std::int32_t value = 0;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      // Digits past nanoseconds are read and dropped.
      if (n < 9) value = value * 10 + (s_[pos_] - '0');
      ++pos_;
      ++n;
    }
    // Scales short fractions up to nanoseconds: `.123` is read as 123 and multiplied by ten six
    // times, giving 123'000'000.
    for (std::size_t k = n; k < 9; ++k) value *= 10;
    *nanos = value;
    return n > 0;
  }

  // Needs a sign and two digits for both parts; the colon is optional. `-05:30` gives -(5 * 3600 +
  // 30 * 60) = -19800. A `Z` isn't understood here.
  bool offset(std::optional<std::int64_t>* out) {
    if (pos_ >= s_.size() || (s_[pos_] != '+' && s_[pos_] != '-')) return false;
    const int sign = s_[pos_++] == '-' ? -1 : 1;
    std::int64_t hours = 0, minutes = 0;
    if (!number(2, 2, &hours)) return false;
    if (pos_ < s_.size() && s_[pos_] == ':') ++pos_;
    if (!number(2, 2, &minutes) || hours > 23 || minutes > 59) return false;
    *out = sign * (hours * 3600 + minutes * 60);
    return true;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

std::optional<Fields> read(std::string_view text, std::string_view pattern) {
  return Reader(text).read(pattern);
}

std::string_view trim(std::string_view s) {
  // ASCII white space plus the Unicode spaces templates may carry in UTF-8.
  constexpr std::string_view kAscii = " \t\n\r\f\v";
  constexpr std::string_view kWide[] = {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002",
                                        "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
                                        "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f",
                                        "\u3000"};
  // Repeats until a pass removes nothing, because ASCII and wide spaces can alternate. Wide spaces
  // are removed as whole UTF-8 sequences, and the result is a view into the caller's text.
  for (bool changed = true; changed;) {
    changed = false;
    while (!s.empty() && kAscii.find(s.front()) != std::string_view::npos) s.remove_prefix(1), changed = true;
    while (!s.empty() && kAscii.find(s.back()) != std::string_view::npos) s.remove_suffix(1), changed = true;
    for (std::string_view w : kWide) {
      if (s.starts_with(w)) s.remove_prefix(w.size()), changed = true;
      if (s.ends_with(w)) s.remove_suffix(w.size()), changed = true;
    }
  }
  return s;
}

std::optional<Day> day_of(const Fields& f) { return make_day(f.year, f.month, f.day); }

std::optional<LocalTime> local_of(const Fields& f) {
  const auto d = day_of(f);
  // A second of 60 is refused, so leap seconds can't be entered.
  if (!d || f.hour > 23 || f.minute > 59 || f.second > 59) return std::nullopt;
  return LocalTime{date::local_seconds(d->time_since_epoch()) + seconds(f.hour * 3600 + f.minute * 60 + f.second),
                   f.nanos};
}

// A text that fits a pattern but names no real day, such as 2024-02-30, gives nothing at once;
// later patterns aren't tried.
std::optional<Day> text_to_day(std::string_view text) {
  const std::string_view s = trim(text);
  for (std::string_view pattern : {"%Y-%m-%d", "%Y%m%d"}) {
    if (auto f = read(s, pattern)) return day_of(*f);
  }
  // For longer text just the first ten bytes are read, so a date with a time yields the date as
  // written, with no zone shift.
  if (s.size() > 10) {
    if (auto f = read(s.substr(0, 10), "%Y-%m-%d")) return day_of(*f);
  }
  return std::nullopt;
}

// RFC 3339: date, T (or t or a space), time with optional fraction, Z or an offset.
std::optional<Fields> read_rfc3339(std::string_view s) {
  // The shortest form, such as `2024-01-15T10:00:00Z`, has 20 characters. This check also makes
  // the fixed positions read below valid.
  if (s.size() < 20) return std::nullopt;
  const char sep = s[10];
  if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
  std::string text(s);
  text[10] = 'T';
  const char last = text.back();
  if (last == 'Z' || last == 'z') {
    // Rewrites a final `Z` as `+00:00`, so one pattern covers both spellings.
    text.back() = '+';
    text += "00:00";
  }
  auto f = read(text, "%Y-%m-%dT%H:%M:%S%.f%:z");
  // RFC 3339 fixes the widths: four-digit year, two-digit fields.
  if (!f || text[4] != '-' || text[7] != '-' || text[13] != ':' || text[16] != ':') return std::nullopt;
  return f;
}

// Forms with an offset are tried first, then wall-clock times in the calendar's zone, then a bare
// day.
std::optional<ZonedInstant> text_to_instant(std::string_view text, const Calendar& cal) {
  const std::string_view s = trim(text);
  std::optional<Fields> with_offset = read_rfc3339(s);
  for (std::string_view pattern : {"%Y-%m-%d %H:%M:%S%.f%:z", "%Y-%m-%d %H:%M:%S%:z", "%Y-%m-%d %H:%M%:z"}) {
    if (!with_offset) with_offset = read(s, pattern);
  }
  if (with_offset) {
    const auto local = local_of(*with_offset);
    if (!local) return std::nullopt;
    // An offset is subtracted to reach UTC: 12:00 at +02:00 is 10:00 UTC. It fixes the instant
    // only; the result is shown in the calendar's zone.
    const date::sys_seconds at{local->seconds.time_since_epoch() - seconds(*with_offset->offset_seconds)};
    ZonedInstant t{{at, local->nanos}, cal.tz};
    // A valid written date can still leave the range in the calendar's zone: 9999-12-31 23:00 at
    // -05:00 is already in year 10000 in UTC.
    if (!in_range(t)) return std::nullopt;
    return t;
  }
  for (std::string_view pattern : {"%Y-%m-%d %H:%M:%S%.f", "%Y-%m-%dT%H:%M:%S%.f", "%Y-%m-%d %H:%M", "%Y-%m-%dT%H:%M"}) {
    if (auto f = read(s, pattern)) {
      // A wall-clock time the clocks skip names no instant.
      const auto local = local_of(*f);
      return local ? from_local(*local, cal.tz) : std::nullopt;
    }
  }
  if (auto f = read(s, "%Y-%m-%d")) {
    const auto d = day_of(*f);
    // Uses the start of the day rather than a fixed 00:00, so a day whose midnight is skipped
    // still has an instant.
    return d ? cal.start_of(*d) : std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

// A datetime gives the date on its own zone's wall clock: 23:30 UTC on 15 January, held in
// Europe/Berlin, becomes 16 January.
result::Result<Day> to_date(const Arg& arg) {
  if (const auto* d = std::get_if<Date>(&arg.value)) return d->d;
  if (const auto* t = std::get_if<DateTime>(&arg.value)) {
    return Day(date::floor<std::chrono::days>(t->t.local().seconds).time_since_epoch());
  }
  if (const auto* s = std::get_if<std::string>(&arg.value)) {
    if (auto d = text_to_day(*s)) return *d;
  }
  return result::fail("`{}` isn't a date; use `YYYY-MM-DD`", arg.shown);
}

result::Result<ZonedInstant> to_datetime(const Arg& arg, const Calendar& cal) {
  // A datetime is passed through with its own zone, even if the calendar's differs.
  if (const auto* t = std::get_if<DateTime>(&arg.value)) return t->t;
  if (const auto* d = std::get_if<Date>(&arg.value)) {
    if (auto start = cal.start_of(d->d)) return *start;
    return result::fail("date out of range");
  }
  if (const auto* s = std::get_if<std::string>(&arg.value)) {
    if (auto t = text_to_instant(*s, cal)) return *t;
  }
  return result::fail("`{}` isn't a date and time; use `YYYY-MM-DD HH:MM:SS`, optionally with an offset", arg.shown);
}

}  // namespace qel_core::dates
