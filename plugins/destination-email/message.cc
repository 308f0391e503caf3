#include "plugins/destination-email/message.h"

#include <array>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "codec/base64.h"
#include "http/media_type.h"
#include "plugins/destination-email/header.h"

namespace destination_email::message {
namespace {

constexpr std::size_t kMaxLine = 998;    // RFC 5322, without the CRLF

result::Result<std::string> random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    return result::fail("no random bytes for the Message-ID");
  }
  std::string out;
  for (unsigned char c : raw) out += fmt::format("{:02x}", c);
  return out;
}

// RFC 5322 date-time in UTC, independent of the locale.
std::string date(std::time_t now) {
  static constexpr std::array<const char*, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm utc{};
  gmtime_r(&now, &utc);
  return fmt::format("{}, {} {} {} {:02}:{:02}:{:02} +0000", kDays[utc.tm_wday], utc.tm_mday, kMonths[utc.tm_mon],
                     utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

// Whether CRLF-ended text can go out as it is: ASCII without control
// characters other than tab and line ends, lines within the limit.
bool is_seven_bit(std::string_view text) {
  std::size_t line = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      ++i;
      line = 0;
      continue;
    }
    if (c >= 0x7f || (c < 0x20 && c != '\t')) return false;
    if (++line > kMaxLine) return false;
  }
  return true;
}

}  // namespace

std::string crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "\r\n";
    } else if (text[i] == '\n') {
      out += "\r\n";
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string quoted_printable(std::string_view text) {
  constexpr std::size_t kLine = 76;
  std::string out;
  std::size_t line = 0;
  auto put = [&](std::string_view piece) {
    // A soft line break ("=" at the end) keeps each line within 76.
    if (line + piece.size() > kLine - 1) {
      out += "=\r\n";
      line = 0;
    }
    out += piece;
    line += piece.size();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out += "\r\n";
      line = 0;
      ++i;
      continue;
    }
    const bool line_end_next = i + 1 == text.size() || (text[i + 1] == '\r');
    const bool literal = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !line_end_next);
    if (literal) put(std::string_view(reinterpret_cast<const char*>(&text[i]), 1));
    else put(fmt::format("={:02X}", c));
  }
  return out;
}

result::Result<Message> build(plan::Plan& plan, std::time_t now) {
  auto id = random_hex(16);
  auto boundary = random_hex(12);
  if (!id || !boundary) return result::fail("no random bytes for the Message-ID");
  Message message;
  // A bracketed domain literal keeps its brackets; id-right allows them.
  message.message_id = fmt::format("<{}@{}>", *id, mailbox::domain(plan.from));
  // "=_" never occurs in base64 or quoted-printable text, so no part can
  // hold a line that looks like the boundary.
  const std::string separator = "=_qel_" + *boundary;

  std::string& out = message.bytes;
  // Reserved once: growing a 27 MB string by doubling would hold two copies.
  std::size_t expected = 4096 + plan.body.size() * 3;
  for (const auto& a : plan.attachments)
    expected += 1024 + a.name.size() * 6 + codec::base64::lines_size(a.bytes.size());
  out.reserve(expected);
  out += "Date: " + date(now) + "\r\n";
  out += header::mailboxes("From", {plan.from});
  if (!plan.to.empty()) out += header::mailboxes("To", plan.to);
  if (!plan.cc.empty()) out += header::mailboxes("Cc", plan.cc);
  out += header::unstructured("Subject", plan.subject);
  out += "Message-ID: " + message.message_id + "\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: multipart/mixed;\r\n boundary=\"" + separator + "\"\r\n";
  out += "\r\n";

  const auto body = crlf(plan.body);
  out += "--" + separator + "\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\n";
  if (is_seven_bit(body)) {
    out += "Content-Transfer-Encoding: 7bit\r\n\r\n";
    out += body;
  } else {
    out += "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
    out += quoted_printable(body);
  }
  // The line break before a boundary belongs to the boundary: without this
  // one, a body ending in a line break would lose it.
  out += "\r\n";

  for (auto& attachment : plan.attachments) {
    out += "--" + separator + "\r\n";
    out += fmt::format("Content-Type: {};\r\n name={}\r\n", http::media_type(attachment.name),
                       header::quoted_ascii(attachment.name));
    out += "Content-Disposition: attachment" + header::filename_parameters(attachment.name) + "\r\n";
    out += "Content-Transfer-Encoding: base64\r\n\r\n";
    codec::base64::append_lines(out, attachment.bytes);
    std::string().swap(attachment.bytes);
  }
  out += "--" + separator + "--\r\n";
  return message;
}

}  // namespace destination_email::message
