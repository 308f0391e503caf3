#include "plugins/source-postgres/session.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "plugins/source-postgres/copy_stream.h"
#include "plugins/source-postgres/describe.h"
#include "qel-protocol/numeric_text.h"

namespace source_postgres::session {
namespace {

using connection::Result;
using qel_protocol::plugin::ResultSink;

constexpr std::string_view kUnexpected = "unexpected message from server";
constexpr std::string_view kMalformed = "error parsing response from server";

bool is_copy(ExecStatusType status) {
  return status == PGRES_COPY_OUT || status == PGRES_COPY_IN || status == PGRES_COPY_BOTH;
}

// A statement that starts a COPY has nothing to give a sink: end the copy
// (dropping what the server sends, refusing what it asks for) so that the
// session can go on.
void end_copy(PGconn* conn, ExecStatusType status) {
  if (status == PGRES_COPY_IN || status == PGRES_COPY_BOTH) PQputCopyEnd(conn, "qel doesn't send COPY data");
  if (status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) {
    char* data = nullptr;
    while (PQgetCopyData(conn, &data, 0) > 0) PQfreemem(data);
  }
}

std::uint64_t affected_rows(const PGresult* res) {
  std::string_view text = PQcmdTuples(const_cast<PGresult*>(res));
  std::uint64_t rows = 0;
  std::from_chars(text.data(), text.data() + text.size(), rows);
  return rows;
}

// One of our own commands; its failure is reported by kind only.
result::Result<void> command(PGconn* conn, const char* sql) {
  Result res(PQexec(conn, sql));
  if (PQresultStatus(res.get()) != PGRES_COMMAND_OK) return result::fail(describe::short_text(res.get(), conn));
  return {};
}

// The client sends statements as C strings: a NUL would silently cut the
// text short (a `where` clause lost), so such a text is refused whole.
result::Result<void> sendable(std::string_view sql) {
  if (sql.find('\0') != std::string_view::npos)
    return result::fail("error encoding message to server: the statement contains a NUL character");
  return {};
}

void cancel_running(PGconn* conn) {
  if (PGcancel* cancel = PQgetCancel(conn)) {
    char error[256];
    PQcancel(cancel, error, sizeof error);
    PQfreeCancel(cancel);
  }
}

// Where a streamed statement's rows go, one at a time: into batches for the
// sink, until the sink or the cap wants no more (the rest is then read and
// dropped) or something fails. The stream is read to its end whatever
// happens, so that the session stays usable for the next statement.
class Gather {
 public:
  Gather(PGconn* conn, const std::vector<columns::Col>& cols, const columnar::SchemaPtr& schema,
         std::optional<std::uint64_t> cap, ResultSink& sink)
      : conn_(conn), rows_(cols, schema), cap_(cap), sink_(sink) {}

  /// No more rows are wanted: failed, or the rest is being dropped.
  bool done() const { return failure_ || discarding_; }

  /// Keeps the first failure.
  void fail(result::Error error) {
    if (!failure_) failure_ = std::move(error);
  }

  /// A COPY where rows were wanted: ends it and fails with kUnexpected.
  /// False, and nothing done, for any other status.
  bool refuse_copy(ExecStatusType status) {
    if (!is_copy(status)) return false;
    end_copy(conn_, status);
    fail(result::Error{std::string(kUnexpected)});
    return true;
  }

  /// Takes one row, which `push` appends to the builders; only while not `done`.
  template <class Push>
  void take(Push&& push) {
    if (cap_ && taken_ == *cap_) {
      discarding_ = true;
      return;
    }
    if (auto pushed = push(rows_); !pushed) {
      failure_ = pushed.error();
      return;
    }
    ++taken_;
    if (!rows_.full()) return;
    auto batch = rows_.finish();
    if (!batch) {
      failure_ = batch.error();
      return;
    }
    auto more = sink_.batch(*batch);
    if (!more) {
      // The host stopped listening: nobody wants the rest, so the server
      // may stop producing it.
      failure_ = more.error();
      cancel_running(conn_);
    } else if (!*more) {
      discarding_ = true;
    }
  }

  /// After the stream's end: the failure, or the last rows sent.
  result::Result<void> end() {
    if (failure_) return tl::unexpected(*failure_);
    if (rows_.rows() > 0) {
      auto batch = rows_.finish();
      if (!batch) return tl::unexpected(batch.error());
      if (auto sent = sink_.batch(*batch); !sent) return tl::unexpected(sent.error());
    }
    return {};
  }

