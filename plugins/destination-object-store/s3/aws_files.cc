/*
 * Turns the two INI-style texts into maps of settings and answers lookups by profile or session
 * name. Loading picks the two paths, reads each file whole and hands the texts to the parser,
 * which runs the same section scanner over both and then sorts the config sections by their header
 * prefix. The two files are merged only at lookup, so each map keeps what its own file said.
 * Malformed lines and unreadable files raise no error; they just leave fewer settings.
 */
#include "plugins/destination-object-store/s3/aws_files.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "plugins/destination-object-store/machine.h"

namespace qel_destination_object_store::s3 {

namespace {

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

/// Sections and their `key = value` lines. Comment lines start with "#"
/// or ";"; indented lines continue a nested value and are skipped, as no
/// setting read here is nested.
std::map<std::string, AwsSettings> sections(std::string_view text) {
  std::map<std::string, AwsSettings> out;
  // Null before the first header and after a header without "]", so key lines there are dropped
  // instead of landing in the previous section. Map nodes don't move, so the pointer survives
  // later insertions.
  AwsSettings* current = nullptr;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view raw = text.substr(start, end - start);
    start = end + 1;
    const std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      const auto close = line.find(']');
      // A repeated header finds the same entry again, and its keys add to or overwrite the earlier
      // ones.
      current = close == std::string_view::npos ? nullptr : &out[std::string(trim(line.substr(1, close - 1)))];
      continue;
    }
    // Indentation is tested on the raw line, as trimming has already removed it from the other.
    if (current == nullptr || raw.front() == ' ' || raw.front() == '\t') continue;
    // Only the first "=" splits, so "a=b=c" gives key "a" and value "b=c".
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(trim(line.substr(0, eq)));
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    (*current)[key] = std::string(trim(line.substr(eq + 1)));
  }
  return out;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string env_or(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  // A variable set to the empty string counts as unset.
  return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

}  // namespace

AwsFiles AwsFiles::load() {
  const std::string aws = home_dir() + "/.aws/";
  return parse(read_text(env_or("AWS_SHARED_CREDENTIALS_FILE", aws + "credentials")),
               read_text(env_or("AWS_CONFIG_FILE", aws + "config")));
}

AwsFiles AwsFiles::parse(std::string_view credentials, std::string_view config) {
  AwsFiles files;
  files.credentials_ = sections(credentials);
  // A config section that is neither "default" nor prefixed is dropped. The offsets 8 and 12 are
  // the lengths of "profile " and "sso-session ", so "profile dev" is stored as "dev".
  for (auto& [name, settings] : sections(config)) {
    if (name == "default") files.config_[name] = std::move(settings);
    else if (name.starts_with("profile ")) files.config_[std::string(trim(name.substr(8)))] = std::move(settings);
    else if (name.starts_with("sso-session "))
      files.sso_sessions_[std::string(trim(name.substr(12)))] = std::move(settings);
  }
  return files;
}

std::optional<AwsSettings> AwsFiles::profile(const std::string& name) const {
  const auto config = config_.find(name);
  const auto credentials = credentials_.find(name);
  if (config == config_.end() && credentials == credentials_.end()) return std::nullopt;
  // Starts from a copy of the config settings so that the credentials file, applied second,
  // overwrites equal keys.
  AwsSettings merged = config == config_.end() ? AwsSettings{} : config->second;
  if (credentials != credentials_.end())
    for (const auto& [key, value] : credentials->second) merged[key] = value;
  return merged;
}

std::optional<AwsSettings> AwsFiles::sso_session(const std::string& name) const {
  const auto found = sso_sessions_.find(name);
  if (found == sso_sessions_.end()) return std::nullopt;
  return found->second;
}

}  // namespace qel_destination_object_store::s3
