#pragma once
// The `qel-destination-ftp` plugin object: one file per delivery to an FTP
// server, in plain FTP or explicit FTPS (AUTH TLS).

#include <optional>
#include <string>
#include <vector>

#include "qel-protocol/plugin/interfaces.h"
#include "qel-protocol/plugin/serve.h"

namespace destination_ftp {

qel_protocol::plugin::PluginMeta meta();

class Ftp : public qel_protocol::plugin::Destination {
 public:
  std::vector<qel_protocol::msg::ConnectionField> connection_fields() override;
  /// Returns "ftp://{user}@{host}:{port}/{remote path without leading /}".
  result::Result<std::string> deliver(const std::string& local_path, const std::optional<std::string>& remote_path,
                                      const qel_protocol::Json& connection) override;
};

}  // namespace destination_ftp
