#pragma once
// The MIME message of a plan: headers (Date and Message-ID included), a
// text part and one base64 attachment per file, every line ending in CRLF.

#include <ctime>
#include <string>
#include <string_view>

#include "plugins/destination-email/plan.h"
#include "result/result.h"

namespace destination_email::message {

struct Message {
  std::string message_id;  // the header's value, "<...@sender-domain>"
  std::string bytes;       // what goes after DATA
};

/// Builds the message sent at `now`. Bcc recipients are left out of the
/// headers: they only get the message through the envelope. Each
/// attachment's bytes are released once encoded, so the file and its
/// encoding are not held twice.
[[nodiscard]] result::Result<Message> build(plan::Plan& plan, std::time_t now);

/// `text` with every line ending (CRLF, lone CR, lone LF) as CRLF.
std::string crlf(std::string_view text);

/// Quoted-printable (RFC 2045) of CRLF-ended text, lines at most 76 long.
std::string quoted_printable(std::string_view text);

}  // namespace destination_email::message
