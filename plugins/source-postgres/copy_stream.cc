#include "plugins/source-postgres/copy_stream.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "plugins/source-postgres/wire.h"

namespace source_postgres::copy_stream {
namespace {

// "PGCOPY\n\377\r\n\0", then 32 bits of flags and 32 of header-extension length.
constexpr std::array<char, 11> kSignature = {'P', 'G', 'C', 'O', 'P', 'Y', '\n', '\377', '\r', '\n', '\0'};
constexpr std::size_t kHeaderSize = kSignature.size() + 8;
// The flag telling that every row starts with its OID (never for a query).
constexpr std::uint32_t kHasOids = std::uint32_t{1} << 16;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool is_word(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (c >= '0' && c <= '9');
}

// The first word of the statement, past blanks, comments and opening brackets.
std::string first_word(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size()) {
    if (is_space(sql[i]) || sql[i] == '(') {
      ++i;
    } else if (sql.substr(i, 2) == "--") {
      const auto end = sql.find('\n', i);
      i = end == std::string_view::npos ? sql.size() : end + 1;
    } else if (sql.substr(i, 2) == "/*") {
      // Block comments nest.
      int depth = 0;
      do {
        if (sql.substr(i, 2) == "/*") {
          ++depth;
          i += 2;
        } else if (sql.substr(i, 2) == "*/") {
          --depth;
          i += 2;
        } else {
          ++i;
        }
      } while (depth > 0 && i < sql.size());
    } else {
      break;
    }
  }
  std::string word;
  while (i < sql.size() && is_word(sql[i])) {
    word += static_cast<char>(sql[i] >= 'A' && sql[i] <= 'Z' ? sql[i] - 'A' + 'a' : sql[i]);
    ++i;
  }
  return word;
}

}  // namespace

std::optional<std::string> statement(std::string_view sql) {
  static constexpr std::string_view kWrappable[] = {"select", "values", "table",  "with",
                                                    "insert", "update", "delete", "merge"};
  const std::string word = first_word(sql);
  if (std::find(std::begin(kWrappable), std::end(kWrappable), word) == std::end(kWrappable)) return std::nullopt;
  // A final semicolon ends the statement, which must go on inside the
  // brackets; one in a last-line comment goes with no loss. The line feed
  // ends such a comment.
  while (!sql.empty() && (is_space(sql.back()) || sql.back() == ';')) sql.remove_suffix(1);
  std::string copy = "COPY (";
  copy.append(sql);
  copy += "\n) TO STDOUT (FORMAT binary)";
  return copy;
}

bool refused(const PGresult* res) {
  const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  if (!state) return false;
  const std::string_view sqlstate = state;
  // 42601: a statement COPY's grammar doesn't take; 0A000: one COPY doesn't
  // support (rewrite rules of some kinds).
  return sqlstate == "42601" || sqlstate == "0A000";
}

Parser::Status Parser::next(std::string_view data, std::size_t& pos) {
  std::size_t p = pos;
  auto left = [&] { return data.size() - p; };
  if (!header_read_) {
    if (left() < kHeaderSize) return Status::Incomplete;
    if (std::memcmp(data.data() + p, kSignature.data(), kSignature.size()) != 0) return Status::Malformed;
    const auto flags = *wire::big_endian<std::uint32_t>(data.substr(p + kSignature.size(), 4));
    const auto extension = *wire::big_endian<std::uint32_t>(data.substr(p + kSignature.size() + 4, 4));
    if (flags & kHasOids) return Status::Malformed;
    if (left() - kHeaderSize < extension) return Status::Incomplete;
    p += kHeaderSize + extension;
    pos = p;
    header_read_ = true;
  }
  if (left() < 2) return Status::Incomplete;
  const auto count = *wire::big_endian<std::int16_t>(data.substr(p, 2));
  p += 2;
  if (count == -1) {
    pos = p;
    return Status::End;
  }
  if (count < 0 || static_cast<std::size_t>(count) != values_.size()) return Status::Malformed;
  for (auto& value : values_) {
    if (left() < 4) return Status::Incomplete;
    const auto length = *wire::big_endian<std::int32_t>(data.substr(p, 4));
    p += 4;
    if (length == -1) {
      value.reset();
      continue;
    }
    if (length < 0) return Status::Malformed;
    if (left() < static_cast<std::size_t>(length)) return Status::Incomplete;
    value = data.substr(p, static_cast<std::size_t>(length));
    p += static_cast<std::size_t>(length);
  }
  pos = p;
  return Status::Row;
}

Reader::Status Reader::next() {
  for (;;) {
    if (ended_) return Status::End;
    switch (parser_.next(data_, pos_)) {
      case Parser::Status::Row: return Status::Row;
      case Parser::Status::End: drain(); return Status::End;
      case Parser::Status::Malformed: return Status::Malformed;
      case Parser::Status::Incomplete: break;
    }
    char* buffer = nullptr;
    const int n = PQgetCopyData(conn_, &buffer, /*async*/ 0);
    if (n < 0) {
      // The stream stopped (a failed statement does so mid-row): the
      // statement's result tells why.
      ended_ = true;
      return Status::End;
    }
    const std::string_view rest = data_.substr(pos_);
    if (rest.empty()) {
      release();
      message_ = buffer;
      data_ = std::string_view(buffer, static_cast<std::size_t>(n));
    } else {
      std::string joined(rest);
      joined.append(buffer, static_cast<std::size_t>(n));
      PQfreemem(buffer);
      release();
      carry_ = std::move(joined);
      data_ = carry_;
    }
    pos_ = 0;
  }
}

void Reader::drain() {
  if (ended_) return;
  char* buffer = nullptr;
  while (PQgetCopyData(conn_, &buffer, /*async*/ 0) > 0) PQfreemem(buffer);
  ended_ = true;
}

void Reader::release() {
  if (message_) PQfreemem(message_);
  message_ = nullptr;
}

}  // namespace source_postgres::copy_stream
