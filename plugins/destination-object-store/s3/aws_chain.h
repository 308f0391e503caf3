#pragma once
// The AWS default credential chain, for S3 profiles without static keys:
// the environment, the shared files' profile, web identity, the container
// endpoint and the instance metadata service, first source with
// credentials wins (aws_sources.h). Resolved once when a delivery starts,
// so that missing credentials fail before any upload request; asked again
// before every request, and resolved anew a few minutes before the
// credentials expire.
//
//   auto chain = AwsChain::load(profile);        // the "no AWS credentials found" text
//   chain->region                                // AWS_REGION, AWS_DEFAULT_REGION or the profile's
//   auto keys = chain->chain.credentials();

#include <ctime>
#include <optional>
#include <string>

#include "plugins/destination-object-store/s3/aws_sources.h"
#include "result/result.h"

namespace qel_destination_object_store::s3 {

class AwsChain {
 public:
  struct Loaded;
  /// Resolves the chain for `profile` (else AWS_PROFILE, else "default").
  [[nodiscard]] static result::Result<Loaded> load(const std::optional<std::string>& profile);

  /// The resolved credentials, or fresh ones when they expire within five
  /// minutes. Single-threaded.
  [[nodiscard]] result::Result<AwsCredentials> credentials();

 private:
  explicit AwsChain(ChainContext context, TimedCredentials credentials)
      : context_(std::move(context)), current_(std::move(credentials)) {}
  ChainContext context_;
  TimedCredentials current_;
};

struct AwsChain::Loaded {
  AwsChain chain;
  std::optional<std::string> region;
};

namespace detail {
/// One pass through the sources in order.
tl::expected<TimedCredentials, AwsError> resolve_chain(const ChainContext& context);
}  // namespace detail

}  // namespace qel_destination_object_store::s3
