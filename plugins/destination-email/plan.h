#pragma once
// What one delivery will send, worked out from the request before anything
// touches the network: sender, recipients, subject, body and the files.

#include <cstdint>
#include <string>
#include <vector>

#include "plugins/destination-email/mailbox.h"
#include "qel-protocol/json.h"
#include "qel-protocol/plugin/interfaces.h"
#include "result/result.h"

namespace destination_email::plan {

struct Attachment {
  std::string name;   // the file name the recipient sees
  std::string bytes;  // the whole file
};

struct Plan {
  mailbox::Mailbox from;
  std::vector<mailbox::Mailbox> to, cc, bcc;
  std::string subject;
  std::string body;
  std::vector<Attachment> attachments;  // in the delivery's file order

  std::size_t recipient_count() const { return to.size() + cc.size() + bcc.size(); }
};

/// Reads the sender and recipients, checks the attachment size limit
/// against the files' sizes and only then reads the files.
[[nodiscard]] result::Result<Plan> make_plan(const qel_protocol::plugin::Delivery& delivery);

/// The `max_attachment_mb` limit of the profile, in megabytes (20 when unset).
[[nodiscard]] result::Result<double> size_limit(const qel_protocol::Json& connection);

/// Fails when `total_bytes` exceed `limit_mb` megabytes (equal passes).
[[nodiscard]] result::Result<void> check_size(std::uint64_t total_bytes, double limit_mb);

}  // namespace destination_email::plan
