#pragma once
// The sources of the AWS credential chain, each on its own: the
// environment, the shared files' profile (static keys, an assumed role,
// SSO, credential_process, web identity), web identity from the
// environment, the container endpoint and the instance metadata service.
// Each answers credentials, "not configured here" (none: the chain goes
// on) or an error (the chain stops with it).
//
// Every endpoint is overridable, and tests point them all at loopback:
// AWS_ENDPOINT_URL_STS / AWS_ENDPOINT_URL (STS), AWS_ENDPOINT_URL_SSO /
// AWS_ENDPOINT_URL (SSO portal), AWS_CONTAINER_CREDENTIALS_FULL_URI,
// AWS_EC2_METADATA_SERVICE_ENDPOINT; AWS_EC2_METADATA_DISABLED=true keeps
// the chain off the metadata service.

#include <ctime>
#include <optional>
#include <string>

#include "plugins/destination-object-store/s3/aws_error.h"
#include "plugins/destination-object-store/s3/aws_files.h"
#include "plugins/destination-object-store/s3/sigv4.h"
#include "result/result.h"

namespace qel_destination_object_store::s3 {

struct TimedCredentials {
  AwsCredentials keys;
  std::optional<std::time_t> expires;
};

using SourceResult = tl::expected<std::optional<TimedCredentials>, AwsError>;

/// What every source may look at: the chosen profile and the files.
struct ChainContext {
  std::string profile;        // the name in use
  bool profile_named = false;  // by the connection or AWS_PROFILE: then it must exist
  AwsFiles files;
  std::optional<std::string> region;
};

SourceResult from_environment();
SourceResult from_profile(const ChainContext& context);
SourceResult from_web_identity_environment(const ChainContext& context);
SourceResult from_container();
SourceResult from_instance_metadata();

namespace detail {
/// "2026-01-01T00:00:00Z" (fractions and offsets allowed) as seconds since
/// the epoch, or none.
std::optional<std::time_t> parse_iso8601(const std::string& text);
}  // namespace detail

}  // namespace qel_destination_object_store::s3