 private:
  PGconn* conn_;
  builders::Builders rows_;
  std::optional<std::uint64_t> cap_;
  ResultSink& sink_;
  std::optional<result::Error> failure_;
  bool discarding_ = false;
  std::uint64_t taken_ = 0;
};

}  // namespace

result::Result<void> Session::look_up_types(const std::vector<columns::Column>& columns) {
  std::string oids = "{";
  for (const auto& c : columns) {
    if (!columns::needs_catalogue(c.type) || catalogue_.contains(c.type)) continue;
    if (oids.size() > 1) oids += ',';
    oids += std::to_string(c.type);
  }
  oids += '}';
  const char* params[] = {oids.c_str()};
  Result res(PQexecParams(conn(),
                          "select oid::int8, typname, typtype = 'e' from pg_catalog.pg_type where oid = any($1::oid[])",
                          1, nullptr, params, nullptr, nullptr, 0));
  if (PQresultStatus(res.get()) != PGRES_TUPLES_OK) return result::fail(describe::failure(res.get(), conn()));
  for (int r = 0; r < PQntuples(res.get()); ++r) {
    const auto oid = static_cast<Oid>(std::stoul(PQgetvalue(res.get(), r, 0)));
    catalogue_[oid] = {PQgetvalue(res.get(), r, 1), PQgetvalue(res.get(), r, 2)[0] == 't'};
  }
  return {};
}

result::Result<Session::Prepared> Session::prepare(std::string_view sql) {
  const std::string text(sql);
  // Looking types up replaces the unnamed statement, so it is prepared again
  // afterwards; the second round finds every type known.
  for (int round = 0; round < 3; ++round) {
    Result prepared(PQprepare(conn(), "", text.c_str(), 0, nullptr));
    if (PQresultStatus(prepared.get()) != PGRES_COMMAND_OK)
      return result::fail(describe::failure(prepared.get(), conn()));
    Result described(PQdescribePrepared(conn(), ""));
    if (PQresultStatus(described.get()) != PGRES_COMMAND_OK)
      return result::fail(describe::failure(described.get(), conn()));
    std::vector<columns::Column> out;
    bool unknown = false;
    for (int i = 0; i < PQnfields(described.get()); ++i) {
      columns::Column c{PQfname(described.get(), i), PQftype(described.get(), i), PQfmod(described.get(), i), "", false};
      if (columns::needs_catalogue(c.type)) {
        auto known = catalogue_.find(c.type);
        if (known == catalogue_.end()) {
          unknown = true;
        } else {
          c.type_name = known->second.name;
          c.is_enum = known->second.is_enum;
        }
      }
      out.push_back(std::move(c));
    }
    if (!unknown) return Prepared{std::move(out), PQnparams(described.get())};
    if (auto found = look_up_types(out); !found) return tl::unexpected(found.error());
    // A type the catalogue doesn't hold (dropped meanwhile) is named by its number.
    for (const auto& c : out)
      if (columns::needs_catalogue(c.type) && !catalogue_.contains(c.type))
        catalogue_[c.type] = {std::to_string(c.type), false};
  }
  return result::fail(std::string(kUnexpected));
}

result::Result<void> Session::execute(std::string_view sql, std::optional<std::uint64_t> row_limit, ResultSink& sink) {
  // Checked before the statement too, in case setting it back failed (in
  // an aborted transaction block).
  if (auto utf8 = connection::client_encoding_is_utf8(conn()); !utf8) return utf8;
  auto ran = run(sql, row_limit, sink);
  auto kept = encoding_kept();
  if (!ran) return ran;
  return kept;
}

result::Result<void> Session::encoding_kept() {
  auto utf8 = connection::client_encoding_is_utf8(conn());
  // Set back, so that the session's later statements read right.
  if (!utf8) Result(PQexec(conn(), "set client_encoding to 'UTF8'"));
  return utf8;
}

result::Result<void> Session::run(std::string_view sql, std::optional<std::uint64_t> row_limit, ResultSink& sink) {
  if (auto ok = sendable(sql); !ok) return ok;
  auto prepared = prepare(sql);
  if (!prepared) return tl::unexpected(prepared.error());
  if (prepared->columns.empty()) return run_without_rows(sink);

  std::vector<columns::Col> cols;
  std::vector<columnar::FieldPtr> fields;
  for (const auto& c : prepared->columns) {
    auto col = columns::classify(c);
    if (!col) return tl::unexpected(col.error());
    cols.push_back(*col);
    // A numeric the decimal columns can't hold comes as its exact text,
    // marked so that writers that store numbers may read it back as one.
    fields.push_back(columnar::field(c.name, columns::arrow_type(*col), true,
                                     col->kind == columns::Kind::NumericText ? qel_protocol::numeric_text::mark()
                                                                             : columnar::KeyValueMetadata{}));
  }
  const auto schema = columnar::schema(std::move(fields));
  if (auto begun = sink.begin(schema); !begun) return begun;

  if (!row_limit) return stream(sql, *prepared, cols, schema, std::nullopt, sink);
  const std::uint64_t limit = std::min(*row_limit, kMaxRowLimit);
  bool cursor_refused = false;
  auto fetched = fetch_limited(sql, cols, schema, limit, sink, cursor_refused);
  if (!fetched || !cursor_refused) return fetched;
  // Only queries make cursors (not `show`, `explain` or `insert ...
  // returning`): such a statement runs as it is, its rows past the limit
  // read and dropped.
  return stream(sql, *prepared, cols, schema, limit, sink);
}

result::Result<void> Session::run_without_rows(ResultSink& sink) {
  Result res(PQexecPrepared(conn(), "", 0, nullptr, nullptr, nullptr, 0));
  const auto status = PQresultStatus(res.get());
  if (is_copy(status)) {
    end_copy(conn(), status);
    while (PGresult* rest = PQgetResult(conn())) PQclear(rest);
    return result::fail(std::string(kUnexpected));
  }
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
    return result::fail(describe::failure(res.get(), conn()));
  // The sink answers the host at once: a failure must come first.
  if (auto kept = encoding_kept(); !kept) return kept;
  return sink.no_result(affected_rows(res.get()));
}

result::Result<void> Session::stream(std::string_view sql, const Prepared& prepared,
                                     const std::vector<columns::Col>& cols, const columnar::SchemaPtr& schema,
                                     std::optional<std::uint64_t> cap, ResultSink& sink) {
  // A COPY that fails, refused or not, would end the transaction block the
  // user's statements opened; and COPY can't supply parameters, whose
  // absence the statement itself must report.
  if (prepared.parameters == 0 && PQtransactionStatus(conn()) == PQTRANS_IDLE) {
    if (auto copy = copy_stream::statement(sql)) {
      bool refused = false;
      auto copied = stream_copy(*copy, cols, schema, cap, sink, refused);
      if (!refused) return copied;
    }
  }
  return stream_rows(sql, cols, schema, cap, sink);
}

result::Result<void> Session::stream_copy(const std::string& copy, const std::vector<columns::Col>& cols,
                                          const columnar::SchemaPtr& schema, std::optional<std::uint64_t> cap,
                                          ResultSink& sink, bool& refused) {
  // The extended protocol takes exactly one statement, whatever the text.
  if (!PQsendQueryParams(conn(), copy.c_str(), 0, nullptr, nullptr, nullptr, nullptr, /*binary*/ 1))
    return result::fail(describe::failure(nullptr, conn()));
  {
    Result started(PQgetResult(conn()));
    if (PQresultStatus(started.get()) != PGRES_COPY_OUT) {
      // COPY checks the statement before it runs any of it: a refusal has
      // done nothing, and the statement runs on its own instead.
      refused = copy_stream::refused(started.get());
      std::string error = describe::failure(started.get(), conn());
      while (PGresult* rest = PQgetResult(conn())) PQclear(rest);
      if (refused) return {};
      return result::fail(error);
    }
  }

  Gather gather(conn(), cols, schema, cap, sink);
  copy_stream::Reader reader(conn(), cols.size());
  for (;;) {
    if (gather.done()) {
      reader.drain();
      break;
    }
    const auto status = reader.next();
    if (status == copy_stream::Reader::Status::End) break;
    if (status == copy_stream::Reader::Status::Malformed) {
      gather.fail(result::Error{std::string(kMalformed)});
      continue;
    }
    gather.take([&](builders::Builders& rows) { return rows.push(reader.row()); });
  }
  // The statement's own result: a failure while it ran comes here.
  while (PGresult* raw = PQgetResult(conn())) {
    Result res(raw);
    const auto status = PQresultStatus(raw);
    if (gather.refuse_copy(status)) continue;
    if (gather.done() || status == PGRES_COMMAND_OK) continue;
    gather.fail(result::Error{describe::failure(raw, conn())});
  }
  return gather.end();
}

result::Result<void> Session::stream_rows(std::string_view sql, const std::vector<columns::Col>& cols,
                                          const columnar::SchemaPtr& schema, std::optional<std::uint64_t> cap,
                                          ResultSink& sink) {
  const std::string text(sql);
  if (!PQsendQueryParams(conn(), text.c_str(), 0, nullptr, nullptr, nullptr, nullptr, /*binary*/ 1))
    return result::fail(describe::failure(nullptr, conn()));
  PQsetSingleRowMode(conn());

  Gather gather(conn(), cols, schema, cap, sink);
  while (PGresult* raw = PQgetResult(conn())) {
    Result res(raw);
    const auto status = PQresultStatus(raw);
    if (gather.refuse_copy(status)) continue;
    if (gather.done()) continue;
    if (status == PGRES_TUPLES_OK) continue;  // the end of the rows
    if (status != PGRES_SINGLE_TUPLE) {
      gather.fail(result::Error{describe::failure(raw, conn())});
      continue;
    }
    gather.take([&](builders::Builders& rows) { return rows.push(raw, 0); });
  }
  return gather.end();
}

result::Result<void> Session::fetch_limited(std::string_view sql, const std::vector<columns::Col>& cols,
                                             const columnar::SchemaPtr& schema, std::uint64_t limit,
                                             ResultSink& sink, bool& cursor_refused) {
  // Inside the user's transaction block a savepoint keeps our cursor apart
  // from it; committing or rolling back would end the user's transaction.
  const bool nested = PQtransactionStatus(conn()) == PQTRANS_INTRANS;
  if (auto begun = command(conn(), nested ? "savepoint qel_row_limit" : "begin"); !begun) return begun;
  auto undo = [&] {
    Result res(PQexec(conn(), nested ? "rollback to savepoint qel_row_limit; release savepoint qel_row_limit"
                                     : "rollback"));
  };

  // Sent as one extended-protocol statement: the text can only ever be
  // this one declaration.
  const std::string declare = "declare qel_rows no scroll cursor for " + std::string(sql);
  Result declared(PQexecParams(conn(), declare.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0));
  if (PQresultStatus(declared.get()) != PGRES_COMMAND_OK) {
    const char* state = PQresultErrorField(declared.get(), PG_DIAG_SQLSTATE);
    const std::string_view sqlstate = state ? state : "";
    std::string error = describe::failure(declared.get(), conn());
    undo();
    // 42601: not a query a cursor takes; 0A000: a query that changes data.
    if (sqlstate == "42601" || sqlstate == "0A000") {
      cursor_refused = true;
      return {};
    }
    return result::fail(error);
  }

  builders::Builders rows(cols, schema);
  auto flush = [&]() -> result::Result<void> {
    auto batch = rows.finish();
    if (!batch) return tl::unexpected(batch.error());
    if (auto sent = sink.batch(*batch); !sent) return tl::unexpected(sent.error());
    return {};
  };
  auto fetch_all = [&]() -> result::Result<void> {
    for (std::uint64_t left = limit; left > 0;) {
      const std::uint64_t want = std::min<std::uint64_t>(left, builders::kBatchRows);
      const std::string fetch = fmt::format("fetch forward {} from qel_rows", want);
      Result got(PQexecParams(conn(), fetch.c_str(), 0, nullptr, nullptr, nullptr, nullptr, /*binary*/ 1));
      if (PQresultStatus(got.get()) != PGRES_TUPLES_OK) return result::fail(describe::failure(got.get(), conn()));
      if (PQnfields(got.get()) != static_cast<int>(cols.size())) return result::fail(std::string(kUnexpected));
      const int n = PQntuples(got.get());
      for (int r = 0; r < n; ++r) {
        if (auto pushed = rows.push(got.get(), r); !pushed) return pushed;
        if (rows.full()) {
          if (auto sent = flush(); !sent) return sent;
        }
      }
      left -= static_cast<std::uint64_t>(n);
      if (static_cast<std::uint64_t>(n) < want) break;
    }
    if (rows.rows() > 0) return flush();
    return {};
  };
  if (auto fetched = fetch_all(); !fetched) {
    undo();
    return fetched;
  }
  if (nested) {
    if (auto closed = command(conn(), "close qel_rows"); !closed) {
      undo();
      return closed;
    }
  }
  if (auto ended = command(conn(), nested ? "release savepoint qel_row_limit" : "commit"); !ended) {
    if (nested) undo();
    return ended;
  }
  return {};
}

result::Result<void> Session::check(std::string_view sql) {
  // Preparing first proves the text is one statement standing on its own,
  // so "explain" in front of it can't turn into "explain analyze" (which
  // runs the statement), and the extended protocol refuses a second one.
  if (auto ok = sendable(sql); !ok) return ok;
  const std::string text(sql);
  Result prepared(PQprepare(conn(), "", text.c_str(), 0, nullptr));
  if (PQresultStatus(prepared.get()) != PGRES_COMMAND_OK)
    return result::fail(describe::failure(prepared.get(), conn()));
  const std::string explain = "explain " + text;
  Result explained(PQexecParams(conn(), explain.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0));
  if (PQresultStatus(explained.get()) != PGRES_TUPLES_OK)
    return result::fail(describe::failure(explained.get(), conn()));
  return {};
}

}  // namespace source_postgres::session
