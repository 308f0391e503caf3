#pragma once
// What the credential sources read from the machine they run on: the
// environment, files, the home folder, and whether an address stays on or
// next to it.
//
//   env("AWS_PROFILE")              // none when unset or empty
//   read_file("/var/run/token")     // none when it can't be opened
//   home_dir()                      // "/home/ann"
//   is_local_host("169.254.169.254")  // true

#include <optional>
#include <string>

namespace qel_destination_object_store {

/// The variable's value; none when it is unset or empty.
std::optional<std::string> env(const char* name);

/// The whole file; none when it can't be opened.
std::optional<std::string> read_file(const std::string& path);

/// The user's home folder: HOME, else the password database's.
std::string home_dir();

/// A loopback host or an IPv4 link-local address (169.254/16), where plain
/// http may carry a token.
bool is_local_host(const std::string& host);

}  // namespace qel_destination_object_store
