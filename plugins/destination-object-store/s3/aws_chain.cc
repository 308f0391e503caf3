/*
 * Finds AWS credentials by asking a fixed list of sources in turn, and keeps them fresh
 * afterwards. load gathers the profile, shared files and region into a context and resolves once;
 * credentials reuses that same context when the keys near their expiry. The shared files are thus
 * read at load and not again by this class.
 */
#include "plugins/destination-object-store/s3/aws_chain.h"

#include <cstdlib>

#include <fmt/format.h>

#include "plugins/destination-object-store/machine.h"

namespace qel_destination_object_store::s3 {

namespace {

// In seconds, like the std::time values it is subtracted from.
constexpr std::time_t kRefreshBefore = 5 * 60;

}  // namespace

namespace detail {

tl::expected<TimedCredentials, AwsError> resolve_chain(const ChainContext& context) {
  using Source = SourceResult (*)(const ChainContext&);
  const Source sources[] = {
      [](const ChainContext&) { return from_environment(); },
      from_profile,
      from_web_identity_environment,
      [](const ChainContext&) { return from_container(); },
      [](const ChainContext&) { return from_instance_metadata(); },
  };
  for (const Source source : sources) {
    auto found = source(context);
    // An error ends the search at once; only a source that gives an empty result lets the next one
    // be asked.
    if (!found) return tl::unexpected(found.error());
    if (*found) return std::move(**found);
  }
  return tl::unexpected(AwsError{"no source in the chain gave credentials", {}});
}

}  // namespace detail

result::Result<AwsChain::Loaded> AwsChain::load(const std::optional<std::string>& profile) {
  ChainContext context;
  std::string named;
  const char* aws_profile = std::getenv("AWS_PROFILE");
  if (profile) {
    context.profile = *profile;
    context.profile_named = true;
    named = fmt::format("profile `{}`", *profile);
  } else if (aws_profile != nullptr) {
    // An empty AWS_PROFILE selects the default profile and doesn't count as named, though the
    // error text still quotes the empty value.
    context.profile = *aws_profile != '\0' ? aws_profile : "default";
    context.profile_named = *aws_profile != '\0';
    named = fmt::format("AWS_PROFILE `{}`", aws_profile);
  } else {
    context.profile = "default";
    named = "the default profile";
  }
  context.files = AwsFiles::load();
  context.region = env("AWS_REGION");
  if (!context.region) context.region = env("AWS_DEFAULT_REGION");
  if (!context.region) {
    if (auto settings = context.files.profile(context.profile); settings && settings->contains("region") &&
                                                                !settings->at("region").empty())
      context.region = settings->at("region");
  }

  auto resolved = detail::resolve_chain(context);
  if (!resolved)
    return result::fail(
        "no AWS credentials found (tried: environment variables, the shared config and credentials files with {}, "
        "SSO, credential_process, web identity, container and instance roles): {}",
        named, aws_error(resolved.error()));
  // Copied out first, because the next line moves the context away.
  std::optional<std::string> region = context.region;
  return Loaded{AwsChain(std::move(context), std::move(*resolved)), std::move(region)};
}

result::Result<AwsCredentials> AwsChain::credentials() {
  // Keys that expire in 60 s are renewed, as 60 - 300 lies in the past; keys without an expiry are
  // kept for good.
  if (current_.expires && *current_.expires - kRefreshBefore <= std::time(nullptr)) {
    auto fresh = detail::resolve_chain(context_);
    // A failed renewal is returned as an error even if the old keys have minutes left; current_
    // stays as it was, so the next call tries again.
    if (!fresh) return result::fail(aws_error(fresh.error()));
    current_ = std::move(*fresh);
  }
  return current_.keys;
}

}  // namespace qel_destination_object_store::s3
