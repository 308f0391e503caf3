#pragma once
// Small pieces of the SSH wire format and of OpenSSH's text forms of keys.

#include <optional>
#include <string>
#include <string_view>

namespace destination_sftp::wire {

/// The algorithm name a key blob starts with (its first SSH string), or
/// none when the blob is too short to hold one.
std::optional<std::string> key_type(std::string_view blob);

/// "SHA256:" and the unpadded Base64 of the blob's SHA-256 digest, as
/// `ssh-keygen -l` prints it.
std::string fingerprint(std::string_view blob);

}  // namespace destination_sftp::wire
