/*
 * Checks a JSON text and appends its compact form in one pass from left to right. A loop reads one
 * value at a time and keeps the open containers in a vector, so nesting costs heap memory and not
 * call depth. The token readers share one position and one output, and write as they go, which is
 * why a failure can leave a partial text. Numbers are copied as spelled, while strings are decoded
 * and written again with a fixed choice of escapes.
 */
#include "plugins/source-postgres/json_text.h"

#include <cstdint>
#include <vector>

namespace source_postgres::json_text {
namespace {

// Holds a view of the input and a reference to the output, so both must outlive it. The position
// isn't reset by run, so one object serves one run.
class Compactor {
 public:
  Compactor(std::string_view in, std::string& out) : in_(in), out_(out) {}

  // The outer loop expects a value, the inner loop what may follow one. For `[1,{"a":2}]`, `[` is
  // pushed, 1 completes, the comma asks for another value, `{` is pushed with its key read, 2
  // completes, then `}` and `]` empty the stack and the end of input means success.
  result::Result<void> run() {
    // Containers still open, innermost last: '{' or '['.
    std::vector<char> open;
    skip_space();
    for (;;) {
      const Start start = value(open);
      if (start == Start::Bad) return fail();
      if (start == Start::Opened) continue;  // its first element comes next
      // After a complete value: close containers or move to the next member.
      for (;;) {
        skip_space();
        if (open.empty()) {
          // The outermost value is complete here, so anything left over, as in `[1] 2`, is an
          // error.
          if (pos_ != in_.size()) return fail();
          return {};
        }
        if (pos_ == in_.size()) return fail();
        const char c = in_[pos_];
        if (c == ',') {
          out_.push_back(',');
          ++pos_;
          skip_space();
          // An object needs a key before its next value, an array doesn't. A trailing comma is
          // refused either way: `}` isn't a key, and `]` can't start a value.
          if (open.back() == '{' && !key()) return fail();
          break;
        }
        // The closer must match the innermost container, so `[1}` fails. A closed container is
        // itself a complete value, hence the inner loop goes on.
        if ((c == '}' && open.back() == '{') || (c == ']' && open.back() == '[')) {
          out_.push_back(c);
          ++pos_;
          open.pop_back();
          continue;
        }
        return fail();
      }
    }
  }

 private:
  static result::Result<void> fail() { return result::fail("invalid JSON"); }

