#pragma once
// Reading the address options (`to`, `cc`, `bcc`, and `from` of the
// profile) into mailboxes, with the texts users see when one is wrong.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/destination-email/mailbox.h"
#include "qel-protocol/json.h"
#include "result/result.h"

namespace destination_email::recipients {

/// The option's text exactly as written (an empty text counts); none when
/// absent or null. The runtime's option check has refused other types.
std::optional<std::string> option_str(const qel_protocol::Json& options, std::string_view name);

/// One mailbox from `text` (trimmed first); `field` names it in the error
/// "`{field}`: `{text}` isn't a valid email address ({why})".
[[nodiscard]] result::Result<mailbox::Mailbox> parse_mailbox(std::string_view text, std::string_view field);

/// The mailboxes of an option or profile value: a text is split at every
/// ",", a list gives one address per entry; blank pieces are dropped.
[[nodiscard]] result::Result<std::vector<mailbox::Mailbox>> addresses(const qel_protocol::Json& value,
                                                                      std::string_view field);

/// The address problems of a report's options, `to`, `cc`, `bcc` in that
/// order; values still holding template text are left for later.
std::vector<std::string> validate(const qel_protocol::Json& options);

}  // namespace destination_email::recipients
