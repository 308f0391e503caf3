/*
 * Turns option values into mailboxes or a single error. A value is first broken into raw pieces,
 * which are then trimmed and parsed in order, so a wrong type anywhere in a list is reported
 * before any bad address. The first error ends the reading of that value. The check over the
 * options does the same reading and keeps only the error texts.
 */
#include "plugins/destination-email/recipients.h"

#include "qel-protocol/internal/utf8.h"
#include "qel-protocol/options.h"

namespace destination_email::recipients {
namespace {

using qel_protocol::Json;

std::string_view trim(std::string_view text) { return qel_protocol::detail::trim_white_space(text); }

// One template entry is enough to make `validate` skip the whole list, its plain entries included.
bool holds_template(const Json& value) {
  if (value.is_string()) return qel_protocol::options::is_template(value.get_ref<const std::string&>());
  if (value.is_array()) {
    for (const auto& entry : value) {
      if (entry.is_string() && qel_protocol::options::is_template(entry.get_ref<const std::string&>())) return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> option_str(const Json& options, std::string_view name) {
  const auto it = options.find(name);
  if (it == options.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

result::Result<mailbox::Mailbox> parse_mailbox(std::string_view text, std::string_view field) {
  auto box = mailbox::parse(trim(text));
  // Quotes the text as passed, not its trimmed form, so outer blanks show in the error.
  if (!box) return result::fail("`{}`: `{}` isn't a valid email address ({})", field, text, box.error().message);
  return box;
}

result::Result<std::vector<mailbox::Mailbox>> addresses(const Json& value, std::string_view field) {
  std::vector<std::string> pieces;
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    std::size_t start = 0;
    while (true) {
      const auto comma = text.find(',', start);
      // For the last piece `comma` is npos, so the count exceeds what is left and substr stops at
      // the end: "a,b" gives "a" from 0, then "b" from 2.
      pieces.push_back(text.substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  } else if (value.is_array()) {
    for (const auto& entry : value) {
      if (!entry.is_string()) return result::fail("`{}` entries must be strings, got {}", field, qel_protocol::compact(entry));
      pieces.push_back(entry.get<std::string>());
    }
  } else {
    return result::fail("`{}` must be an address or a list, got {}", field, qel_protocol::compact(value));
  }
  std::vector<mailbox::Mailbox> boxes;
  for (const auto& piece : pieces) {
    const auto trimmed = trim(piece);
    // Lets a trailing or doubled comma pass; a value of blank pieces alone gives an empty list,
    // not an error.
    if (trimmed.empty()) continue;
    auto box = parse_mailbox(trimmed, field);
    if (!box) return tl::unexpected(box.error());
    boxes.push_back(std::move(*box));
  }
  return boxes;
}

std::vector<std::string> validate(const Json& options) {
  std::vector<std::string> problems;
  for (const char* name : {"to", "cc", "bcc"}) {
    const auto it = options.find(name);
    if (it == options.end() || holds_template(*it)) continue;
    // Goes on after a failure, so one call reports at most one problem for each option.
    if (auto read = addresses(*it, name); !read) problems.push_back(read.error().message);
  }
  return problems;
}

}  // namespace destination_email::recipients