  void skip_space() {
    while (pos_ < in_.size() &&
           (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r'))
      ++pos_;
  }

  enum class Start { Bad, Complete, Opened };

  // The start of one value: a scalar or an empty container is complete; a
  // container with elements is pushed on `open`, with its first key read.
  Start value(std::vector<char>& open) {
    if (pos_ == in_.size()) return Start::Bad;
    const char c = in_[pos_];
    if (c == '{' || c == '[') {
      out_.push_back(c);
      ++pos_;
      skip_space();
      const char close = c == '{' ? '}' : ']';
      // Empty containers are settled here because run expects a value after Opened, and a closing
      // bracket isn't one.
      if (pos_ < in_.size() && in_[pos_] == close) {
        out_.push_back(close);
        ++pos_;
        return Start::Complete;
      }
      open.push_back(c);
      if (c == '{' && !key()) return Start::Bad;
      skip_space();
      return Start::Opened;
    }
    bool ok = false;
    if (c == '"') ok = string();
    else if (c == '-' || (c >= '0' && c <= '9')) ok = number();
    else ok = literal("true") || literal("false") || literal("null");
    return ok ? Start::Complete : Start::Bad;
  }

  // A member's key and its colon.
  bool key() {
    if (pos_ == in_.size() || in_[pos_] != '"' || !string()) return false;
    skip_space();
    if (pos_ == in_.size() || in_[pos_] != ':') return false;
    out_.push_back(':');
    ++pos_;
    skip_space();
    return true;
  }

  bool literal(std::string_view word) {
    // substr stops at the end of the input, so a cut-off word such as `tru` simply compares
    // unequal. A mismatch writes and skips nothing, so the next word can be tried from the same
    // place.
    if (in_.substr(pos_, word.size()) != word) return false;
    out_.append(word);
    pos_ += word.size();
    return true;
  }

  bool digits() {
    const std::size_t start = pos_;
    while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  // Copied as written: the grammar is checked, the value never converted.
  bool number() {
    const std::size_t start = pos_;
    if (in_[pos_] == '-') ++pos_;
    // A leading 0 ends the integer part. Of `01` only the `0` is taken, and run then refuses the
    // `1`, as it isn't a comma, a closer or the end.
    if (pos_ < in_.size() && in_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    if (pos_ < in_.size() && in_[pos_] == '.') {
      ++pos_;
      if (!digits()) return false;
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (!digits()) return false;
    }
    out_.append(in_.substr(start, pos_ - start));
    return true;
  }

  bool hex4(std::uint32_t& unit) {
    // The position never passes the end of the input, so this unsigned subtraction can't wrap.
    if (in_.size() - pos_ < 4) return false;
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = in_[pos_++];
      unit <<= 4;
      if (h >= '0' && h <= '9') unit |= h - '0';
      else if (h >= 'a' && h <= 'f') unit |= h - 'a' + 10;
      else if (h >= 'A' && h <= 'F') unit |= h - 'A' + 10;
      else return false;
    }
    return true;
  }

  void escape_unit(std::uint32_t unit) {
    static constexpr char kHex[] = "0123456789abcdef";
    // Shifts bind tighter than `&`, so each index is one 4-bit digit, highest first: 0xD800 gives
    // d, 8, 0, 0.
    const char text[6] = {'\\', 'u', kHex[unit >> 12 & 0xF], kHex[unit >> 8 & 0xF],
                          kHex[unit >> 4 & 0xF], kHex[unit & 0xF]};
    out_.append(text, 6);
  }

  // Writes one decoded character. The slash has no case here, so `\/` comes out as a plain `/`. In
  // UTF-8 the lead byte takes the top bits and each later byte six more: 0xE9 becomes 0xC0 | 3 and
  // 0x80 | 0x29, the bytes C3 A9. Surrogates must go to escape_unit instead.
  void put_code_point(std::uint32_t cp) {
    switch (cp) {
      case '"': out_ += "\\\""; return;
      case '\\': out_ += "\\\\"; return;
      case '\b': out_ += "\\b"; return;
      case '\f': out_ += "\\f"; return;
      case '\n': out_ += "\\n"; return;
      case '\r': out_ += "\\r"; return;
      case '\t': out_ += "\\t"; return;
      default: break;
    }
    if (cp < 0x20) {
      escape_unit(cp);
    } else if (cp < 0x80) {
      out_.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out_.push_back(static_cast<char>(0xC0 | cp >> 6));
      out_.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out_.push_back(static_cast<char>(0xE0 | cp >> 12));
      out_.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
      out_.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out_.push_back(static_cast<char>(0xF0 | cp >> 18));
      out_.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
      out_.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
      out_.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Must be called with the position on the opening quote; it serves keys and values alike.
  bool string() {
    out_.push_back('"');
    ++pos_;
    for (;;) {
      // Plain bytes (UTF-8 included, which the server has checked) run through.
      const std::size_t start = pos_;
      while (pos_ < in_.size() && in_[pos_] != '"' && in_[pos_] != '\\' &&
             static_cast<unsigned char>(in_[pos_]) >= 0x20)
        ++pos_;
      out_.append(in_.substr(start, pos_ - start));
      if (pos_ == in_.size()) return false;
      const char c = in_[pos_++];
      if (c == '"') {
        out_.push_back('"');
        return true;
      }
      if (c != '\\') return false;  // a raw control character
      if (pos_ == in_.size()) return false;
      const char e = in_[pos_++];
      switch (e) {
        case '"': case '\\': case '/': put_code_point(static_cast<unsigned char>(e)); break;
        case 'b': put_code_point('\b'); break;
        case 'f': put_code_point('\f'); break;
        case 'n': put_code_point('\n'); break;
        case 'r': put_code_point('\r'); break;
        case 't': put_code_point('\t'); break;
        case 'u': {
          std::uint32_t unit = 0;
          if (!hex4(unit)) return false;
          // A high surrogate may be the first half of a pair. D83D followed by DE00 gives 0x10000
          // + (0x3D << 10) + 0x200 = 0x1F600.
          if (unit >= 0xD800 && unit <= 0xDBFF && in_.substr(pos_, 2) == "\\u") {
            const std::size_t back = pos_;
            pos_ += 2;
            std::uint32_t low = 0;
            if (!hex4(low)) return false;
            if (low >= 0xDC00 && low <= 0xDFFF) {
              put_code_point(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
              break;
            }
            pos_ = back;
          }
          // A lone surrogate has no UTF-8 form (plain `json` accepts one):
          // it stays an escape rather than failing the whole value.
          if (unit >= 0xD800 && unit <= 0xDFFF) escape_unit(unit);
          else put_code_point(unit);
          break;
        }
        default: return false;
      }
    }
  }

  std::string_view in_;
  std::string& out_;
  std::size_t pos_ = 0;
};

}  // namespace

result::Result<void> compact(std::string_view in, std::string& out) { return Compactor(in, out).run(); }

}  // namespace source_postgres::json_text
