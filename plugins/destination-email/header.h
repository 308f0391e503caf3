#pragma once
// Header fields of the outgoing message, written so that any text a user or
// a template supplies stays inside its own header: line breaks are dropped,
// non-ASCII text is encoded (RFC 2047 words, RFC 2231 file names) and long
// lines are folded.

#include <string>
#include <string_view>
#include <vector>

#include "plugins/destination-email/mailbox.h"

namespace destination_email::header {

/// "Name: value\r\n" for free text such as the subject: CR and LF become
/// spaces, non-ASCII text goes out as UTF-8 encoded words.
std::string unstructured(std::string_view name, std::string_view value);

/// "Name: a, b\r\n" for a list of mailboxes, display names quoted or
/// encoded as needed; one mailbox per line after the first.
std::string mailboxes(std::string_view name, const std::vector<mailbox::Mailbox>& boxes);

/// The file-name parameters of an attachment's Content-Disposition, each
/// after ";" on its own folded line: `filename*=UTF-8''...` when the name
/// isn't plain printable ASCII, then `filename="..."` with an ASCII
/// rendering of the name. Control characters become "_" in both.
std::string filename_parameters(std::string_view file_name);

/// The name as a quoted-string with only printable ASCII: other characters
/// become "_", quotes and backslashes are escaped.
std::string quoted_ascii(std::string_view text);

}  // namespace destination_email::header
