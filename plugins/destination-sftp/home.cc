/*
 * Finds the user's home directory and puts it in place of a leading tilde.
 */
#include "plugins/destination-sftp/home.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace destination_sftp::home {

std::string directory() {
  if (const char* env = std::getenv("HOME"); env && *env) return env;
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return "";
}

std::string expand(const std::string& path) {
  if (path != "~" && !path.starts_with("~/")) return path;
  const std::string home = directory();
  if (home.empty()) return path;
  // "~/" is dropped whole, since joining an absolute "/x" would discard the home directory. A lone
  // "~" joins an empty rest, which leaves a trailing slash.
  return (std::filesystem::path(home) / path.substr(path.size() > 1 ? 2 : 1)).string();
}

}  // namespace destination_sftp::home
