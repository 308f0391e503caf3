/*
 * Looks for AWS credentials in one place per public function. Each function first checks whether
 * its own settings are present and answers none if they aren't; after that it reads files, runs a
 * command or sends HTTP requests, and a failure becomes an error with its cause attached. The
 * profile source can call itself to find the keys that sign an AssumeRole request, while web
 * identity shares one STS path between profiles and the environment. No result is kept between
 * calls, so every call fetches again, and the expiry returned with the keys tells the caller how
 * long they last.
 */
#include "plugins/destination-object-store/s3/aws_sources.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>
#include <pugixml.hpp>

#include "codec/digest.h"
#include "codec/hex.h"
#include "http/client.h"
#include "http/status.h"
#include "http/url.h"
#include "plugins/destination-object-store/machine.h"
#include "plugins/destination-object-store/program_output.h"
#include "plugins/destination-object-store/refusal.h"
#include "plugins/destination-object-store/upload.h"
#include "qel-protocol/util.h"

namespace qel_destination_object_store::s3 {

using codec::digest::sha256;
using codec::hex;

namespace {

using nlohmann::json;
using qel_protocol::util::percent_encode;

// An empty value counts as absent, so a line such as `sso_session =` doesn't switch a profile to
// SSO.
std::optional<std::string> setting(const AwsSettings& settings, const std::string& key) {
  const auto found = settings.find(key);
  if (found == settings.end() || found->second.empty()) return std::nullopt;
  return found->second;
}

// Strips line ends as well as blanks, since tokens read from files often end in a newline that
// must not reach a header or a form field.
std::string trimmed(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  const auto first = text.find_first_not_of(" \t\r\n");
  return first == std::string::npos ? "" : text.substr(first);
}

/// Hosts that plain http may reach: loopback, link-local (the container
/// and metadata addresses are link-local) and the metadata service's IPv6
/// addresses.
bool local_host(std::string host) {
  if (http::is_loopback_host(host)) return true;
  // inet_pton doesn't accept the brackets a URL puts round an IPv6 host: "[fe80::1]" becomes
  // "fe80::1".
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  in_addr v4{};
  // 169 is 0xA9 and 254 is 0xFE, so the top 16 bits in host byte order identify the link-local
  // range.
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 16) == 0xA9FE;  // 169.254/16
  in6_addr v6{};
  // A host name that isn't a numeric address ends here as not local; no name lookup is made.
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LINKLOCAL(&v6)) return true;
  in6_addr ec2{};
  inet_pton(AF_INET6, "fd00:ec2::", &ec2);
  // Compares 14 of the 16 bytes, a 112-bit prefix, so only the last group of the address may
  // differ.
  return std::memcmp(v6.s6_addr, ec2.s6_addr, 14) == 0;
}

// ---- STS ----

std::string sts_endpoint(const ChainContext& context) {
  // The service's own variable wins over the general one, and both win over the region. Without a
  // region the global endpoint is used.
  if (auto url = env("AWS_ENDPOINT_URL_STS")) return *url;
  if (auto url = env("AWS_ENDPOINT_URL")) return *url;
  if (context.region) return fmt::format("https://sts.{}.amazonaws.com", *context.region);
  return "https://sts.amazonaws.com";
}

