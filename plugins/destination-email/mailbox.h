#pragma once
// E-mail mailboxes: `Name <local@domain>` or a bare `local@domain`, read
// from what users write in profiles and report options.
//
//   auto box = mailbox::parse("\"Doe, Jane\" <jane@example.com>");
//   // box->name == "Doe, Jane", box->address == "jane@example.com"
//
// Addresses are plain ASCII (no SMTPUTF8); display names may be any UTF-8.
// Control characters are refused everywhere, so nothing parsed here can
// break a header line.

#include <string>
#include <string_view>

#include "result/result.h"

namespace destination_email::mailbox {

struct Mailbox {
  std::string name;     // the display name, unquoted; empty when none was given
  std::string address;  // local@domain as written (a quoted local part keeps its quotes)

  friend bool operator==(const Mailbox&, const Mailbox&) = default;
};

/// Reads one mailbox from the whole of `text` (no surrounding white space
/// expected). The error text says what is wrong, e.g. "missing `@`".
[[nodiscard]] result::Result<Mailbox> parse(std::string_view text);

/// The part of the address after its last "@".
std::string_view domain(const Mailbox& box);

}  // namespace destination_email::mailbox
