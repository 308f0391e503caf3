#pragma once
// A query's rows as one binary COPY stream ("COPY (query) TO STDOUT (FORMAT
// binary)"): the server sends each row as one message of length-prefixed
// values in the same binary form a binary-format result carries, and the
// client hands each message over as it arrives. Reading rows this way costs
// the client a fraction of single-row mode, which builds a whole result
// object (column descriptions included) for every row.
//
//   if (auto copy = copy_stream::statement(sql)) PQsendQueryParams(conn, copy->c_str(), ...);
//   copy_stream::Reader rows(conn, columns);
//   while (rows.next() == copy_stream::Reader::Status::Row) builders.push(rows.row());
//
// Single-threaded.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <libpq-fe.h>

namespace source_postgres::copy_stream {

/// The COPY statement streaming the rows of `sql`, for a statement whose
/// first word makes it one that COPY can wrap (a query, or a data-changing
/// statement with RETURNING); otherwise nothing. `sql` must have been
/// prepared as exactly one statement, so its brackets, quotes and comments
/// are balanced and the wrapping can't change what it means. COPY may still
/// refuse it (`refused`).
std::optional<std::string> statement(std::string_view sql);

/// Whether a COPY statement's failure says COPY can't wrap the statement
/// (a syntax error, or a feature COPY doesn't support) rather than the
/// statement failing: the statement then runs on its own.
bool refused(const PGresult* res);

/// What the stream of one row holds and where a row ends; `values` get a
/// view of each value, nothing for NULL, pointing into `data`.
class Parser {
 public:
  enum class Status { Row, End, Incomplete, Malformed };

  explicit Parser(std::size_t columns) : values_(columns) {}

  /// Reads the next row (the stream's header first, once) from `data` at
  /// `pos`; on `Row` and `End`, `pos` moves past what was read. A row cut
  /// at the end of `data` is `Incomplete` and `pos` stays.
  Status next(std::string_view data, std::size_t& pos);

  /// The values of the last row read.
  std::span<const std::optional<std::string_view>> row() const { return values_; }

 private:
  bool header_read_ = false;
  std::vector<std::optional<std::string_view>> values_;
};

/// Reads the rows of a COPY stream that `conn` has started (its first
/// result was PGRES_COPY_OUT), one message at a time.
class Reader {
 public:
  enum class Status {
    Row,       // `row()` holds it
    End,       // the stream ended; the statement's own result follows
    Malformed  // the stream isn't one of rows of `columns` values
  };

  Reader(PGconn* conn, std::size_t columns) : conn_(conn), parser_(columns) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() { release(); }

  Status next();
  std::span<const std::optional<std::string_view>> row() const { return parser_.row(); }

  /// Reads the rest of the stream without looking at it.
  void drain();

 private:
  void release();

  PGconn* conn_;
  Parser parser_;
  char* message_ = nullptr;  // from the client, freed on the next read
  std::string_view data_;    // what is left to read: of `message_`, or of `carry_`
  std::size_t pos_ = 0;
  std::string carry_;  // a row that spans messages (the server never splits one)
  bool ended_ = false;
};

}  // namespace source_postgres::copy_stream