// The time in milliseconds makes names differ between runs, for example "qel-1767225600000".
std::string session_name() {
  return fmt::format("qel-{}", std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

/// One STS action; signed with `signer` when given (AssumeRole), unsigned
/// otherwise (AssumeRoleWithWebIdentity carries its own proof).
tl::expected<TimedCredentials, AwsError> sts(const ChainContext& context, const std::string& action,
                                             const std::string& form, const std::optional<AwsCredentials>& signer) {
  const std::string url = sts_endpoint(context);
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
  // The form's values must already be percent-encoded by the caller; they are pasted in as they
  // are.
  const std::string body = fmt::format("Action={}&Version=2011-06-15&{}", action, form);
  request.body = body;
  // Plain http only where the endpoint was set to it explicitly.
  request.allow_http = url.starts_with("http://");
  // The signature covers the hash of the body, so the body must be complete by now. The fallback
  // region goes with the global endpoint, which is used when the context has no region.
  if (signer) sign(request, *signer, {context.region.value_or("us-east-1"), "sts"}, hex(sha256(body)), std::time(nullptr));
  http::Client client(transfer_settings());
  // Gives every failure below the same heading, with the specific cause beneath it.
  const auto failed = [&](std::string why) { return tl::unexpected(AwsError{fmt::format("STS {} failed", action), {std::move(why)}}); };
  auto response = client.send(request);
  if (!response) return failed(response.error().message);
  if (response->status != 200) return failed(refusal(*response));
  pugi::xml_document doc;
  // The parse result needs no check of its own: without a Credentials element the node is null,
  // its child values are empty strings, and the test on the keys below reports it.
  doc.load_buffer(response->body.data(), response->body.size());
  // Searching at any depth lets one query serve both actions, whose answers wrap the element in
  // differently named parents.
  const auto credentials = doc.select_node("//Credentials").node();
  // An expiry that is missing or can't be parsed becomes none and doesn't fail the call.
  TimedCredentials out{{credentials.child_value("AccessKeyId"), credentials.child_value("SecretAccessKey"),
                        credentials.child_value("SessionToken")},
                       detail::parse_iso8601(credentials.child_value("Expiration"))};
  if (out.keys.access_key_id.empty() || out.keys.secret_access_key.empty())
    return failed("the answer holds no credentials");
  return out;
}

tl::expected<TimedCredentials, AwsError> assume_role_with_web_identity(const ChainContext& context,
                                                                      const std::string& token_file,
                                                                      const std::string& role_arn,
                                                                      const std::string& name) {
  // The file is read on each call, so a token replaced on disk is used the next time.
  auto token = read_file(token_file);
  if (!token) return tl::unexpected(AwsError{fmt::format("can't read the web identity token file {}", token_file), {}});
  return sts(context, "AssumeRoleWithWebIdentity",
             fmt::format("RoleArn={}&RoleSessionName={}&WebIdentityToken={}", percent_encode(role_arn, false),
                         percent_encode(name, false), percent_encode(trimmed(*token), false)),
             std::nullopt);
}

// ---- credential_process ----

tl::expected<TimedCredentials, AwsError> credential_process(const std::string& command) {
  // Going through the shell lets the configured command use quoting, arguments and pipes.
  auto output = program_output({"/bin/sh", "-c", command});
  if (!output) return tl::unexpected(AwsError{"credential_process failed", {output.error().message}});
  // The last argument turns exceptions off: text that isn't JSON gives a discarded value, which
  // the object test below rejects.
  const json answer = json::parse(*output, nullptr, false);
  // Every member is checked for its type before it is read: the output is
  // the command's, whatever it is.
  if (!answer.is_object() || answer.value("Version", json()) != json(1) || !answer.contains("AccessKeyId") ||
      !answer["AccessKeyId"].is_string() || !answer.contains("SecretAccessKey") || !answer["SecretAccessKey"].is_string())
    return tl::unexpected(AwsError{"credential_process failed",
                                   {"its output isn't a JSON object with Version 1, AccessKeyId and SecretAccessKey"}});
  // Only the two keys are required. A session token or expiry that is missing or isn't a string is
  // left as none.
  TimedCredentials creds{{answer["AccessKeyId"], answer["SecretAccessKey"], std::nullopt}, std::nullopt};
  if (answer.contains("SessionToken") && answer["SessionToken"].is_string()) creds.keys.session_token = answer["SessionToken"];
  if (answer.contains("Expiration") && answer["Expiration"].is_string())
    creds.expires = detail::parse_iso8601(answer["Expiration"]);
  return creds;
}

// ---- SSO ----

std::string sha1_hex(std::string_view text) {
  // SHA-1 only names a cache file here. Its 20 bytes become 40 hex digits.
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return hex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Trades a cached SSO token for the role's keys at the portal. It doesn't log in or refresh the
// token itself: without a live one in the cache it fails and tells the user which command to run.
// Settings are checked first, then the token, and only then is a request sent.
tl::expected<TimedCredentials, AwsError> sso(const ChainContext& context, const AwsSettings& profile) {
  const AwsError failed{fmt::format("SSO for profile `{}` failed", context.profile), {}};
  std::optional<std::string> start_url = setting(profile, "sso_start_url");
  std::optional<std::string> region = setting(profile, "sso_region");
  std::string cache_key;
  // A named session replaces the profile's own start URL and region completely, even if the
  // session lacks one of them. The cache file is named after the session, or after the start URL
  // for a profile without a session, which is how the AWS CLI names it.
  if (auto session = setting(profile, "sso_session")) {
    auto settings = context.files.sso_session(*session);
    if (!settings) return tl::unexpected(failed.because(fmt::format("there is no `[sso-session {}]` section", *session)));
    start_url = setting(*settings, "sso_start_url");
    region = setting(*settings, "sso_region");
    cache_key = *session;
  } else if (start_url) {
    cache_key = *start_url;
  }
  const auto account = setting(profile, "sso_account_id");
  const auto role = setting(profile, "sso_role_name");
  if (!start_url || !region || !account || !role)
    return tl::unexpected(failed.because("it needs sso_start_url, sso_region, sso_account_id and sso_role_name"));

  const std::string cache_file = home_dir() + "/.aws/sso/cache/" + sha1_hex(cache_key) + ".json";
  const auto cached = read_file(cache_file);
  // A missing file gives a JSON null, so it fails the object test below just as broken JSON does.
  const json token = cached ? json::parse(*cached, nullptr, false) : json();
  if (!token.is_object() || !token.contains("accessToken") || !token["accessToken"].is_string())
    return tl::unexpected(failed.because("no SSO token is cached; run `aws sso login`"));
  // A token without a readable expiry is treated as expired, not as lasting for ever.
  const auto expires = token.contains("expiresAt") && token["expiresAt"].is_string()
                           ? detail::parse_iso8601(token["expiresAt"])
                           : std::nullopt;
  if (!expires || *expires <= std::time(nullptr))
    return tl::unexpected(failed.because("the cached SSO token expired; run `aws sso login`"));

  // The service's variable comes first, then the general one, then the regional portal. Trailing
  // slashes are removed next, as the path added below starts with its own.
  std::string base = env("AWS_ENDPOINT_URL_SSO").value_or(
      env("AWS_ENDPOINT_URL").value_or(fmt::format("https://portal.sso.{}.amazonaws.com", *region)));
  while (!base.empty() && base.back() == '/') base.pop_back();
  http::Request request;
  request.url = fmt::format("{}/federation/credentials?account_id={}&role_name={}", base,
                            percent_encode(*account, false), percent_encode(*role, false));
  request.headers = {{"x-amz-sso_bearer_token", token["accessToken"].get<std::string>()}};
  // The bearer token never travels in the clear, except to this machine.
  const auto origin = http::origin_of(base);
  // Stricter than the rule for the metadata endpoints: a link-local host isn't enough here. If the
  // origin can't be parsed, plain http stays off.
  request.allow_http = origin && http::is_loopback_host(origin->host);
  http::Client client(transfer_settings());
  auto response = client.send(request);
  if (!response) return tl::unexpected(failed.because(response.error().message));
  // The error names only the status, not the body.
  if (response->status != 200)
    return tl::unexpected(failed.because(fmt::format("HTTP {} {}", response->status, http::reason_phrase(response->status))));
  const json answer = json::parse(response->body, nullptr, false);
  // Asking for a member with a null default makes a missing member and one of the wrong type fail
  // the same test. The object test must come first, because value() throws on anything but an
  // object.
  const json role_credentials = answer.is_object() ? answer.value("roleCredentials", json()) : json();
  if (!role_credentials.is_object() || !role_credentials.value("accessKeyId", json()).is_string() ||
      !role_credentials.value("secretAccessKey", json()).is_string())
    return tl::unexpected(failed.because("the portal's answer holds no credentials"));
  TimedCredentials creds{{role_credentials["accessKeyId"], role_credentials["secretAccessKey"], std::nullopt},
                         std::nullopt};
  if (role_credentials.value("sessionToken", json()).is_string()) creds.keys.session_token = role_credentials["sessionToken"];
  // The portal gives the expiry in milliseconds, not as ISO text: 1767225600000 becomes 1767225600
  // seconds.
  if (role_credentials.value("expiration", json()).is_number_integer())
    creds.expires = static_cast<std::time_t>(role_credentials["expiration"].get<std::int64_t>() / 1000);
  return creds;
}

// ---- profiles ----

constexpr int kMaxRoleChain = 5;

// Resolves one profile, and the order of the checks sets which kind of credentials wins: a role,
// then SSO, then a command, then static keys. The depth counts the source_profile steps taken so
// far. At kMaxRoleChain the role is ignored and the profile's other settings are used, which also
// ends a circle of profiles that name each other.
SourceResult profile_credentials(const ChainContext& context, const std::string& name, int depth) {
  const auto profile = context.files.profile(name);
  if (!profile) {
    // Only the profile the chain started with may be absent, and only if nobody asked for it by
    // name. A missing source profile is always an error, as its depth is above 0.
    if (depth == 0 && !context.profile_named) return std::nullopt;
    return tl::unexpected(AwsError{fmt::format("the profile `{}` isn't in the shared config or credentials files", name), {}});
  }
  const auto& p = *profile;
  if (auto role_arn = setting(p, "role_arn"); role_arn && depth < kMaxRoleChain) {
    const AwsError failed{fmt::format("the profile `{}` can't assume its role", name), {}};
    // Web identity is tried before source_profile because the token itself proves the identity, so
    // no base keys are needed.
    if (auto token_file = setting(p, "web_identity_token_file")) {
      auto assumed = assume_role_with_web_identity(context, *token_file, *role_arn,
                                                   setting(p, "role_session_name").value_or(session_name()));
      if (!assumed) return tl::unexpected(assumed.error().wrap(failed.text));
      return *assumed;
    }
    // If it names this same profile, the call below passes the maximum depth. That skips the role
    // branch and reaches the profile's SSO, command or static keys, where the current depth would
    // repeat this step. For other profiles the depth rises by one: a chain of three runs at 0, 1
    // and 2.
    const auto source = setting(p, "source_profile");
    if (!source) return tl::unexpected(failed.because("it has `role_arn` but no `source_profile`"));
    // A profile that names itself as its source uses its own keys.
    SourceResult base = *source == name ? profile_credentials(context, name, kMaxRoleChain)
                                        : profile_credentials(context, *source, depth + 1);
    // An error and an empty result are separate cases. Finding nothing is acceptable for the
    // chain's own profile, but not here, where the AssumeRole request needs keys to sign it.
    if (!base) return tl::unexpected(base.error().wrap(failed.text));
    if (!*base) return tl::unexpected(failed.because(fmt::format("its source profile `{}` has no credentials", *source)));
    std::string form = fmt::format("RoleArn={}&RoleSessionName={}", percent_encode(*role_arn, false),
                                   percent_encode(setting(p, "role_session_name").value_or(session_name()), false));
    if (auto external = setting(p, "external_id")) form += "&ExternalId=" + percent_encode(*external, false);
    // The base keys may come from an assumed role themselves. The recursion has already resolved
    // the far end of the chain, so roles are assumed from there back to this profile.
    auto assumed = sts(context, "AssumeRole", form, (*base)->keys);
    if (!assumed) return tl::unexpected(assumed.error().wrap(failed.text));
    return *assumed;
  }
  // Either setting selects SSO. An incomplete SSO setup is then an error and doesn't fall through
  // to static keys.
  if (setting(p, "sso_session") || setting(p, "sso_start_url")) {
    auto got = sso(context, p);
    if (!got) return tl::unexpected(got.error());
    return *got;
  }
  if (auto command = setting(p, "credential_process")) {
    auto got = credential_process(*command);
    if (!got) return tl::unexpected(got.error().wrap(fmt::format("the profile `{}`'s credential_process failed", name)));
    return *got;
  }
  // A key id without its secret is an error, so a half-written profile isn't passed over in favour
  // of another source. Static keys carry no expiry.
  if (auto key_id = setting(p, "aws_access_key_id")) {
    auto secret = setting(p, "aws_secret_access_key");
    if (!secret)
      return tl::unexpected(AwsError{fmt::format("the profile `{}` has aws_access_key_id but no aws_secret_access_key", name), {}});
    return TimedCredentials{{*key_id, *secret, setting(p, "aws_session_token")}, std::nullopt};
  }
  // The profile exists but sets no credentials, for instance only a region, so the chain may go
  // on.
  return std::nullopt;
}

// ---- container and instance metadata ----

http::Settings quick_settings() {
  // Keeps the other transfer settings and shortens two limits, for endpoints that may not exist on
  // this machine.
  http::Settings quick = transfer_settings();
  quick.connect_timeout = std::chrono::seconds(1);
  quick.low_speed_time = std::chrono::seconds(2);
  return quick;
}

// Shared by the container and metadata sources, whose answers have the same shape and call the
// session token "Token". The caller's error supplies the heading, so the message still says which
// endpoint failed.
tl::expected<TimedCredentials, AwsError> parse_role_credentials(const std::string& body, const AwsError& failed) {
  const json answer = json::parse(body, nullptr, false);
  if (!answer.is_object() || !answer.value("AccessKeyId", json()).is_string() ||
      !answer.value("SecretAccessKey", json()).is_string())
    return tl::unexpected(failed.because("the answer holds no credentials"));
  TimedCredentials creds{{answer["AccessKeyId"], answer["SecretAccessKey"], std::nullopt}, std::nullopt};
  if (answer.value("Token", json()).is_string()) creds.keys.session_token = answer["Token"];
  if (answer.value("Expiration", json()).is_string()) creds.expires = detail::parse_iso8601(answer["Expiration"]);
  return creds;
}

}  // namespace

SourceResult from_environment() {
  const auto key_id = env("AWS_ACCESS_KEY_ID");
  // The key id decides whether this source is in use: a secret on its own counts as not
  // configured, while an id without a secret is an error.
  if (!key_id) return std::nullopt;
  const auto secret = env("AWS_SECRET_ACCESS_KEY");
  if (!secret) return tl::unexpected(AwsError{"AWS_ACCESS_KEY_ID is set but AWS_SECRET_ACCESS_KEY isn't", {}});
  return TimedCredentials{{*key_id, *secret, env("AWS_SESSION_TOKEN")}, std::nullopt};
}

// Starting at depth 0 is what allows an unnamed profile to be missing without an error.
SourceResult from_profile(const ChainContext& context) { return profile_credentials(context, context.profile, 0); }

SourceResult from_web_identity_environment(const ChainContext& context) {
  const auto token_file = env("AWS_WEB_IDENTITY_TOKEN_FILE");
  const auto role_arn = env("AWS_ROLE_ARN");
  // Both variables are needed; with just one of them the source counts as not configured.
  if (!token_file || !role_arn) return std::nullopt;
  auto got = assume_role_with_web_identity(context, *token_file, *role_arn,
                                           env("AWS_ROLE_SESSION_NAME").value_or(session_name()));
  if (!got) return tl::unexpected(got.error().wrap("web identity failed"));
  return *got;
}

SourceResult from_container() {
  std::string url;
  // The relative form wins if both are set. It is joined to a fixed link-local host, and the
  // result goes through the same checks as a full URL.
  if (auto relative = env("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI")) url = "http://169.254.170.2" + *relative;
  else if (auto full = env("AWS_CONTAINER_CREDENTIALS_FULL_URI")) url = *full;
  else return std::nullopt;
  const AwsError failed{"the container credentials endpoint failed", {}};
  const auto origin = http::origin_of(url);
  if (!origin) return tl::unexpected(failed.because("its URL isn't valid"));
  // The restriction concerns plain http only; an https URL may name any host.
  if (origin->scheme == "http" && !local_host(origin->host))
    return tl::unexpected(failed.because("plain http is only allowed to a loopback or link-local address"));
  http::Request request;
  request.url = url;
  request.allow_http = origin->scheme == "http";
  std::optional<std::string> token = env("AWS_CONTAINER_AUTHORIZATION_TOKEN");
  // A token file replaces the token from the variable. If it can't be read the source fails and
  // doesn't fall back to that variable. It is read on each call, so a rotated token is picked up.
  if (auto file = env("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE")) {
    token = read_file(*file);
    if (!token) return tl::unexpected(failed.because(fmt::format("can't read {}", *file)));
    *token = trimmed(*token);
  }
  // The token is the whole header value, with no scheme word put before it.
  if (token) request.headers = {{"Authorization", *token}};
  http::Client client(quick_settings());
  auto response = client.send(request);
  if (!response) return tl::unexpected(failed.because(response.error().message));
  if (response->status != 200)
    return tl::unexpected(failed.because(fmt::format("HTTP {} {}", response->status, http::reason_phrase(response->status))));
  auto creds = parse_role_credentials(response->body, failed);
  if (!creds) return tl::unexpected(creds.error());
  return *creds;
}

SourceResult from_instance_metadata() {
  if (auto disabled = env("AWS_EC2_METADATA_DISABLED")) {
    std::string lower = *disabled;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Compared in lower case, so "TRUE" disables it too. Another value, such as "1", doesn't.
    if (lower == "true") return std::nullopt;
  }
  std::string base = env("AWS_EC2_METADATA_SERVICE_ENDPOINT").value_or("http://169.254.169.254");
  while (!base.empty() && base.back() == '/') base.pop_back();
  const AwsError failed{"the instance metadata service failed", {}};
  const auto origin = http::origin_of(base);
  if (!origin) return tl::unexpected(failed.because("its URL isn't valid"));
  if (origin->scheme == "http" && !local_host(origin->host))
    return tl::unexpected(failed.because("plain http is only allowed to a loopback or link-local address"));
  // One client serves all three steps: session token, role name, keys.
  http::Client client(quick_settings());
  // Off the cloud nothing answers: a short time-out and one retry keep the
  // chain quick there.
  const auto send = [&](http::Request request) -> result::Result<http::Response> {
    request.allow_http = origin->scheme == "http";
    auto response = client.send(request);
    // Only a request that got no response is repeated. An error status counts as a response and
    // goes back to the caller at once.
    if (!response) response = client.send(request);
    return response;
  };
  // The session token has to come first, since both later requests carry it in their header. It is
  // asked for with PUT and a lifetime of 21600 seconds, six hours, far longer than the two
  // requests need.
  http::Request token_request;
  token_request.method = "PUT";
  token_request.url = base + "/latest/api/token";
  token_request.headers = {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}};
  auto token = send(token_request);
  if (!token) return tl::unexpected(failed.because(token.error().message));
  if (token->status != 200)
    return tl::unexpected(failed.because(fmt::format("HTTP {} {} for a session token", token->status, http::reason_phrase(token->status))));
  const std::vector<http::Header> auth = {{"X-aws-ec2-metadata-token", token->body}};
  http::Request role_request;
  role_request.url = base + "/latest/meta-data/iam/security-credentials/";
  role_request.headers = auth;
  auto role = send(role_request);
  if (!role) return tl::unexpected(failed.because(role.error().message));
  if (role->status == 404) return std::nullopt;  // an instance without a role
  if (role->status != 200)
    return tl::unexpected(failed.because(fmt::format("HTTP {} {}", role->status, http::reason_phrase(role->status))));
  // Only the first line is used if several are listed: "app\nother" gives "app". Without a newline
  // the whole body is taken.
  const std::string name = trimmed(role->body.substr(0, role->body.find('\n')));
  if (name.empty()) return std::nullopt;
  http::Request creds_request;
  // The role list's URL ends in a slash, so the encoded name can follow directly.
  creds_request.url = role_request.url + percent_encode(name, false);
  creds_request.headers = auth;
  auto creds = send(creds_request);
  if (!creds) return tl::unexpected(failed.because(creds.error().message));
  if (creds->status != 200)
    return tl::unexpected(failed.because(fmt::format("HTTP {} {}", creds->status, http::reason_phrase(creds->status))));
  auto parsed = parse_role_credentials(creds->body, failed);
  if (!parsed) return tl::unexpected(parsed.error());
  return *parsed;
}

namespace detail {

// Reads date and time, skips a fraction, then applies the zone. "Z" and no zone both mean UTC.
std::optional<std::time_t> parse_iso8601(const std::string& text) {
  std::tm tm{};
  // strptime returns the first character it didn't read, where the fraction or zone must begin, or
  // null if the text doesn't fit.
  const char* rest = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (rest == nullptr) return std::nullopt;
  // Fraction digits are skipped, not rounded: ".999" adds nothing.
  if (*rest == '.')
    while (std::isdigit(static_cast<unsigned char>(*++rest))) {
    }
  long offset = 0;
  if (*rest == '+' || *rest == '-') {
    int hours = 0, minutes = 0;
    // The colon is required, so "+0200" gives none.
    if (std::sscanf(rest + 1, "%2d:%2d", &hours, &minutes) != 2) return std::nullopt;
    // "+02:00" gives 7200 and "-05:30" gives -19800.
    offset = (hours * 60L + minutes) * 60L * (*rest == '-' ? -1 : 1);
  } else if (*rest != 'Z' && *rest != '\0') {
    return std::nullopt;
  }
  // timegm reads the fields as UTC whatever the machine's time zone, where mktime would apply the
  // local one. A zone ahead of UTC has a later clock, so its offset is subtracted.
  return ::timegm(&tm) - offset;
}

}  // namespace detail

}  // namespace qel_destination_object_store::s3
