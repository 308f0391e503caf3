#pragma once
// The `qel-destination-sftp` plugin object: one file per delivery to an SSH
// server over SFTP, after its host key was checked.

#include <optional>
#include <string>
#include <vector>

#include "qel-protocol/plugin/interfaces.h"
#include "qel-protocol/plugin/serve.h"

namespace destination_sftp {

qel_protocol::plugin::PluginMeta meta();

class Sftp : public qel_protocol::plugin::Destination {
 public:
  std::vector<qel_protocol::msg::ConnectionField> connection_fields() override;
  /// Returns "sftp://{user}@{host}:{port}/{remote path without leading /}".
  result::Result<std::string> deliver(const std::string& local_path, const std::optional<std::string>& remote_path,
                                      const qel_protocol::Json& connection) override;
};

}  // namespace destination_sftp
