#pragma once
// The `qel-destination-email` plugin object: all output files of a binding
// go out as the attachments of one e-mail.

#include <string>
#include <vector>

#include "qel-protocol/plugin/interfaces.h"
#include "qel-protocol/plugin/serve.h"

namespace destination_email {

qel_protocol::plugin::PluginMeta meta();

class Email : public qel_protocol::plugin::Destination {
 public:
  std::vector<qel_protocol::msg::ConnectionField> connection_fields() override;
  std::vector<qel_protocol::options::OptionField> options() override;
  std::vector<std::string> validate(const qel_protocol::Json& options) override;
  /// Returns "email <message-id> to N recipient(s)".
  [[nodiscard]] result::Result<std::string> deliver_files(const qel_protocol::plugin::Delivery& delivery) override;
};

}  // namespace destination_email
