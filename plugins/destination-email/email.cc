/*
 * Describes the plugin's connection fields and options, and delivers a set of files as one e-mail.
 * A delivery passes through a plan, an SMTP envelope, the built message and the server settings
 * before it is sent. Each step depends on the success of the ones before it, and the first failure
 * ends the delivery with its error.
 */
#include "plugins/destination-email/email.h"

#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "plugins/destination-email/message.h"
#include "plugins/destination-email/plan.h"
#include "plugins/destination-email/recipients.h"
#include "plugins/destination-email/smtp.h"

namespace destination_email {

namespace msg = qel_protocol::msg;
namespace options = qel_protocol::options;

qel_protocol::plugin::PluginMeta meta() { return {"email", "0.0.1-alpha-6", {"multi_file"}}; }

std::vector<msg::ConnectionField> Email::connection_fields() {
  std::vector<msg::ConnectionField> fields{
      msg::ConnectionField("host", "SMTP server host"),
      msg::ConnectionField("port", "SMTP port (587 for starttls, 465 for implicit TLS)"),
      msg::ConnectionField("tls", "starttls, implicit or none"),
      msg::ConnectionField("username", "SMTP username"),
      msg::ConnectionField("password", "SMTP password"),
      msg::ConnectionField("from", "sender address, e.g. \"Reports <reports@example.com>\""),
      msg::ConnectionField("to", "default recipients when a report names none"),
      msg::ConnectionField("cc", "default cc recipients"),
      msg::ConnectionField("bcc", "default bcc recipients"),
      msg::ConnectionField("max_attachment_mb", "largest total attachment size to send"),
      msg::ConnectionField("tls_accept_invalid_certs", "accept a self-signed server certificate"),
  };
  // These indexes are positions in the list above: 0 is `host`, 2 `tls`, 4 `password`, 5 `from`, 9
  // `max_attachment_mb` and 10 `tls_accept_invalid_certs`. A field inserted anywhere but at the
  // end shifts them, and the flags and defaults then land on the wrong fields.
  fields[0].required = true;
  fields[2].default_value = "starttls";
  fields[4].secret = true;
  fields[5].required = true;
  fields[9].default_value = 20;
  fields[10].default_value = false;
  return fields;
}

std::vector<options::OptionField> Email::options() {
  using options::OptionField;
  using options::OptionType;
  return {
      OptionField("to", OptionType::Strings, "recipients: an address, a comma-separated string or a list"),
      OptionField("cc", OptionType::Strings, "cc recipients"),
      OptionField("bcc", OptionType::Strings, "bcc recipients"),
      OptionField("subject", OptionType::String, "the subject line"),
      OptionField("body", OptionType::String, "the message text"),
      OptionField("attachment_name", OptionType::String, "the attachment's file name (single-file outputs)"),
  };
}

// Sees the options alone, so problems in the connection settings come up in `deliver_files`
// instead.
std::vector<std::string> Email::validate(const qel_protocol::Json& options) { return recipients::validate(options); }

result::Result<std::string> Email::deliver_files(const qel_protocol::plugin::Delivery& delivery) {
  auto plan = plan::make_plan(delivery);
  if (!plan) return tl::unexpected(plan.error());
  // The envelope takes bare addresses without display names. The cc and bcc recipients join the
  // same list as the others, because SMTP delivers to the envelope's recipients and not to those
  // named in the headers.
  smtp::Envelope envelope{plan->from.address, {}};
  for (const auto* list : {&plan->to, &plan->cc, &plan->bcc}) {
    for (const auto& box : *list) envelope.to.push_back(box.address);
  }
  // Counted here because the plan is emptied before the result text is written.
  const std::size_t recipients = plan->recipient_count();

  auto message = message::build(*plan, std::time(nullptr));
  if (!message) return result::fail("can't build the email: {}", message.error().message);
  plan = {};  // the attachments now live only in the message

  // The settings are read after the message is built, so when both would fail, the build error is
  // the one reported.
  auto server = smtp::Smtp::from_connection(delivery.connection);
  if (!server) return tl::unexpected(server.error());
  // With `tls` set to none no certificate is presented, so the warning would say nothing useful.
  // It goes to stderr and the delivery carries on.
  if (server->accept_invalid_certs && server->tls != smtp::Tls::None) {
    std::fprintf(stderr,
                 "warning: `tls_accept_invalid_certs` is on: the certificate chain of %s is not checked (its host "
                 "name still is)\n",
                 server->label().c_str());
  }
  // Sending comes last, so a failure in any earlier step returns before this call is reached.
  if (auto sent = server->send(envelope, message->bytes); !sent) return tl::unexpected(sent.error());
  return fmt::format("email {} to {} recipient{}", message->message_id, recipients, recipients == 1 ? "" : "s");
}

}  // namespace destination_email
