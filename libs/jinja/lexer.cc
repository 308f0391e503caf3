#include "jinja/lexer.h"

#include <optional>

#include <utf8proc.h>

#include "utf8/utf8.h"

namespace jinja::lexer {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

void rstrip(std::string& s) {
  while (!s.empty() && is_space(s.back())) s.pop_back();
}

std::string_view lstrip(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  return s;
}

class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}

  Expected<std::vector<Token>> run() {
    while (pos_ < src_.size()) {
      std::size_t tag = find_tag(pos_);
      std::size_t data_end = tag == std::string_view::npos ? src_.size() : tag;
      std::string_view raw_data = src_.substr(pos_, data_end - pos_);
      std::uint32_t data_line = line_;
      count_lines(raw_data);
      std::string_view data = lstrip_next_ ? lstrip(raw_data) : raw_data;
      lstrip_next_ = false;
      for (char c : raw_data.substr(0, raw_data.size() - data.size()))
        if (c == '\n') ++data_line;
      std::string text(data);
      pos_ = data_end;
      if (tag != std::string_view::npos && tag + 2 < src_.size() && src_[tag + 2] == '-') rstrip(text);
      if (!text.empty()) out_.push_back({Tok::Data, data_line, std::move(text)});
      if (tag == std::string_view::npos) break;
      char kind = src_[tag + 1];
      if (kind == '#') {
        if (auto ok = comment(); !ok) return tl::unexpected(ok.error());
      } else if (kind == '%' && try_raw()) {
        if (auto ok = raw(); !ok) return tl::unexpected(ok.error());
      } else {
        if (auto ok = tag_body(kind == '{'); !ok) return tl::unexpected(ok.error());
      }
    }
    out_.push_back({Tok::Eof, unclosed_line_.value_or(line_), {}});
    return std::move(out_);
  }

 private:
  std::size_t find_tag(std::size_t from) const {
    for (std::size_t i = src_.find('{', from); i != std::string_view::npos; i = src_.find('{', i + 1)) {
      if (i + 1 < src_.size() && (src_[i + 1] == '{' || src_[i + 1] == '%' || src_[i + 1] == '#')) return i;
    }
    return std::string_view::npos;
  }

  void count_lines(std::string_view s) {
    for (char c : s)
      if (c == '\n') ++line_;
  }

  void advance(std::size_t n) {
    count_lines(src_.substr(pos_, n));
    pos_ += n;
  }

  tl::unexpected<Error> error(std::string detail, ErrorKind kind = ErrorKind::SyntaxError) const {
    Error e(kind, std::move(detail));
    e.set_place("", line_);
    return tl::unexpected(std::move(e));
  }

  Expected<void> comment() {
    std::size_t end = src_.find("#}", pos_ + 2);
    if (end == std::string_view::npos) {
      advance(src_.size() - pos_);
      return error("unexpected end of comment");
    }
    lstrip_next_ = src_[end - 1] == '-' && end - 1 >= pos_ + 2;
    advance(end + 2 - pos_);
    return {};
  }

  // Matches `{%-? raw -?%}` (or `endraw`) at `at`; returns the position after it.
  std::size_t match_keyword_tag(std::size_t at, std::string_view word, bool* strip_before, bool* strip_after) const {
    if (src_.compare(at, 2, "{%") != 0) return 0;
    std::size_t i = at + 2;
    *strip_before = i < src_.size() && src_[i] == '-';
    if (*strip_before) ++i;
    while (i < src_.size() && is_space(src_[i])) ++i;
    if (src_.compare(i, word.size(), word) != 0) return 0;
    i += word.size();
    while (i < src_.size() && is_space(src_[i])) ++i;
    *strip_after = i < src_.size() && src_[i] == '-';
    if (*strip_after) ++i;
    if (src_.compare(i, 2, "%}") != 0) return 0;
    return i + 2;
  }

  bool try_raw() const {
    bool a = false, b = false;
    return match_keyword_tag(pos_, "raw", &a, &b) != 0;
  }

  Expected<void> raw() {
    bool strip_before = false, strip_inside_start = false;
    std::size_t body = match_keyword_tag(pos_, "raw", &strip_before, &strip_inside_start);
    std::uint32_t body_line = line_;
    advance(body - pos_);
    for (std::size_t i = src_.find("{%", pos_); i != std::string_view::npos; i = src_.find("{%", i + 1)) {
      bool strip_inside_end = false, strip_after = false;
      std::size_t end = match_keyword_tag(i, "endraw", &strip_inside_end, &strip_after);
      if (end == 0) continue;
      std::string_view content = src_.substr(pos_, i - pos_);
      if (strip_inside_start) content = lstrip(content);
      std::string text(content);
      if (strip_inside_end) rstrip(text);
      if (!text.empty()) out_.push_back({Tok::Data, body_line, std::move(text)});
      advance(end - pos_);
      lstrip_next_ = strip_after;
      return {};
    }
    advance(src_.size() - pos_);
    return error("unexpected end of raw block");
  }

  Expected<void> tag_body(bool variable) {
    out_.push_back({variable ? Tok::VariableStart : Tok::BlockStart, line_, {}});
    advance(2);
    if (pos_ < src_.size() && src_[pos_] == '-') advance(1);
    const char closer = variable ? '}' : '%';
    int braces = 0;
    while (true) {
      while (pos_ < src_.size() && is_space(src_[pos_])) advance(1);
      if (pos_ >= src_.size()) {
        // The parser reports the unexpected end, where the tag was left
        // open (as Jinja does), not at the blank lines after it.
        unclosed_line_ = out_.back().line;
        return {};
      }
      char c = src_[pos_];
      if (braces == 0) {
        if (c == '-' && src_.compare(pos_ + 1, 2, std::string{closer, '}'}) == 0) {
          out_.push_back({variable ? Tok::VariableEnd : Tok::BlockEnd, line_, {}});
          advance(3);
          lstrip_next_ = true;
          return {};
        }
        if (c == closer && pos_ + 1 < src_.size() && src_[pos_ + 1] == '}') {
          out_.push_back({variable ? Tok::VariableEnd : Tok::BlockEnd, line_, {}});
          advance(2);
          return {};
        }
      }
      if (auto ok = token(braces); !ok) return ok;
    }
  }

  Expected<void> token(int& braces) {
    char c = src_[pos_];
    if (c == '"' || c == '\'') return string_literal();
    if (c >= '0' && c <= '9') return number();
    if (std::size_t n = ident_length(); n > 0) {
      out_.push_back({Tok::Ident, line_, std::string(src_.substr(pos_, n))});
      pos_ += n;
      return {};
    }
    static constexpr std::string_view two[] = {"//", "**", "==", "!=", "<=", ">="};
    for (auto op : two) {
      if (src_.compare(pos_, 2, op) == 0) {
        out_.push_back({Tok::Operator, line_, std::string(op)});
        pos_ += 2;
        return {};
      }
    }
    if (std::string_view("+-*/%~()[]{},.:|=<>").find(c) != std::string_view::npos) {
      if (c == '{') ++braces;
      if (c == '}' && braces > 0) --braces;
      out_.push_back({Tok::Operator, line_, std::string(1, c)});
      ++pos_;
      return {};
    }
    return error("unexpected character");
  }

  // Identifiers start with a letter or underscore and go on with letters,
  // digits, marks and connector punctuation, Unicode included.
  std::size_t ident_length() const {
    std::size_t i = pos_;
    bool first = true;
    while (i < src_.size()) {
      auto c = static_cast<unsigned char>(src_[i]);
      if (c < 0x80) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (!first && c >= '0' && c <= '9');
        if (!ok) break;
        ++i;
      } else {
        utf8proc_int32_t cp;
        auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(src_.data() + i),
                                  static_cast<utf8proc_ssize_t>(src_.size() - i), &cp);
        if (n <= 0) break;
        auto cat = utf8proc_category(cp);
        bool letter = cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT ||
                      cat == UTF8PROC_CATEGORY_LM || cat == UTF8PROC_CATEGORY_LO || cat == UTF8PROC_CATEGORY_NL;
        bool cont = cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_MC || cat == UTF8PROC_CATEGORY_ND ||
                    cat == UTF8PROC_CATEGORY_PC;
        if (!letter && (first || !cont)) break;
        i += static_cast<std::size_t>(n);
      }
      first = false;
    }
    return i - pos_;
  }

  Expected<void> number() {
    std::size_t i = pos_;
    std::string digits;
    bool is_float = false;
    auto take_digits = [&] {
      while (i < src_.size() && ((src_[i] >= '0' && src_[i] <= '9') || src_[i] == '_')) {
        if (src_[i] != '_') digits += src_[i];
        ++i;
      }
    };
    take_digits();
    if (i + 1 < src_.size() && src_[i] == '.' && src_[i + 1] >= '0' && src_[i + 1] <= '9') {
      is_float = true;
      digits += '.';
      ++i;
      take_digits();
    }
    if (i < src_.size() && (src_[i] == 'e' || src_[i] == 'E')) {
      std::size_t j = i + 1;
      if (j < src_.size() && (src_[j] == '+' || src_[j] == '-')) ++j;
      if (j < src_.size() && src_[j] >= '0' && src_[j] <= '9') {
        is_float = true;
        digits += 'e';
        digits.append(src_.substr(i + 1, j - i - 1));
        i = j;
        take_digits();
      }
    }
    out_.push_back({is_float ? Tok::Float : Tok::Integer, line_, std::move(digits)});
    pos_ = i;
    return {};
  }

  Expected<void> string_literal() {
    char quote = src_[pos_];
    std::uint32_t start_line = line_;
    std::string text;
    std::size_t i = pos_ + 1;
    bool bad_escape = false;
    while (true) {
      if (i >= src_.size()) {
        advance(src_.size() - pos_);
        return error("unexpected end of string");
      }
      char c = src_[i];
      if (c == quote) break;
      if (c != '\\') {
        text += c;
        ++i;
        continue;
      }
      if (i + 1 >= src_.size()) {
        ++i;
        continue;
      }
      char e = src_[i + 1];
      i += 2;
      switch (e) {
        case '\\': text += '\\'; break;
        case '"': text += '"'; break;
        case '\'': text += '\''; break;
        case '/': text += '/'; break;
        case 'b': text += '\b'; break;
        case 'f': text += '\f'; break;
        case 'n': text += '\n'; break;
        case 'r': text += '\r'; break;
        case 't': text += '\t'; break;
        case 'u': {
          auto hex4 = [&](std::size_t at, std::uint32_t& v) {
            if (at + 4 > src_.size()) return false;
            v = 0;
            for (std::size_t k = at; k < at + 4; ++k) {
              char h = src_[k];
              int d = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
              if (d < 0) return false;
              v = v * 16 + static_cast<std::uint32_t>(d);
            }
            return true;
          };
          std::uint32_t cp;
          if (!hex4(i, cp)) {
            bad_escape = true;
            break;
          }
          i += 4;
          if (cp >= 0xD800 && cp < 0xDC00) {
            std::uint32_t low;
            if (src_.compare(i, 2, "\\u") == 0 && hex4(i + 2, low) && low >= 0xDC00 && low < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              i += 6;
            } else {
              bad_escape = true;
              break;
            }
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            bad_escape = true;
            break;
          }
          utf8::append_char(cp, text);
          break;
        }
        default: bad_escape = true;
      }
    }
    advance(i + 1 - pos_);
    if (bad_escape) {
      Error err(ErrorKind::BadEscape);
      err.set_place("", start_line);
      return tl::unexpected(std::move(err));
    }
    out_.push_back({Tok::String, start_line, std::move(text)});
    return {};
  }

  std::string_view src_;
  std::size_t pos_ = 0;
  std::uint32_t line_ = 1;
  std::optional<std::uint32_t> unclosed_line_;  // last token's line in a tag the input ended in
  bool lstrip_next_ = false;
  std::vector<Token> out_;
};

}  // namespace

Expected<std::vector<Token>> tokenize(std::string_view source, const Options& options) {
  if (!options.keep_trailing_newline && !source.empty() && source.back() == '\n') {
    source.remove_suffix(1);
    if (!source.empty() && source.back() == '\r') source.remove_suffix(1);
  }
  return Lexer(source).run();
}

}  // namespace jinja::lexer
