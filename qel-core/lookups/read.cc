/*
 * Turns one `Lookup` into a typed `Table`. `read` picks a reader by extension, and each reader
 * delivers the same `RawRows` of optional texts; JSON, JSON Lines and YAML rows get there through
 * `read_objects`. `read` then checks the column names and the declared columns before it converts
 * values cell by cell with `convert`. Errors travel as results: the inner functions give the bare
 * reason, and `read` puts the row label and column in front.
 */
#include "qel-core/lookups/read.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <unordered_set>

#include <fmt/format.h>

#include "qel-core/lookups/csv.h"
#include "qel-core/lookups/sheet.h"
#include "qel-core/lookups/text.h"

namespace qel_core::lookups {

namespace {

using Json = nlohmann::ordered_json;

// The JSON reader's message without its internal exception prefix.
std::string json_message(const std::exception& e) {
  std::string_view m = e.what();
  // The library's messages start with a tag such as `[json.exception.parse_error.101] `, which
  // means nothing to someone fixing a data file.
  if (m.starts_with("[json.exception.")) {
    auto close = m.find("] ");
    if (close != std::string_view::npos) m.remove_prefix(close + 2);
  }
  return std::string(m);
}

result::Result<RawRows> read_json(const std::filesystem::path& path) {
  auto text = read_utf8(path);
  if (!text) return tl::unexpected(text.error());
  Json doc;
  try {
    doc = Json::parse(*text);
  } catch (const Json::exception& e) {
    return result::fail("invalid JSON: {}", json_message(e));
  }
  if (!doc.is_array()) return result::fail("a .json lookup must be an array of objects");
  std::vector<const Json*> entries;
  // `entries` points into `doc` to avoid copying. `read_objects` copies the texts out before `doc`
  // goes away.
  for (const auto& e : doc) entries.push_back(&e);
  return read_objects(entries);
}

result::Result<RawRows> read_json_lines(const std::filesystem::path& path) {
  auto text = read_utf8(path);
  if (!text) return tl::unexpected(text.error());
  std::vector<Json> values;
  std::string_view rest = *text;
  // `line` counts blank lines too, so syntax errors name the real line. Errors from `read_objects`
  // count entries instead, and the two numbers drift apart after a blank line.
  for (std::uint64_t line = 1; !rest.empty(); ++line) {
    auto nl = rest.find('\n');
    std::string_view one = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (one.ends_with('\r') && nl != std::string_view::npos) one.remove_suffix(1);
    if (trim(one).empty()) continue;
    try {
      values.push_back(Json::parse(one));
    } catch (const Json::exception& e) {
      return result::fail("line {}: invalid JSON: {}", line, json_message(e));
    }
  }
  std::vector<const Json*> entries;
  // Pointers are taken only once `values` is complete, because growing the vector could move its
  // elements.
  for (const auto& v : values) entries.push_back(&v);
  return read_objects(entries);
}

result::Result<RawRows> read_yaml_rows(const Lookup& lookup) {
  // `discover` stores whatever `rows:` holds, so a value that isn't a list is first refused here.
  if (!lookup.rows || !lookup.rows->is_array())
    return result::fail("a .yml lookup's rows must be a list of maps");
  std::vector<const Json*> entries;
  for (const auto& e : *lookup.rows) entries.push_back(&e);
  return read_objects(entries);
}

// The text of a plain JSON value; none for null and the empty string.
std::optional<std::string> plain_text(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return std::nullopt;
    case Json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(v.get<std::uint64_t>());
    case Json::value_t::number_float: {
      double d = v.get<double>();
      // `dump` would write `null` for these. As words they reach `to_number`, which refuses them
      // by name when the column is a number.
      if (std::isnan(d)) return "NaN";
      if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
      // Keeps the fraction, so 2.0 becomes `2.0` and an integer column refuses it.
      return v.dump();
    }
    case Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      if (s.empty()) return std::nullopt;
      return s;
    }
    // Lists and maps are turned down by `read_objects` before it calls this.
    default: return std::nullopt;
  }
}

// Folds only A to Z, so the outcome doesn't depend on the locale.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

