#pragma once
// Reads an OpenSSH known-hosts file for one host, the way ssh itself
// matches it: host names compared without regard to case, "*" and "?"
// wildcards, "!" negation, hashed entries ("|1|salt|hash", HMAC-SHA1),
// "@revoked" keys, "@cert-authority" lines passed over. The file is only
// read, never written.
//
//   auto listing = known_hosts::read(path, known_hosts::host_name("h", 2222));
//   // listing->keys: what the file says the keys of "[h]:2222" are

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "result/result.h"

namespace destination_sftp::known_hosts {

/// "host" for port 22, "[host]:port" for any other port.
std::string host_name(std::string_view host, std::uint16_t port);

struct Key {
  std::string blob;  // the key in its SSH wire encoding
  std::string type;  // the algorithm name inside the blob, "ssh-ed25519"
  int line = 0;      // 1-based
};

struct Listing {
  /// Keys of the lines whose patterns name the host, in file order.
  std::vector<Key> keys;
  /// Keys that an "@revoked" line names for the host.
  std::vector<Key> revoked;
  /// Whether any line mentions the host at all, also through a negated
  /// pattern or with a key we don't read: such a host isn't "unknown".
  bool covered = false;
};

/// A file that doesn't exist or can't be opened lists nothing. Fails with
/// the line number when a line that names the host holds a key that
/// doesn't decode, or when reading stops half-way.
[[nodiscard]] result::Result<Listing> read(const std::string& path, std::string_view name);

/// Whether one host-pattern field (a comma list, or one hashed entry)
/// names `name`: 1 yes, -1 a negated pattern names it, 0 no.
int match_patterns(std::string_view patterns, std::string_view name);

}  // namespace destination_sftp::known_hosts
