#include "qel-core/sqlsplit.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace qel_core::sqlsplit {
namespace {

// Length of the Unicode White_Space character at the front of `s`, or 0.
std::size_t space_at_front(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if ((b(0) >= 0x09 && b(0) <= 0x0D) || b(0) == 0x20) return 1;
  if (s.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() < 3) return 0;
  if (b(0) == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (b(0) == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  if (b(0) == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the White_Space character that ends `s`, or 0. Lead bytes never
// appear as continuation bytes, so looking back 1 to 3 bytes is unambiguous.
std::size_t space_at_back(std::string_view s) {
  for (std::size_t n = 1; n <= std::min<std::size_t>(3, s.size()); ++n)
    if (space_at_front(s.substr(s.size() - n)) == n) return n;
  return 0;
}

std::string_view trim_front(std::string_view s) {
  while (std::size_t n = space_at_front(s)) s.remove_prefix(n);
  return s;
}

std::string_view trim(std::string_view s) {
  s = trim_front(s);
  while (std::size_t n = space_at_back(s)) s.remove_suffix(n);
  return s;
}

// Position just past the nested block comment opened at `at` ("/*"), or the
// end of `s` when it never closes.
std::size_t skip_block_comment(std::string_view s, std::size_t at) {
  std::size_t depth = 1;
  std::size_t i = at + 2;
  while (i + 1 < s.size()) {
    if (s[i] == '/' && s[i + 1] == '*') {
      ++depth;
      i += 2;
    } else if (s[i] == '*' && s[i + 1] == '/') {
      i += 2;
      if (--depth == 0) return i;
    } else {
      ++i;
    }
  }
  return s.size();
}

// Position just past the quoted run opened at `at`, a doubled quote staying
// inside it; the end of `s` when it never closes.
std::size_t skip_quoted(std::string_view s, std::size_t at) {
  const char quote = s[at];
  std::size_t i = at + 1;
  while (true) {
    const std::size_t k = s.find(quote, i);
    if (k == std::string_view::npos) return s.size();
    if (k + 1 < s.size() && s[k + 1] == quote) {
      i = k + 2;
      continue;
    }
    return k + 1;
  }
}

// A PostgreSQL escape string, E'...' with its quote at `at`: a backslash
// escapes the byte after it (so \' does not close), a doubled quote too.
std::size_t skip_escape_string(std::string_view s, std::size_t at) {
  std::size_t i = at + 1;
  while (i < s.size()) {
    if (s[i] == '\\') {
      i += 2;
    } else if (s[i] == '\'') {
      if (i + 1 < s.size() && s[i + 1] == '\'') {
        i += 2;
        continue;
      }
      return i + 1;
    } else {
      ++i;
    }
  }
  return s.size();
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Whether the byte at `at` starts a token rather than continuing an
// identifier or a number (PostgreSQL identifiers take letters, digits, "_",
// "$" and every non-ASCII byte).
bool starts_token(std::string_view s, std::size_t at) {
  if (at == 0) return true;
  const char p = s[at - 1];
  return !(is_ascii_letter(p) || is_ascii_digit(p) || p == '_' || p == '$' ||
           static_cast<unsigned char>(p) >= 0x80);
}

// Position just past the dollar-quoted body whose delimiter starts at `at`,
// or `at` itself when the "$" opens no delimiter.
std::size_t skip_dollar_quoted(std::string_view s, std::size_t at) {
  std::size_t i = at + 1;
  if (i < s.size() && (is_ascii_letter(s[i]) || s[i] == '_')) {
    while (i < s.size() && (is_ascii_letter(s[i]) || is_ascii_digit(s[i]) || s[i] == '_')) ++i;
  }
  if (i >= s.size() || s[i] != '$') return at;
  const std::string_view delimiter = s.substr(at, i + 1 - at);
  const std::size_t close = s.find(delimiter, i + 1);
  return close == std::string_view::npos ? s.size() : close + delimiter.size();
}

// The words of `sql` outside quoted runs, dollar-quoted bodies and comments,
// lower-cased: what a statement does, not what its texts say.
std::vector<std::string> code_words(std::string_view sql) {
  std::vector<std::string> words;
  std::size_t i = 0;
  const std::size_t n = sql.size();
  while (i < n) {
    const char c = sql[i];
    const char next = i + 1 < n ? sql[i + 1] : '\0';
    if ((c == 'E' || c == 'e') && next == '\'' && starts_token(sql, i)) {
      i = skip_escape_string(sql, i + 1);
    } else if (c == '\'' || c == '"' || c == '`') {
      i = skip_quoted(sql, i);
    } else if (c == '$' && skip_dollar_quoted(sql, i) != i) {
      i = skip_dollar_quoted(sql, i);
    } else if (c == '-' && next == '-') {
      i = std::min(sql.find('\n', i), n);
    } else if (c == '/' && next == '*') {
      i = skip_block_comment(sql, i);
    } else if ((is_ascii_letter(c) || c == '_') && starts_token(sql, i)) {
      std::string word;
      while (i < n && (is_ascii_letter(sql[i]) || is_ascii_digit(sql[i]) || sql[i] == '_' || sql[i] == '$')) {
        const char w = sql[i++];
        word += w >= 'A' && w <= 'Z' ? static_cast<char>(w - 'A' + 'a') : w;
      }
      words.push_back(std::move(word));
    } else {
      ++i;
    }
  }
  return words;
}

// Whether a `with` statement holds a data-modifying statement: `insert
// into`, `delete from`, `merge into`, or `update` with a `set` close behind.
bool modifies_data(std::string_view sql) {
  const auto words = code_words(sql);
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    const std::string& w = words[i];
    const std::string& after = words[i + 1];
    if ((w == "insert" || w == "merge") && after == "into") return true;
    if (w == "delete" && after == "from") return true;
    if (w == "update") {
      for (std::size_t k = i + 2; k < std::min(words.size(), i + 5); ++k)
        if (words[k] == "set") return true;
    }
  }
  return false;
}

class StatementList {
 public:
  explicit StatementList(std::string_view script) : script_(script) {}

  // Adds the statement held by script[start, end), if there is one.
  void push(std::size_t start, std::size_t end) {
    const std::string_view piece = script_.substr(start, end - start);
    const std::string_view sql = trim(piece);
    if (sql.empty() || strip_leading_comments(sql).empty()) return;
    const std::size_t first = static_cast<std::size_t>(sql.data() - script_.data());
    // Statements come in order, so line feeds are counted once over the script.
    line_ += static_cast<std::size_t>(std::count(script_.begin() + counted_, script_.begin() + first, '\n'));
    counted_ = first;
    statements_.push_back({std::string(sql), line_});
  }

  std::vector<Statement> take() { return std::move(statements_); }

 private:
  std::string_view script_;
  std::size_t counted_ = 0;  // line feeds before this offset are in line_
  std::size_t line_ = 1;
  std::vector<Statement> statements_;
};

}  // namespace

std::vector<Statement> split(std::string_view script) {
  StatementList out(script);
  std::size_t start = 0;
  std::size_t i = 0;
  const std::size_t n = script.size();
  while (i < n) {
    const char c = script[i];
    const char next = i + 1 < n ? script[i + 1] : '\0';
    if ((c == 'E' || c == 'e') && next == '\'' && starts_token(script, i)) {
      i = skip_escape_string(script, i + 1);
    } else if (c == '\'' || c == '"' || c == '`') {
      i = skip_quoted(script, i);
    } else if (c == '$') {
      const std::size_t past = skip_dollar_quoted(script, i);
      i = past == i ? i + 1 : past;
    } else if (c == '-' && next == '-') {
      i = std::min(script.find('\n', i), n);  // the line feed itself is ordinary
    } else if (c == '/' && next == '*') {
      i = skip_block_comment(script, i);
    } else if (c == ';') {
      out.push(start, i);
      start = ++i;
    } else {
      ++i;
    }
  }
  out.push(start, n);
  return out.take();
}

std::string_view strip_leading_comments(std::string_view text) {
  while (true) {
    text = trim_front(text);
    if (text.starts_with("--")) {
      text.remove_prefix(std::min(text.find('\n'), text.size()));
    } else if (text.starts_with("/*")) {
      text.remove_prefix(skip_block_comment(text, 0));
    } else {
      return text;
    }
  }
}

StatementKind classify(std::string_view sql) {
  std::string_view rest = strip_leading_comments(sql);
  while (true) {
    if (std::size_t n = space_at_front(rest)) {
      rest.remove_prefix(n);
    } else if (rest.starts_with('(')) {
      rest.remove_prefix(1);
    } else {
      break;
    }
  }
  // The longest form needs five words: create or replace temporary table.
  std::array<std::string, 5> words;
  std::size_t count = 0;
  while (count < words.size() && !rest.empty()) {
    std::size_t len = 0;
    while (len < rest.size() && space_at_front(rest.substr(len)) == 0) ++len;
    std::string_view word = rest.substr(0, len);
    rest = trim_front(rest.substr(len));
    while (word.starts_with('(')) word.remove_prefix(1);
    while (word.ends_with('(')) word.remove_suffix(1);
    std::string& w = words[count++];
    w.assign(word);
    for (char& ch : w)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  if (count == 0) return StatementKind::Other;
  if (words[0] == "select") return StatementKind::Read;
  // `with` reads only when none of its statements writes.
  if (words[0] == "with") return modifies_data(sql) ? StatementKind::Other : StatementKind::Read;
  if (words[0] != "create") return StatementKind::Other;
  const std::size_t k = words[1] == "or" && words[2] == "replace" ? 3 : 1;  // 0-based
  if ((words[k] == "temp" || words[k] == "temporary") &&
      (words[k + 1] == "table" || words[k + 1] == "view"))
    return StatementKind::TempSetup;
  return StatementKind::Other;
}

}  // namespace qel_core::sqlsplit
