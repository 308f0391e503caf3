#pragma once
// The user's home directory, as OpenSSH finds it, and the "~/" of paths
// users copy from their ssh configuration.
//
//   home::expand("~/.ssh/id_ed25519")   // "/home/ada/.ssh/id_ed25519"

#include <string>

namespace destination_sftp::home {

/// $HOME, else the password database's entry; empty when neither says.
std::string directory();

/// `path` with a leading "~/" (or a lone "~") replaced by the home
/// directory; any other path unchanged ("~user/" included).
std::string expand(const std::string& path);

}  // namespace destination_sftp::home
