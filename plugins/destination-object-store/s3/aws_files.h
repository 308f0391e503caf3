#pragma once
// The AWS shared files: `~/.aws/credentials` (sections `[name]`) and
// `~/.aws/config` (sections `[profile name]`, but `[default]`, and
// `[sso-session name]`), or the files `AWS_SHARED_CREDENTIALS_FILE` and
// `AWS_CONFIG_FILE` name. A profile's settings are those of both files,
// the credentials file winning.
//
//   auto files = AwsFiles::load();
//   auto p = files.profile("dev");          // none when neither file has it
//   p->at("role_arn")

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qel_destination_object_store::s3 {

using AwsSettings = std::map<std::string, std::string>;

class AwsFiles {
 public:
  /// Reads both files; a missing or unreadable file counts as empty.
  static AwsFiles load();
  /// From texts, for tests.
  static AwsFiles parse(std::string_view credentials, std::string_view config);

  std::optional<AwsSettings> profile(const std::string& name) const;
  std::optional<AwsSettings> sso_session(const std::string& name) const;

 private:
  std::map<std::string, AwsSettings> credentials_;  // by profile name
  std::map<std::string, AwsSettings> config_;       // by profile name
  std::map<std::string, AwsSettings> sso_sessions_;
};

}  // namespace qel_destination_object_store::s3
