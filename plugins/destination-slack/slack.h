#pragma once
// The `qel-destination-slack` plugin object: all output files of a binding
// are uploaded and shared at once into one channel or direct message.

#include <string>
#include <vector>

#include "qel-protocol/plugin/interfaces.h"
#include "qel-protocol/plugin/serve.h"

namespace destination_slack {

qel_protocol::plugin::PluginMeta meta();

class Slack : public qel_protocol::plugin::Destination {
 public:
  std::vector<qel_protocol::msg::ConnectionField> connection_fields() override;
  std::vector<qel_protocol::options::OptionField> options() override;
  std::vector<std::string> validate(const qel_protocol::Json& options) override;
  /// Returns "slack <conversation>" or "slack <conversation>: <permalinks>".
  [[nodiscard]] result::Result<std::string> deliver_files(const qel_protocol::plugin::Delivery& delivery) override;
};

}  // namespace destination_slack
