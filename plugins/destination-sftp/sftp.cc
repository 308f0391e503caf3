#include "plugins/destination-sftp/sftp.h"

#include <fmt/core.h>

#include "plugins/destination-sftp/host_check.h"
#include "plugins/destination-sftp/session.h"
#include "plugins/destination-sftp/settings.h"
#include "plugins/destination-sftp/transfer.h"

namespace destination_sftp {

using qel_protocol::msg::ConnectionField;

qel_protocol::plugin::PluginMeta meta() { return {"sftp", "0.0.1-alpha-6", {}}; }

std::vector<ConnectionField> Sftp::connection_fields() {
  std::vector<ConnectionField> fields{
      ConnectionField("host", "SFTP server"),
      ConnectionField("port", "port"),
      ConnectionField("username", "user name"),
      ConnectionField("password", "password (or set private_key_path)"),
      ConnectionField("private_key_path", "private key file (instead of a password)"),
      ConnectionField("host_key_fingerprint",
                      "pinned host key, SHA256:... (otherwise ~/.ssh/known_hosts is used)"),
  };
  fields[0].required = true;
  fields[1].default_value = settings::kDefaultPort;
  fields[2].required = true;
  fields[3].secret = true;
  return fields;
}

result::Result<std::string> Sftp::deliver(const std::string& local_path, const std::optional<std::string>& remote_path,
                                          const qel_protocol::Json& connection) {
  if (!remote_path) return result::fail("sftp needs `output.destination.path`");
  auto settings = settings::read(connection);
  if (!settings) return tl::unexpected(settings.error());

  host_check::HostCheck check({settings->host, settings->port,
                               settings->known_hosts_path.value_or(host_check::home_known_hosts()),
                               settings->host_key_fingerprint, settings->accept_unknown_host});
  auto session = session::Session::open(*settings, check);
  if (!session) return tl::unexpected(session.error());
  if (auto authenticated = session->authenticate(*settings); !authenticated)
    return tl::unexpected(authenticated.error());
  auto sftp = session->start_sftp();
  if (!sftp) return tl::unexpected(sftp.error());
  if (auto made = transfer::make_directories(*sftp, *remote_path); !made) return tl::unexpected(made.error());
  if (auto copied = transfer::copy(*sftp, local_path, *remote_path); !copied) return tl::unexpected(copied.error());

  const auto path = remote_path->find_first_not_of('/');
  return fmt::format("sftp://{}@{}:{}/{}", settings->username, settings->host, settings->port,
                     path == std::string::npos ? "" : remote_path->substr(path));
}

}  // namespace destination_sftp