result::Result<Cell> to_integer(std::string_view t) {
  std::string_view digits = t;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // Refuses `1.0`, `1e3`, a lone sign and empty text. It also guarantees that `t.front()` below
  // has a character to read.
  if (all_digits(digits)) {
    // Parse with the sign so that the most negative value fits.
    std::string_view signed_text = t.front() == '+' ? digits : t;
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), v);
    // A value beyond 64 bits, such as 9223372036854775808, sets `ec` and falls through to the same
    // message as text that is no integer.
    if (ec == std::errc() && end == signed_text.data() + signed_text.size()) return Cell(v);
  }
  return result::fail("`{}` isn't an integer", t);
}

// Decimal text: sign, digits with an optional fraction (at least one digit
// in all), optional exponent.
bool decimal_syntax(std::string_view s) {
  // Checked by hand because `from_chars` alone would stop quietly at the first character it can't
  // use. `-.5` and `1.` pass; `1e` fails because no digit follows the exponent mark, and `0x10`
  // because of the `x`.
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!all_digits(s.substr(i))) return false;
    return true;
  }
  return i == s.size();
}

result::Result<Cell> to_number(std::string_view t) {
  std::string_view word = t;
  if (!word.empty() && (word.front() == '+' || word.front() == '-')) word.remove_prefix(1);
  // Tested before the syntax, so that these words are reported as not finite instead of as no
  // number at all.
  if (ascii_iequals(word, "inf") || ascii_iequals(word, "infinity") || ascii_iequals(word, "nan"))
    return result::fail("`{}` isn't a finite number", t);
  if (!decimal_syntax(t)) return result::fail("`{}` isn't a number", t);
  double v = 0;
  std::string_view unsigned_text = t.front() == '+' ? t.substr(1) : t;
  // `decimal_syntax` has already accepted the whole text, so `end` needs no check. The plus sign
  // is removed above because `from_chars` doesn't take one.
  auto [end, ec] = std::from_chars(unsigned_text.data(), unsigned_text.data() + unsigned_text.size(), v);
  // This error covers both too large and too small values and leaves `v` untouched, so `strtod`
  // settles which it is: `1e999` becomes infinity and fails the check below.
  if (ec == std::errc::result_out_of_range) {
    // Overflow is no finite number; underflow reads as zero.
    std::string text(t);
    v = std::strtod(text.c_str(), nullptr);
  }
  if (!std::isfinite(v)) return result::fail("`{}` isn't a finite number", t);
  return Cell(v);
}

// Of the numbers only `1` and `0` count; `2` is refused, and so is the short form `t`.
result::Result<Cell> to_boolean(std::string_view t) {
  for (std::string_view w : {"true", "yes", "y", "1"})
    if (ascii_iequals(t, w)) return Cell(true);
  for (std::string_view w : {"false", "no", "n", "0"})
    if (ascii_iequals(t, w)) return Cell(false);
  return result::fail("`{}` isn't a boolean (true/false)", t);
}

// "%Y-%m-%d" read as strftime-style parsing does: a year of digits, a month
// and a day of one or two digits, and a real date.
result::Result<Cell> to_date(std::string_view t) {
  auto bad = [&] { return result::fail("`{}` isn't a date (YYYY-MM-DD)", t); };
  auto first = t.find('-');
  if (first == std::string_view::npos) return bad();
  auto second = t.find('-', first + 1);
  if (second == std::string_view::npos) return bad();
  std::string_view y = t.substr(0, first), m = t.substr(first + 1, second - first - 1),
                   d = t.substr(second + 1);
  // A leading minus leaves the year empty, which `all_digits` refuses. A time after the date ends
  // up in `d` and fails there. The length limits keep the parsed numbers far inside 64 bits, so
  // `number` can ignore the result of `from_chars`.
  if (!all_digits(y) || y.size() > 9 || !all_digits(m) || m.size() > 2 || !all_digits(d) ||
      d.size() > 2)
    return bad();
  auto number = [](std::string_view s) {
    std::int64_t v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
  };
  // Digits alone don't make a date: 2023-02-29 gets this far and is refused here.
  auto day = dates::make_day(number(y), number(m), number(d));
  if (!day) return bad();
  return Cell(*day);
}

}  // namespace

result::Result<Cell> convert(const std::optional<std::string>& value, ColType type) {
  // An absent value is null in every column type. Text made of blanks is not absent: in an integer
  // column it trims to nothing and fails.
  if (!value) return Cell(Null{});
  // Comes before the trim, so string columns keep their surrounding spaces.
  if (type == ColType::String) return Cell(*value);
  std::string_view t = trim(*value);
  switch (type) {
    case ColType::Integer: return to_integer(t);
    case ColType::Number: return to_number(t);
    case ColType::Boolean: return to_boolean(t);
    case ColType::Date: return to_date(t);
    case ColType::String: break;
  }
  return Cell(*value);
}

