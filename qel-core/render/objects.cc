/*
 * Answers what the template engine asks of the run, the connections and the query results: items,
 * method calls and printed text. `get_item()` gives `nullopt` for a key the object doesn't know,
 * which a template sees as undefined, while a value made from an error fails with that error's
 * message. `LazyTarget` reaches its connection through `resolved()` alone, so the first access
 * does the work and later ones reuse the outcome. `QueryResult::make()` wraps rows in `Row`
 * objects that share one name list, and the result's other methods count on that.
 */
#include "qel-core/render/objects.h"

#include <fmt/format.h>

#include "qel-core/dates/date_values.h"
#include "qel-core/dates/strftime.h"
#include "qel-core/dates/templating.h"

namespace qel_core::render {
namespace {

// A missing value becomes none, not undefined, so `run.set is none` works and a template can test
// for it.
jinja::Value optional_text(const std::optional<std::string>& text) {
  return text ? jinja::Value(*text) : jinja::Value::none();
}

jinja::Expected<jinja::Value> invalid(std::string detail) {
  return jinja::fail(jinja::ErrorKind::InvalidOperation, std::move(detail));
}

// A list index when `key` is an integer below `size`.
std::optional<std::size_t> index_of(const jinja::Value& key, std::size_t size) {
  if (!key.is_integer()) return std::nullopt;
  auto i = key.to_i64();
  // With a size of 2 the keys 0 and 1 pass, while 2 and -1 give `nullopt`: negative numbers aren't
  // counted from the end here. The sign is tested before the cast to unsigned.
  if (!i || *i < 0 || static_cast<std::uint64_t>(*i) >= size) return std::nullopt;
  return static_cast<std::size_t>(*i);
}

}  // namespace

std::optional<jinja::Value> Run::get_item(const jinja::Value& key) const {
  const std::string* name = key.string();
  if (!name) return std::nullopt;
  const RunContext& c = context_;
  if (*name == "report") return jinja::Value(c.report);
  if (*name == "set") return optional_text(c.set);
  if (*name == "target") return jinja::Value(c.target);
  if (*name == "profile") return jinja::Value(c.profile);
  if (*name == "source_type") return jinja::Value(c.source_type);
  if (*name == "schedule") return optional_text(c.schedule);
  if (*name == "date") return dates::to_template(dates::Date{c.date, c.calendar});
  // The instant is paired with the calendar's zone, so its date can differ from the UTC one: 23:00
  // UTC on 2024-01-31 is already 2024-02-01 in Berlin.
  if (*name == "now") return dates::to_template(dates::DateTime{dates::ZonedInstant{c.now, c.calendar.tz}, c.calendar});
  // A null zone pointer means UTC, so it must be tested before the name is read.
  if (*name == "timezone")
    return c.calendar.tz ? jinja::Value(std::string(c.calendar.tz->name())) : jinja::Value("UTC");
  return std::nullopt;
}

jinja::Expected<jinja::Value> Run::call_method(jinja::State& state, std::string_view name,
                                               const jinja::Args& args) const {
  if (name != "date_format") return Object::call_method(state, name, args);
  // Only the first positional argument is read and further ones are ignored: `date_format('%d',
  // 'x')` gives 31 for 2024-01-31. No argument and a first one that isn't text end in the same
  // error.
  const std::string* pattern = args.positional.empty() ? nullptr : args.positional.front().string();
  if (!pattern) return invalid("`run.date_format()` takes a strftime format string");
  // The run date has no time of day, so a pattern such as `%H` yields no text and becomes an
  // error.
  auto text = dates::format_day(context_.date, *pattern);
  if (!text) return invalid(fmt::format("invalid date format `{}`", *pattern));
  return jinja::Value(std::move(*text));
}

jinja::Expected<void> Run::render(std::string& out) const {
  out += "{}";
  return {};
}

const result::Result<Connection>& LazyTarget::resolved() const {
  // Threads that arrive during the first call wait for it, then read the stored outcome. A failed
  // result is stored as well, so it isn't tried again. Nothing refills `resolved_`, which keeps
  // the returned reference valid for the object's life.
  std::call_once(once_, [&] { resolved_.emplace(connections_->source()); });
  return *resolved_;
}

std::optional<jinja::Value> LazyTarget::get_item(const jinja::Value& key) const {
  const auto& conn = resolved();
  if (!conn) {
    // The failure travels as an error value. A `nullopt` here would make the field look undefined
    // and hide why the connection didn't resolve.
    return jinja::Value::from_error(
        jinja::Error(jinja::ErrorKind::InvalidOperation, fmt::format("`target`: {}", conn.error().message)));
  }
  return connection_field(*conn, key);
}

jinja::Expected<void> LazyTarget::render(std::string& out) const {
  const auto& conn = resolved();
  // This error has no detail, so printing an unresolved target reports just a failed write; the
  // reason appears when a field is read.
  if (!conn) return tl::unexpected(jinja::Error(jinja::ErrorKind::WriteFailure));
  out += conn->target;
  return {};
}

jinja::Expected<void> ConnectionValue::render(std::string& out) const {
  out += connection_.target;
  return {};
}

std::optional<jinja::Value> Row::get_item(const jinja::Value& key) const {
  if (const std::string* name = key.string()) {
    for (std::size_t i = 0; i < columns_->size(); ++i) {
      // The first column of that name wins: names a, a with values 1, 2 give 1. If the row is
      // shorter than the name list, a known column without a cell is undefined.
      if ((*columns_)[i] == *name) return i < values_.size() ? values_[i] : jinja::Value::undefined();
    }
    return std::nullopt;
  }
  if (auto i = index_of(key, values_.size())) return values_[*i];
  return std::nullopt;
}

jinja::Expected<void> Row::render(std::string& out) const {
  out += '[';
  for (std::size_t i = 0; i < values_.size(); ++i) {
    if (i) out += ", ";
    // `repr` quotes text, so a row prints as `[1, "x"]`.
    values_[i].repr(out);
  }
  out += ']';
  return {};
}

std::shared_ptr<QueryResult> QueryResult::make(std::vector<std::string> columns, std::vector<jinja::ValueList> rows) {
  auto result = std::make_shared<QueryResult>();
  // The name list must exist before the loop below, because each row copies this pointer. It also
  // keeps the names alive for a row that outlives its result.
  result->columns_ = std::make_shared<const std::vector<std::string>>(std::move(columns));
  result->rows_.reserve(rows.size());
  for (auto& row : rows) result->rows_.emplace_back(std::make_shared<Row>(std::move(row), result->columns_));
  return result;
}

std::optional<jinja::Value> QueryResult::get_item(const jinja::Value& key) const {
  if (const std::string* name = key.string()) {
    if (*name == "rows") return jinja::Value(rows_);
    if (*name == "columns") return jinja::Value(jinja::ValueList(columns_->begin(), columns_->end()));
    return std::nullopt;
  }
  if (auto i = index_of(key, rows_.size())) return rows_[*i];
  return std::nullopt;
}

jinja::Expected<jinja::Value> QueryResult::call_method(jinja::State& state, std::string_view name,
                                                       const jinja::Args& args) const {
  if (name != "column") return Object::call_method(state, name, args);
  // The one argument must be positional: `column(key='a')` has a total of one but is refused by
  // the second test.
  if (args.positional.size() + args.keyword.size() != 1 || args.positional.empty()) {
    return invalid("`column()` takes one column name or index");
  }
  const jinja::Value& key = args.positional.front();
  std::size_t index = 0;
  if (const std::string* wanted = key.string()) {
    auto it = std::find(columns_->begin(), columns_->end(), *wanted);
    // Takes the first match, as `Row::get_item()` does, so both agree when a name occurs twice.
    if (it == columns_->end()) {
      return invalid(fmt::format("no column `{}` (columns: {})", *wanted, fmt::join(*columns_, ", ")));
    }
    index = static_cast<std::size_t>(it - columns_->begin());
  } else {
    auto i = key.to_i64();
    // The limit is the number of columns, not of cells in a row, so a bad index is an error even
    // when there are no rows.
    if (!i || *i < 0 || static_cast<std::uint64_t>(*i) >= columns_->size()) {
      auto shown = key.to_display();
      return invalid(fmt::format("no column {}", shown ? *shown : key.to_repr()));
    }
    index = static_cast<std::size_t>(*i);
  }
  jinja::ValueList values;
  values.reserve(rows_.size());
  for (const auto& row : rows_) {
    // The cast is unchecked and holds because `make()`, the one place that fills `rows_`, puts
    // only `Row` objects there.
    const auto& cells = static_cast<const Row*>(row.object())->values();
    // A short row adds an undefined entry instead of being skipped, so entry i of the list belongs
    // to row i.
    values.push_back(index < cells.size() ? cells[index] : jinja::Value::undefined());
  }
  return jinja::Value(std::move(values));
}

jinja::Expected<void> QueryResult::render(std::string& out) const {
  out += '[';
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    if (i) out += ", ";
    // The first row that fails ends the printing, and `out` keeps the text written so far.
    if (auto ok = rows_[i].object()->render(out); !ok) return ok;
  }
  out += ']';
  return {};
}

}  // namespace qel_core::render
