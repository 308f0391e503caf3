/*
 * Loads rows from the host into a temporary PostgreSQL table through COPY in CSV form. The table
 * name and column list are worked out by functions that need no connection, and fill puts both
 * into its SQL as they are, so it must be given what those functions returned. Each row is built
 * in one reused buffer and sent on its own. Once the copy has started, every return from fill goes
 * through its finish step, because the connection is in copy mode until the copy ends.
 */
#include "plugins/source-postgres/lookup.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "columnar/array.h"
#include "plugins/source-postgres/connection.h"
#include "plugins/source-postgres/describe.h"

namespace source_postgres::lookup {
namespace {

using columnar::TypeId;

// SQL identifiers and CSV fields both escape a quote by doubling it, so one function serves both:
// a"b becomes "a""b".
void append_quoted(std::string& line, std::string_view text) {
  line.push_back('"');
  for (char c : text) {
    if (c == '"') line.push_back('"');
    line.push_back(c);
  }
  line.push_back('"');
}

// The text COPY reads back as the same value (the server takes "inf" and
// "NaN" as well as the digits, in any case).
void append_double(std::string& line, double value) {
  // Every NaN gets this one spelling, whatever its sign bit.
  if (std::isnan(value)) {
    line += "NaN";
    return;
  }
  // Without a precision, fmt writes the shortest digits that read back as the same double, so 0.1
  // is sent as 0.1 and nothing is lost.
  fmt::format_to(std::back_inserter(line), "{}", value);
}

void append_date(std::string& line, std::int32_t days) {
  // The days count from 1970-01-01, the epoch of sys_days, so -1 gives 1969-12-31.
  const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{days}}};
  fmt::format_to(std::back_inserter(line), "{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

// One CSV field: nothing for a null (COPY's NULL), else the value's text
// between double quotes.
void append_field(std::string& line, const columnar::Array& column, std::int64_t row) {
  // Not even quotes are written: CSV COPY reads an unquoted empty field as null and a quoted one
  // as an empty string, which keeps the two apart.
  if (column.is_null(row)) return;
  std::string text;
  switch (column.type_id()) {
    case TypeId::Boolean:
      text = static_cast<const columnar::BooleanArray&>(column).value(row) ? "true" : "false";
      break;
    case TypeId::Int64:
      text = std::to_string(static_cast<const columnar::Int64Array&>(column).value(row));
      break;
    case TypeId::Float64:
      append_double(text, static_cast<const columnar::DoubleArray&>(column).value(row));
      break;
    case TypeId::Date32:
      append_date(text, static_cast<const columnar::Date32Array&>(column).value(row));
      break;
    default:  // Utf8, the only other type `column_definitions` lets through
      append_quoted(line, static_cast<const columnar::StringArray&>(column).value(row));
      return;
  }
  append_quoted(line, text);
}

}  // namespace

std::string quote_ident(std::string_view name) {
  std::string out;
  append_quoted(out, name);
  return out;
}

result::Result<std::string> relation_name(std::string_view name) {
  // The ranges are spelled out, so the check doesn't depend on the locale and the bytes of a
  // letter such as é are refused.
  const bool valid = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
  if (!valid) return result::fail("`{}` isn't a valid table name", name);
  // fill uses this name unquoted, so the server folds it to lower case: `Codes` and `codes` end up
  // as the same table.
  return "qel_lookup_" + std::string(name);
}

result::Result<std::string> column_definitions(const columnar::Schema& schema) {
  std::string out;
  for (const auto& field : schema.fields()) {
    const char* type = nullptr;
    switch (field->type()->id()) {
      case TypeId::Boolean: type = "boolean"; break;
      case TypeId::Int64: type = "bigint"; break;
      case TypeId::Float64: type = "double precision"; break;
      case TypeId::Date32: type = "date"; break;
      case TypeId::Utf8: type = "text"; break;
      // A type such as Int32 is refused, not widened. A type added here needs a case in
      // append_field too, whose default casts to a string array.
      default: return result::fail("can't load a column of type {}", field->type()->to_string());
    }
    if (!out.empty()) out += ", ";
    out += quote_ident(field->name());
    out += ' ';
    out += type;
  }
  return out;
}

result::Result<std::uint64_t> fill(PGconn* conn, const std::string& relation, const std::string& columns,
                                   qel_protocol::plugin::ResultSet& rows) {
  // The drop names the temporary schema so it can never hit a permanent
  // table; the relation name holds only letters, digits and "_".
  const std::string create =
      fmt::format("drop table if exists pg_temp.{0}; create temp table {0} ({1})", relation, columns);
  // PQexec runs both statements and returns the result of the last one executed, so a failed drop
  // is reported here as well.
  connection::Result created(PQexec(conn, create.c_str()));
  if (PQresultStatus(created.get()) != PGRES_COMMAND_OK) return result::fail(describe::failure(created.get(), conn));

  const std::string copy = fmt::format("copy {} from stdin (format csv)", relation);
  connection::Result started(PQexec(conn, copy.c_str()));
  if (PQresultStatus(started.get()) != PGRES_COPY_IN) return result::fail(describe::failure(started.get(), conn));

  // Ends the copy; with `abort` the server throws the rows away.
  auto finish = [&](const char* abort) -> result::Result<std::uint64_t> {
    // A null `abort` completes the copy; a text makes the server fail it with that text in its
    // error.
    if (PQputCopyEnd(conn, abort) != 1) return result::fail(describe::failure(nullptr, conn));
    // The first result tells how the copy ended. The others are read until null because libpq
    // accepts no new command before that.
    connection::Result done(PQgetResult(conn));
    while (PGresult* rest = PQgetResult(conn)) PQclear(rest);
    if (PQresultStatus(done.get()) != PGRES_COMMAND_OK) return result::fail(describe::failure(done.get(), conn));
    std::string_view count = PQcmdTuples(done.get());
    std::uint64_t copied = 0;
    // If there is no number to parse, `copied` stays 0.
    std::from_chars(count.data(), count.data() + count.size(), copied);
    return copied;
  };

  std::string line;
  for (;;) {
    auto batch = rows.next_batch();
    if (!batch) {
      (void)finish("the lookup rows didn't arrive");
      // The rows' own error is returned, and what finish says about the aborted copy is ignored as
      // a mere consequence.
      return tl::unexpected(batch.error());
    }
    // An empty value, as opposed to an error, marks the end of the rows.
    if (!*batch) break;
    const auto& columns_of = (*batch)->columns();
    for (std::int64_t r = 0; r < (*batch)->num_rows(); ++r) {
      line.clear();
      // The copy statement names no columns, so the order of fields in a batch must be the order
      // in `columns`.
      for (std::size_t c = 0; c < columns_of.size(); ++c) {
        if (c > 0) line.push_back(',');
        append_field(line, *columns_of[c], r);
      }
      line.push_back('\n');
      if (PQputCopyData(conn, line.data(), static_cast<int>(line.size())) != 1) {
        // Taken before finish runs, because its calls on the same connection can replace the
        // message.
        const std::string error = describe::failure(nullptr, conn);
        (void)finish("the lookup rows couldn't be sent");
        return result::fail(error);
      }
    }
  }
  return finish(nullptr);
}

}  // namespace source_postgres::lookup
