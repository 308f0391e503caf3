#include "qel-core/preflight.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "jinja/jinja.h"

namespace qel_core::preflight {
namespace {

constexpr std::array<std::string_view, 10> kRunAttributes = {
    "report", "set", "target", "profile", "source_type", "schedule", "date", "now", "timezone", "date_format"};

constexpr std::array<std::string_view, 45> kRunDateAttributes = {
    "year",          "month",        "day",          "quarter",      "week",       "week_year",
    "weekday",       "day_of_year",  "days_in_month", "prev_day",    "next_day",   "week_start",
    "week_end",      "month_start",  "month_end",    "quarter_start", "quarter_end", "year_start",
    "year_end",      "this_week",    "prev_week",    "next_week",    "this_month", "prev_month",
    "next_month",    "this_quarter", "prev_quarter", "next_quarter", "this_year",  "prev_year",
    "next_year",     "start",        "end",          "date",         "unix",       "unix_ms",
    "iso",           "yyyymmdd",     "ddmmyyyy",     "yyyy",         "mm",         "dd",
    "add",           "format",       "as_period"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// One match of a pattern within the subject it ran on.
class Match {
 public:
  Match(std::string_view subject, const PCRE2_SIZE* ovector) : subject_(subject), ovector_(ovector) {}
  /// The text of a group, or nothing when the group took no part.
  std::optional<std::string_view> group(std::size_t i) const {
    if (ovector_[2 * i] == PCRE2_UNSET) return std::nullopt;
    return subject_.substr(ovector_[2 * i], ovector_[2 * i + 1] - ovector_[2 * i]);
  }
  /// Offset of a group that took part, within the subject.
  std::size_t start(std::size_t i) const { return ovector_[2 * i]; }

 private:
  std::string_view subject_;
  const PCRE2_SIZE* ovector_;
};

class Regex {
 public:
  explicit Regex(std::string_view pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    // Invalid UTF-8 in a template must not stop the scan: such bytes simply
    // never match.
    code_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                              PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr));
    if (!code_) {
      // The patterns are fixed: failing to compile one is a fault of this program.
      std::array<PCRE2_UCHAR, 256> message{};
      pcre2_get_error_message(error, message.data(), message.size());
      std::fprintf(stderr, "internal error: pattern %.*s: %s\n", static_cast<int>(pattern.size()), pattern.data(),
                   reinterpret_cast<const char*>(message.data()));
      std::exit(101);
    }
    pcre2_jit_compile(code_.get(), PCRE2_JIT_COMPLETE);  // the interpreter serves if JIT is unavailable
  }

  /// Calls `on_match(Match)` for each match in `subject`, leftmost first, not
  /// overlapping.
  template <class F>
  void for_each_match(std::string_view subject, F&& on_match) const {
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
        pcre2_match_data_create_from_pattern(code_.get(), nullptr), &pcre2_match_data_free);
    const auto* bytes = reinterpret_cast<PCRE2_SPTR>(subject.data());
    PCRE2_SIZE from = 0;
    while (from <= subject.size()) {
      const int rc = pcre2_match(code_.get(), bytes, subject.size(), from, 0, data.get(), nullptr);
      if (rc < 0) return;  // no further match (or a resource limit: keep what was found)
      const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
      on_match(Match(subject, ovector));
      from = ovector[1];
      if (ovector[1] == ovector[0]) {  // an empty match: step over one character
        ++from;
        while (from < subject.size() && (static_cast<unsigned char>(subject[from]) & 0xC0) == 0x80) ++from;
      }
    }
  }

 private:
  std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)> code_{nullptr, &pcre2_code_free};
};

// Function-local statics: each pattern is compiled once even when threads race.
const Regex& ref_re() { static const Regex re(REF); return re; }
const Regex& run_re() { static const Regex re(RUN); return re; }
const Regex& var_re() { static const Regex re(VAR); return re; }
const Regex& call_re() { static const Regex re(CALL); return re; }
const Regex& macro_re() { static const Regex re(MACRO); return re; }
const Regex& segment_re() { static const Regex re(SEGMENT); return re; }

// 1-based line numbers of offsets that never decrease from call to call,
// counted in one pass over the text.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}
  std::size_t line_at(std::size_t offset) {
    line_ += static_cast<std::size_t>(std::count(text_.begin() + counted_, text_.begin() + offset, '\n'));
    counted_ = offset;
    return line_;
  }

 private:
  std::string_view text_;
  std::size_t counted_ = 0;
  std::size_t line_ = 1;
};

// Runs `re` on every segment of `text` by itself; `on_match` gets the match
// and the segment's offset in `text`.
template <class F>
void in_segments(std::string_view text, const Regex& re, F&& on_match) {
  segment_re().for_each_match(text, [&](const Match& segment) {
    const std::size_t offset = segment.start(0);
    re.for_each_match(*segment.group(0), [&](const Match& m) { on_match(m, offset); });
  });
}

}  // namespace

std::vector<MacroDef> macro_defs(std::string_view text) {
  std::vector<MacroDef> out;
  Lines lines(text);
  macro_re().for_each_match(text, [&](const Match& m) {
    out.push_back({std::string(*m.group(1)), std::string(*m.group(2)), lines.line_at(m.start(2)) - 1});
  });
  return out;
}

std::vector<std::string> called_names(std::string_view text) {
  std::vector<std::string> out;
  in_segments(text, call_re(), [&](const Match& m, std::size_t) { out.emplace_back(*m.group(1)); });
  return out;
}

std::vector<Occurrence> refs(std::string_view text) {
  std::vector<Occurrence> out;
  Lines lines(text);
  in_segments(text, ref_re(), [&](const Match& m, std::size_t offset) {
    out.push_back({std::string(*m.group(1)), lines.line_at(offset + m.start(1))});
  });
  return out;
}

std::vector<Call> calls(std::string_view text) {
  std::vector<Call> out;
  Lines lines(text);
  in_segments(text, var_re(), [&](const Match& m, std::size_t offset) {
    out.push_back({std::string(*m.group(3)), *m.group(1) == "var" ? Function::Var : Function::EnvVar,
                   lines.line_at(offset + m.start(1)), *m.group(4) == ","});
  });
  return out;
}

std::vector<Occurrence> unknown_run_refs(std::string_view text) {
  std::vector<Occurrence> out;
  Lines lines(text);
  in_segments(text, run_re(), [&](const Match& m, std::size_t offset) {
    const std::string_view attribute = *m.group(1);
    const std::optional<std::string_view> sub = m.group(2);
    if (!contains(kRunAttributes, attribute)) {
      out.push_back({"run." + std::string(attribute), lines.line_at(offset + m.start(1))});
    } else if (attribute == "date" && sub && !contains(kRunDateAttributes, *sub)) {
      out.push_back({"run.date." + std::string(*sub), lines.line_at(offset + m.start(1))});
    }
  });
  return out;
}

std::optional<SyntaxProblem> check_syntax(std::string_view name, std::string_view text) {
  auto parsed = jinja::check_syntax(text, name);
  if (parsed) return std::nullopt;
  const jinja::Error& error = parsed.error();
  SyntaxProblem problem{std::nullopt, error.message()};
  if (error.line() != 0) problem.line = error.line();
  return problem;
}

}  // namespace qel_core::preflight
