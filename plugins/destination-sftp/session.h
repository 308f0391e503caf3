#pragma once
// One SSH connection of a delivery, on libssh: opened within the connect
// limit with our own algorithm lists, the host key checked before any
// credential is sent, then one login and the SFTP subsystem.
//
//   auto session = session::Session::open(settings, check);
//   if (!session) return fail(session.error());      // texts are the user's
//   session->authenticate(settings);
//   auto sftp = session->start_sftp();
//
// The user's ~/.ssh/config, the SSH agent and default identity files are
// never consulted: only what the profile says counts.

#include <chrono>
#include <memory>
#include <string>

#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include "plugins/destination-sftp/host_check.h"
#include "plugins/destination-sftp/settings.h"
#include "result/result.h"

namespace destination_sftp::session {

/// Name resolution, TCP connection, key exchange and the host-key check
/// must all fit in this.
inline constexpr std::chrono::seconds kConnectLimit{30};
/// After connecting, a connection on which nothing moved this long is
/// ended (see watchdog.h).
inline constexpr std::chrono::milliseconds kInactivityLimit{300'000};

class Session {
 public:
  /// Fails with "timed out connecting to {}:{}", the host check's refusal
  /// alone, "can't connect to {}:{}: {}", or "interrupted by SIGTERM".
  [[nodiscard]] static result::Result<Session> open(const settings::Settings& settings,
                                                    host_check::HostCheck& check,
                                                    std::chrono::milliseconds connect_limit = kConnectLimit);

  /// With `private_key_path` only the key is tried, never the password.
  /// Fails with "can't load private key {}: {}", "sftp needs `password`
  /// or `private_key_path`", "{}:{} refused the credentials for `{}`" or
  /// the SSH client's text for a broken connection.
  [[nodiscard]] result::Result<void> authenticate(const settings::Settings& settings);

  /// Opens the "sftp" subsystem; fails with the SSH client's text, or
  /// "can't start SFTP: {}" when the SFTP handshake fails.
  [[nodiscard]] result::Result<sftp_session> start_sftp();

  std::string error_text() const;
  /// The connected socket, for the watchdog.
  int socket() const { return ssh_get_fd(ssh_.get()); }

  Session(Session&&) = default;
  Session& operator=(Session&&) = default;
  ~Session();

 private:
  struct Free {
    void operator()(ssh_session s) const { ssh_free(s); }
  };
  struct FreeSftp {
    void operator()(sftp_session s) const { sftp_free(s); }
  };
  explicit Session(ssh_session session) : ssh_(session) {}

  std::unique_ptr<ssh_session_struct, Free> ssh_;
  std::unique_ptr<sftp_session_struct, FreeSftp> sftp_;
};

}  // namespace destination_sftp::session
