#include "plugins/destination-sftp/sftp.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <memory>

#include <fmt/core.h>

#include "plugins/destination-sftp/host_check.h"
#include "plugins/destination-sftp/session.h"
#include "plugins/destination-sftp/settings.h"
#include "plugins/destination-sftp/transfer.h"
#include "plugins/destination-sftp/watchdog.h"
#include "qel-protocol/plugin/idle_limit.h"
#include "qel-protocol/plugin/stop.h"
#include "qel-protocol/util.h"

namespace destination_sftp {

using qel_protocol::msg::ConnectionField;
namespace plugin = qel_protocol::plugin;

namespace {

/// How long removing a partial file after a stall may wait on a new
/// connection.
constexpr std::chrono::seconds kCleanupLimit{10};

/// One logged-in SFTP session under a watchdog. The watchdog is declared
/// after the session, so it ends first and never touches a closed socket.
struct Connection {
  session::Session session;
  std::unique_ptr<watchdog::Watchdog> dog;
  sftp_session sftp = nullptr;
  std::string server;  // "host:port"

  /// Connects, checks the host key, logs in and starts SFTP, with the
  /// connect limit and the inactivity limit after it.
  static result::Result<std::unique_ptr<Connection>> open(const settings::Settings& settings,
                                                          std::chrono::milliseconds connect_limit,
                                                          std::chrono::milliseconds limit) {
    host_check::HostCheck check({settings.host, settings.port,
                                 settings.known_hosts_path.value_or(host_check::home_known_hosts()),
                                 settings.host_key_fingerprint, settings.accept_unknown_host});
    auto session = session::Session::open(settings, check, connect_limit);
    if (!session) return tl::unexpected(session.error());
    auto c = std::make_unique<Connection>(Connection{std::move(*session), nullptr, nullptr,
                                                     fmt::format("{}:{}", settings.host, settings.port)});
    c->dog = std::make_unique<watchdog::Watchdog>(c->session.socket(), limit);
    if (auto authenticated = c->session.authenticate(settings); !authenticated)
      return c->failure(authenticated.error());
    auto sftp = c->session.start_sftp();
    if (!sftp) return c->failure(sftp.error());
    c->sftp = *sftp;
    return c;
  }

  /// Why the watchdog cut the connection.
  std::string reason() const {
    if (dog->cut() == watchdog::Cut::Stalled)
      return fmt::format("{} stopped answering: nothing moved on the connection for {}", server,
                         plugin::seconds_text(dog->limit()));
    const auto signal = plugin::stop::requested();
    return qel_protocol::util::interrupted_by(signal.value_or(SIGTERM));
  }

  /// `error`, or the watchdog's reason when it cut the connection (libssh
  /// then only says the socket went away); a signal noticed between steps
  /// counts too.
  tl::unexpected<result::Error> failure(result::Error error) const {
    if (dog->cut() != watchdog::Cut::None) return tl::unexpected(result::Error{reason()});
    if (const auto signal = plugin::stop::requested()) return tl::unexpected(result::Error{qel_protocol::util::interrupted_by(*signal)});
    return tl::unexpected(std::move(error));
  }
};

}  // namespace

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

  // From here a signal stops the delivery at its next step, so that it can
  // remove what it wrote.
  plugin::stop::Watch watch;
  const auto limit = plugin::idle_limit(session::kInactivityLimit);
  auto connected = Connection::open(*settings, session::kConnectLimit, limit);
  if (!connected) return tl::unexpected(connected.error());
  Connection& c = **connected;
  if (auto made = transfer::make_directories(c.sftp, *remote_path); !made) return c.failure(made.error());
  auto copied = transfer::copy(c.sftp, local_path, *remote_path);
  if (!copied) {
    if (!copied.error().created) return c.failure(result::Error{copied.error().text});
    const auto cut = c.dog->cut();
    bool removed = false;
    if (cut == watchdog::Cut::None) {
      removed = transfer::remove(c.sftp, *remote_path);
    } else if (cut == watchdog::Cut::Stalled) {
      // The stalled connection can't carry the removal; a new one may, if
      // the server answers it soon: the stall already took its limit.
      const auto cleanup = std::min<std::chrono::milliseconds>(limit, kCleanupLimit);
      auto again = Connection::open(*settings, cleanup, cleanup);
      removed = again && transfer::remove((*again)->sftp, *remote_path);
    }
    return result::fail("upload to {} failed: {} ({})", *remote_path,
                        cut == watchdog::Cut::None ? copied.error().text : c.reason(),
                        removed ? "the partial remote file was removed"
                                : "the partial remote file may be left on the server");
  }

  const auto path = remote_path->find_first_not_of('/');
  return fmt::format("sftp://{}@{}:{}/{}", settings->username, settings->host, settings->port,
                     path == std::string::npos ? "" : remote_path->substr(path));
}

}  // namespace destination_sftp
