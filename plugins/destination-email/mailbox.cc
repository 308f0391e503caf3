/*
 * Reads one mailbox from text with a small recursive-descent parser and picks the domain out of a
 * finished address. The parser keeps a single cursor that its methods move forward as they accept
 * characters; the entry method first tries a display name and goes back to the start if no `<`
 * follows. Failures return as error results that name the offending character or part, and the
 * whole text has to be used up for a success.
 */
#include "plugins/destination-email/mailbox.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace destination_email::mailbox {
namespace {

bool is_atext(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // `strchr` also matches the terminating NUL, so without the first test a NUL byte would pass as
  // an address character.
  return c != '\0' && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr;
}

bool is_white(char c) { return c == ' ' || c == '\t'; }

// Taking `unsigned char` keeps UTF-8 bytes from 0x80 up out of the control range; as signed values
// they would be below 0x20.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// How a character is shown in an error text.
std::string shown(char c) {
  // Control characters are spelled out to keep the error text readable: byte 7 is shown as `\x07`.
  if (is_control(static_cast<unsigned char>(c))) return fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
  return fmt::format("`{}`", c);
}

// Meant for one parse: the cursor isn't rewound between calls, and the text is held as a view that
// must outlive the parser.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  result::Result<Mailbox> mailbox() {
    if (text_.empty()) return result::fail("the address is empty");
    // A display name is a run of words before "<"; a bare address has none.
    auto name = phrase();
    // A broken quote ends the parse here, even if the text was meant as a bare address with a
    // quoted local part.
    if (!name) return tl::unexpected(name.error());
    skip_white();
    if (at('<')) {
      ++pos_;
      auto address = addr_spec();
      if (!address) return tl::unexpected(address.error());
      // `unexpected` reads the character at the cursor, so the end of the text needs its own
      // message.
      if (!at('>')) return pos_ < text_.size() ? unexpected() : result::fail("missing `>`");
      ++pos_;
      if (pos_ != text_.size()) return unexpected();
      return Mailbox{*name, *address};
    }
    pos_ = 0;
    auto address = addr_spec();
    if (!address) return tl::unexpected(address.error());
    if (pos_ != text_.size()) return unexpected();
    return Mailbox{"", *address};
  }

 private:
  bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  void skip_white() {
    while (pos_ < text_.size() && is_white(text_[pos_])) ++pos_;
  }
  // Must be called with the cursor inside the text, since it reads the character there.
  tl::unexpected<result::Error> unexpected() const { return result::fail("unexpected {}", shown(text_[pos_])); }

  // Words of a display name: atoms (with "." and any non-ASCII byte, as
  // people write names) and quoted strings, joined by one space.
  result::Result<std::string> phrase() {
    std::string name;
    while (true) {
      skip_white();
      std::string word;
      if (at('"')) {
        auto quoted = quoted_string();
        if (!quoted) return tl::unexpected(quoted.error());
        word = *quoted;
      } else {
        const std::size_t start = pos_;
        while (pos_ < text_.size() &&
               (is_atext(text_[pos_]) || text_[pos_] == '.' || static_cast<unsigned char>(text_[pos_]) >= 0x80))
          ++pos_;
        if (pos_ == start) break;
        word = text_.substr(start, pos_ - start);
      }
      if (!name.empty()) name += ' ';
      name += word;
    }
    return name;
  }

  // The content of a quoted string, backslash escapes undone.
  result::Result<std::string> quoted_string() {
    ++pos_;  // the opening quote
    std::string out;
    while (pos_ < text_.size()) {
      char c = text_[pos_++];
      if (c == '"') return out;
      if (c == '\\') {
        if (pos_ == text_.size()) break;
        // The escaped character still goes through the control check below, so a backslash can't
        // bring in a line break. A backslash at the very end counts as an unclosed quote.
        c = text_[pos_++];
      }
      if (is_control(static_cast<unsigned char>(c)) && c != '\t') return result::fail("{} in a quoted string", shown(c));
      out += c;
    }
    return result::fail("unclosed quote");
  }

  // The parts are checked while the cursor moves over them, then the address is cut from the
  // original text, which keeps quotes and backslashes as written.
  result::Result<std::string> addr_spec() {
    const std::size_t start = pos_;
    if (at('"')) {
      if (auto quoted = quoted_string(); !quoted) return tl::unexpected(quoted.error());
      // `quoted_string` accepts non-ASCII bytes because display names may have them, so a local
      // part needs this extra check.
      for (char c : text_.substr(start, pos_ - start)) {
        if (static_cast<unsigned char>(c) >= 0x80) return result::fail("non-ASCII characters in the local part");
      }
    } else if (auto local = dot_atom("local part"); !local) {
      return tl::unexpected(local.error());
    }
    if (!at('@')) {
      if (pos_ < text_.size() && text_[pos_] != '>' && !is_white(text_[pos_])) return unexpected();
      return result::fail("missing `@`");
    }
    ++pos_;
    if (at('[')) {
      const auto close = text_.find(']', pos_);
      if (close == std::string_view::npos) return result::fail("unclosed `[` in the domain");
      // The cursor is still on `[`, hence the `+ 1`. Refusing control bytes also keeps NUL out, so
      // `inet_pton` sees the whole literal.
      for (std::size_t i = pos_ + 1; i < close; ++i) {
        const auto c = static_cast<unsigned char>(text_[i]);
        if (c <= 0x20 || c >= 0x7f || c == '[' || c == '\\') return result::fail("invalid character in the domain literal");
      }
      // An address literal holds an address, as RFC 5321 writes them.
      const std::string literal(text_.substr(pos_ + 1, close - pos_ - 1));
      // Large enough for either address family; only the return values matter. The `+ 5` below
      // skips the `IPv6:` prefix.
      in6_addr ip;
      const bool v4 = ::inet_pton(AF_INET, literal.c_str(), &ip) == 1;
      const bool v6 = literal.starts_with("IPv6:") && ::inet_pton(AF_INET6, literal.c_str() + 5, &ip) == 1;
      if (!v4 && !v6) return result::fail("the domain literal `[{}]` is no IPv4 or IPv6: address", literal);
      pos_ = close + 1;
    } else if (auto host = domain_name(); !host) {
      return tl::unexpected(host.error());
    }
    return std::string(text_.substr(start, pos_ - start));
  }

  result::Result<void> dot_atom(std::string_view what) {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && (is_atext(text_[pos_]) || text_[pos_] == '.')) ++pos_;
    const auto atom = text_.substr(start, pos_ - start);
    if (atom.empty()) {
      if (pos_ < text_.size() && static_cast<unsigned char>(text_[pos_]) >= 0x80)
        return result::fail("non-ASCII characters in the {}", what);
      if (at('@')) return result::fail("the {} is empty", what);
      return pos_ < text_.size() ? unexpected() : result::fail("missing `@`");
    }
    // The run isn't empty at this point, which `front` and `back` rely on. Refuses `.a`, `a.` and
    // `a..b`.
    if (atom.front() == '.' || atom.back() == '.' || atom.find("..") != std::string_view::npos)
      return result::fail("misplaced `.` in the {}", what);
    // The scan stops at a non-ASCII byte, so `jös` gets here with `j` accepted; this names the
    // real cause instead of a missing `@`.
    if (pos_ < text_.size() && static_cast<unsigned char>(text_[pos_]) >= 0x80)
      return result::fail("non-ASCII characters in the {}", what);
    return {};
  }

  // Host-name labels: letters, digits and "-", separated by single dots.
  result::Result<void> domain_name() {
    const std::size_t start = pos_;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) break;
      ++pos_;
    }
    const auto host = text_.substr(start, pos_ - start);
    if (host.empty()) {
      if (pos_ < text_.size() && static_cast<unsigned char>(text_[pos_]) >= 0x80)
        return result::fail("non-ASCII characters in the domain");
      // At `>` or the end there is no wrong character to show, so the domain is reported as empty.
      return pos_ < text_.size() && text_[pos_] != '>' ? unexpected() : result::fail("the domain is empty");
    }
    if (host.front() == '.' || host.back() == '.' || host.find("..") != std::string_view::npos)
      return result::fail("misplaced `.` in the domain");
    // A host name: labels of at most 63 characters that neither start nor
    // end with "-".
    if (host.size() > 253) return result::fail("the domain is longer than 253 characters");
    // The dot checks above rule out empty labels, so `front` and `back` are valid here. For the
    // last label `find` returns `npos`, which `min` turns into the host's size; `start` then lies
    // past the end and the loop stops.
    for (std::size_t start = 0; start < host.size();) {
      const std::size_t end = std::min(host.find('.', start), host.size());
      const auto label = host.substr(start, end - start);
      if (label.size() > 63) return result::fail("a label of the domain is longer than 63 characters");
      if (label.front() == '-' || label.back() == '-') return result::fail("misplaced `-` in the domain");
      start = end + 1;
    }
    if (pos_ < text_.size() && static_cast<unsigned char>(text_[pos_]) >= 0x80)
      return result::fail("non-ASCII characters in the domain");
    return {};
  }

  std::string_view text_;
  // Never exceeds the size of `text_`; it equals the size once everything is read.
  std::size_t pos_ = 0;
};

}  // namespace

result::Result<Mailbox> parse(std::string_view text) { return Parser(text).mailbox(); }

std::string_view domain(const Mailbox& box) {
  // Searches from the right because a quoted local part may hold an `@`: `"a@b"@example.com` gives
  // `example.com`. The result points into `box` and is valid only while that address is alive and
  // unchanged.
  const auto at = box.address.rfind('@');
  return at == std::string::npos ? std::string_view() : std::string_view(box.address).substr(at + 1);
}

}  // namespace destination_email::mailbox
