#pragma once
// Decides whether the host key an SSH server presented is the one we
// expect, before any credential is sent: a pinned fingerprint when the
// profile has one, else the user's known-hosts file.
//
//   host_check::HostCheck check({host, port, path, pinned, accept_unknown});
//   ssh_options_set(session, SSH_OPTIONS_HOSTKEYS, check.host_key_algorithms().c_str());
//   ... key exchange ...
//   if (auto refusal = check.check(blob, is_certificate)) return fail(*refusal);

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/destination-sftp/known_hosts.h"
#include "result/result.h"

namespace destination_sftp::host_check {

/// ~/.ssh/known_hosts; the relative .ssh/known_hosts when no home
/// directory can be found.
std::string home_known_hosts();

struct Expectation {
  std::string host;
  std::uint16_t port = 22;
  std::string known_hosts_path;
  std::optional<std::string> pinned_fingerprint;
  bool accept_unknown_host = false;
};

class HostCheck {
 public:
  /// Reads the known-hosts file (unless a fingerprint is pinned).
  explicit HostCheck(Expectation expectation);

  /// The host-key algorithms to offer, most preferred first: those the
  /// known-hosts file lists for this host lead, so that a server with
  /// several keys presents one we can check. The algorithms of the key
  /// types in `passed_over` are left out; empty when none is left.
  std::string host_key_algorithms(const std::vector<std::string>& passed_over = {}) const;

  /// With a pinned fingerprint the key's type isn't known in advance: a
  /// server key that doesn't match may be followed by asking the server
  /// for a key of another type.
  bool pinned() const { return expected_.pinned_fingerprint.has_value(); }

  /// The refusal text for the presented key, or none when it is accepted.
  std::optional<std::string> check(std::string_view blob, bool certificate);
  /// The same for a plain key in its wire encoding.
  std::optional<std::string> verdict(std::string_view blob);

  /// Set when an unknown host was let in through `accept_unknown_host`:
  /// the warning to show the user.
  const std::optional<std::string>& warning() const { return warning_; }

 private:
  Expectation expected_;
  result::Result<known_hosts::Listing> listing_;
  std::optional<std::string> warning_;
};

}  // namespace destination_sftp::host_check