result::Result<RawRows> read_objects(const std::vector<const Json*>& entries) {
  RawRows out;
  out.label = "entry";
  // A pass of its own, so a row that isn't an object is reported before any problem with a value,
  // even one in an earlier entry.
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (!entries[i]->is_object())
      return result::fail("entry {}: each row must be an object", i + 1);
  std::unordered_set<std::string> seen;
  // Collects the columns over all entries before any row is built, since a key may first turn up
  // in the last one. `seen` prevents repeats while `out.columns` keeps the order.
  for (const Json* e : entries)
    for (const auto& [key, value] : e->items())
      if (seen.insert(key).second) out.columns.push_back(key);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    RawRow row;
    row.number = i + 1;
    for (const auto& column : out.columns) {
      auto it = entries[i]->find(column);
      if (it == entries[i]->end()) {
        // A missing key still takes its place as an absent value, so positions in `values` match
        // those in `columns`.
        row.values.emplace_back();
        continue;
      }
      if (it->is_structured())
        return result::fail("entry {}, column `{}`: values must be plain, not lists or maps", i + 1,
                            column);
      row.values.push_back(plain_text(*it));
    }
    out.rows.push_back(std::move(row));
  }
  return out;
}

result::Result<Table> read(const std::filesystem::path& root, const Lookup& lookup) {
  std::filesystem::path path = root / lookup.file;
  // `discover` sets `file` to the data file when there is one. Any extension not named below leads
  // to `lookup.rows`, which are already in memory, so that branch opens no file.
  std::string ext = lower_extension(lookup.file);
  result::Result<RawRows> raw;
  if (ext == "csv")
    raw = read_csv(path);
  else if (ext == "json")
    raw = read_json(path);
  else if (ext == "jsonl")
    raw = read_json_lines(path);
  else if (ext == "xlsx" || ext == "xls")
    raw = read_sheet(path, lookup.sheet);
  else
    raw = read_yaml_rows(lookup);
  if (!raw) return tl::unexpected(raw.error());

  Table table;
  for (const auto& name : raw->columns)
    if (!is_ident(name))
      return result::fail("column `{}`: names must be letters, digits and `_`, not starting with a "
                          "digit, so SQL can use them unquoted",
                          name);
  // Compares names exactly, so a declared `Amount` doesn't match a data column `amount`. Without
  // this check a misspelt column would quietly stay a string.
  for (const auto& [name, type] : lookup.columns)
    if (std::find(raw->columns.begin(), raw->columns.end(), name) == raw->columns.end())
      return result::fail("the config types column `{}`, which isn't in the data ({})", name,
                          fmt::join(raw->columns, ", "));
  // `types` follows the order of the data columns, not the sorted map of declared ones, so
  // `types[c]` belongs to `values[c]`.
  for (const auto& name : raw->columns) {
    auto declared = lookup.columns.find(name);
    table.types.push_back(declared == lookup.columns.end() ? ColType::String : declared->second);
  }
  table.rows.reserve(raw->rows.size());
  for (auto& row : raw->rows) {
    std::vector<Cell> cells;
    cells.reserve(row.values.size());
    for (std::size_t c = 0; c < row.values.size(); ++c) {
      // Skips `convert`, which would copy the text, and moves it instead; the result is the same.
      if (table.types[c] == ColType::String) {  // texts move over unchanged
        if (row.values[c])
          cells.emplace_back(std::move(*row.values[c]));
        else
          cells.emplace_back(Null{});
        continue;
      }
      auto cell = convert(row.values[c], table.types[c]);
      if (!cell)
        return result::fail("{} {}, column `{}`: {}", raw->label, row.number, raw->columns[c],
                            cell.error().message);
      cells.push_back(std::move(*cell));
    }
    table.rows.push_back(std::move(cells));
    row.values = {};  // freed as we go, so the table reuses the raw rows' memory
  }
  // Moved last, because the loop above still needs the names for its messages.
  table.columns = std::move(raw->columns);
  return table;
}

}  // namespace qel_core::lookups
