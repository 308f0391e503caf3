// The AWS credential chain against loopback stand-ins for STS, the SSO
// portal, the container endpoint and the instance metadata service
// (tests/aws_peer.py, which checks signatures with botocore), with a
// temporary HOME holding the shared files. Every endpoint points at
// loopback: nothing here may reach a cloud address.
#include "plugins/destination-object-store/s3/aws_chain.h"

#include <filesystem>
#include <fstream>
#include <memory>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "plugins/destination-object-store/tests/plugin.h"
#include "testsupport/peer.h"
#include "testsupport/scoped_env.h"

namespace qel_destination_object_store::s3 {
namespace {

namespace fs = std::filesystem;
using testsupport::ScopedEnv;

// Cleared before each test, so that credentials or settings of the machine running the tests can't
// decide a result.
constexpr const char* kAwsVariables[] = {
    "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_REGION", "AWS_DEFAULT_REGION",
    "AWS_PROFILE", "AWS_SHARED_CREDENTIALS_FILE", "AWS_CONFIG_FILE", "AWS_WEB_IDENTITY_TOKEN_FILE", "AWS_ROLE_ARN",
    "AWS_ROLE_SESSION_NAME", "AWS_ENDPOINT_URL", "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI",
    "AWS_CONTAINER_CREDENTIALS_FULL_URI", "AWS_CONTAINER_AUTHORIZATION_TOKEN",
    "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", "AWS_EC2_METADATA_SERVICE_ENDPOINT"};

// The UTC time that many seconds from now, in the form the tests use for token and credential
// expirations.
std::string future(int seconds) {
  const std::time_t when = std::time(nullptr) + seconds;
  std::tm utc{};
  gmtime_r(&when, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// Gives each test an empty home, a fresh peer and a cleaned environment. A test switches sources
// on with the helpers below, calls resolve, and compares the winning key and session token; calls
// then shows which services were contacted on the way.
class Chain : public ::testing::Test {
 protected:
  // The peer has to start first, since the endpoint variables need its port.
  void SetUp() override {
    peer_ = std::make_unique<testsupport::Peer>(std::vector<std::string>{
        "/usr/bin/python3", "-u", QEL_SOURCE_DIR "/plugins/destination-object-store/s3/tests/aws_peer.py",
        (home_.path() / "aws.log").string()});
    base_ = fmt::format("http://127.0.0.1:{}", peer_->port());
    // Unsets the whole list before the fixture's own values go in. Instance metadata starts out
    // disabled, so a test that configures nothing ends with no source instead of a network
    // request.
    for (const char* name : kAwsVariables) set(name, std::nullopt);
    set("HOME", home_.path().string());
    set("AWS_EC2_METADATA_DISABLED", "true");
    set("AWS_ENDPOINT_URL_STS", base_);
    set("AWS_ENDPOINT_URL_SSO", base_);
    fs::create_directories(home_.path() / ".aws");
  }
  // Undone one by one because a vector's destructor promises no order, and a test may set the same
  // variable several times: only reverse order ends at the value from before the test.
  void TearDown() override {
    while (!env_.empty()) env_.pop_back();  // last set, first restored
  }

  // An empty optional unsets the variable. The change lasts until TearDown, not just to the end of
  // the calling helper.
  void set(const char* name, const std::optional<std::string>& value) {
    env_.push_back(std::make_unique<ScopedEnv>(name, value));
  }
  // Replaces an existing file, which lets a test change a profile between two resolutions. The
  // stream is a temporary, so the text is flushed and closed before the function returns.
  void write(const std::string& relative, const std::string& text) {
    fs::create_directories((home_.path() / relative).parent_path());
    std::ofstream(home_.path() / relative) << text;
  }
  std::string path(const std::string& relative) const { return (home_.path() / relative).string(); }
  /// "service:ok" of each request the peer saw.
  std::vector<std::string> calls() const {
    // Read afresh from the peer's log, one JSON object a line, so the list grows over the whole
    // test and later checks include earlier requests.
    std::vector<std::string> out;
    std::ifstream log(home_.path() / "aws.log");
    for (std::string line; std::getline(log, line);) {
      const auto entry = nlohmann::json::parse(line);
      out.push_back(entry["service"].get<std::string>() + (entry["ok"].get<bool>() ? ":ok" : ":refused"));
    }
    return out;
  }
  /// "key id/session token" the chain resolves, or the error text.
  std::string resolve(const std::optional<std::string>& profile = std::nullopt) {
    // Builds a new chain on each call, so changes to files and variables since the last call take
    // effect.
    auto loaded = AwsChain::load(profile);
    if (!loaded) return loaded.error().message;
    auto keys = loaded->chain.credentials();
    if (!keys) return keys.error().message;
    // A missing session token shows as nothing after the slash: static keys give "ENVKEY/".
    return keys->access_key_id + "/" + keys->session_token.value_or("");
  }

  // The sources, each configured alone.
  void environment() {
    set("AWS_ACCESS_KEY_ID", "ENVKEY");
    set("AWS_SECRET_ACCESS_KEY", "env-secret");
  }
  void static_profile() { write(".aws/credentials", "[default]\naws_access_key_id = FILEKEY\naws_secret_access_key = file-secret\n"); }
  void role_profile() {
    // The keys sit under `base` and the role under `dev`, so resolving `dev` has to follow
    // source_profile from one file to the other.
    write(".aws/credentials", "[base]\naws_access_key_id = SOURCEKEY\naws_secret_access_key = source-secret\n");
    write(".aws/config", "[profile dev]\nrole_arn = arn:aws:iam::123456789012:role/reports\nsource_profile = base\n"
                         "region = eu-west-1\n");
  }
  void sso_profile(const std::string& expires) {
    // Takes two parts to work: the profile names a session in the config, and the session's cached
    // token below grants access. The expiry is a parameter so that a test can make the token
    // stale.
    write(".aws/config", "[profile sso]\nsso_session = corp\nsso_account_id = 111122223333\nsso_role_name = Reader\n"
                         "[sso-session corp]\nsso_start_url = https://corp.awsapps.com/start\nsso_region = eu-west-1\n");
    // The cache file is named by the SHA-1 of the session name.
    write(".aws/sso/cache/" + std::string("ee0bfd2552fbd840c02cc48b6e823320543c450f") + ".json",
          fmt::format(R"({{"accessToken": "sso-access-token", "expiresAt": "{}"}})", expires));
  }
  void process_profile(const std::string& script) {
    // The script is written anew on each call, so one test can run several programs under the same
    // profile.
    write("proc.sh", script);
    // The config names the script directly, without an interpreter, so it needs the execute
    // permission.
    fs::permissions(path("proc.sh"), fs::perms::owner_all);
    write(".aws/config", "[profile proc]\ncredential_process = " + path("proc.sh") + " --flag\n");
  }
  void web_identity() {
    // The token is given as a file with a trailing newline, as such files often have.
    write("token", "web-identity-token\n");
    set("AWS_WEB_IDENTITY_TOKEN_FILE", path("token"));
    set("AWS_ROLE_ARN", "arn:aws:iam::123456789012:role/web");
  }
  void container() {
    // The authorization token comes from a file here, not from the variable that holds it
    // directly.
    write("container-token", "container-token\n");
    set("AWS_CONTAINER_CREDENTIALS_FULL_URI", base_ + "/container/credentials");
    set("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", path("container-token"));
  }
  void instance_metadata() {
    set("AWS_EC2_METADATA_DISABLED", "false");
    set("AWS_EC2_METADATA_SERVICE_ENDPOINT", base_);
  }

  // Declared before the peer so that it is destroyed after it: the peer's log lives in this
  // directory.
  testing::TempDir home_;
  std::unique_ptr<testsupport::Peer> peer_;
  std::string base_;
  // In the order they were set; TearDown relies on it.
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// Static keys are taken as they are, first from variables and then from files, with no request to
// the peer.
TEST_F(Chain, EnvironmentAndStaticProfile) {
  environment();
  EXPECT_EQ(resolve(), "ENVKEY/");
  set("AWS_SESSION_TOKEN", "env-token");
  EXPECT_EQ(resolve(), "ENVKEY/env-token");
  set("AWS_ACCESS_KEY_ID", std::nullopt);
  // The secret is still set in the environment, but without a key id that source counts as absent
  // and the file is used.
  static_profile();
  EXPECT_EQ(resolve(), "FILEKEY/");
  // Other file places.
  write("elsewhere/creds", "[ops]\naws_access_key_id = OPSKEY\naws_secret_access_key = s\n");
  set("AWS_SHARED_CREDENTIALS_FILE", path("elsewhere/creds"));
  EXPECT_EQ(resolve("ops"), "OPSKEY/");
  set("AWS_PROFILE", "ops");
  // No argument this time: the profile comes from AWS_PROFILE.
  EXPECT_EQ(resolve(), "OPSKEY/");
  // The list covers the whole test, so none of the resolutions above used the network.
  EXPECT_EQ(calls(), std::vector<std::string>{});
}

TEST_F(Chain, AssumeRoleIsSignedWithTheSourceProfilesKeys) {
  role_profile();
  auto loaded = AwsChain::load("dev");
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->region, "eu-west-1");
  // The peer puts the name of the STS action in the token, which proves which call gave the keys.
  EXPECT_EQ(loaded->chain.credentials()->session_token, "sts-AssumeRole");
  // One request for both load and credentials: the second reuses what the first resolved.
  EXPECT_EQ(calls(), std::vector<std::string>{"sts:ok"});
  // The environment's region wins over the profile's.
  set("AWS_REGION", "ap-southeast-2");
  EXPECT_EQ(AwsChain::load("dev")->region, "ap-southeast-2");

  // The role stays the same and only the source secret changes, so the refusal can come from
  // nothing but the signature.
  write(".aws/credentials", "[base]\naws_access_key_id = SOURCEKEY\naws_secret_access_key = wrong-secret\n");
  const std::string got = resolve("dev");
  // Only the end is compared; the start, with the list of sources tried, has its own test.
  EXPECT_TRUE(got.ends_with("): the profile `dev` can't assume its role: STS AssumeRole failed: HTTP 403 "
                            "Forbidden: AccessDenied: not authorized"))
      << got;
  // The text goes to the user, so the secret must not be part of it.
  EXPECT_EQ(got.find("wrong-secret"), std::string::npos);
}

// Goes through the three states of the token cache: valid, expired and missing. The last two have
// different causes but the same advice.
TEST_F(Chain, SsoTokenFromTheCacheExchangedAtThePortal) {
  sso_profile(future(3600));
  EXPECT_EQ(resolve("sso"), "S3RVER/sso-token");
  // The cached token is exchanged in a single request.
  EXPECT_EQ(calls(), std::vector<std::string>{"sso:ok"});
  // Overwrites the same cache file with a time long past.
  sso_profile("2020-01-01T00:00:00Z");
  EXPECT_TRUE(resolve("sso").ends_with(
      "): SSO for profile `sso` failed: the cached SSO token expired; run `aws sso login`"));
  // Removes the cache but leaves the profile, so the failure concerns the token and not the
  // configuration.
  fs::remove_all(home_.path() / ".aws/sso");
  EXPECT_TRUE(resolve("sso").ends_with("): SSO for profile `sso` failed: no SSO token is cached; run `aws sso login`"));
}

TEST_F(Chain, CredentialProcessOutputAndFailures) {
  // The script exits with 3 unless it gets --flag, so a result also proves that the arguments in
  // the config line reach the program.
  process_profile("#!/bin/sh\n[ \"$1\" = --flag ] || exit 3\n"
                  "echo '{\"Version\": 1, \"AccessKeyId\": \"PROCKEY\", \"SecretAccessKey\": \"p\", "
                  "\"SessionToken\": \"proc-token\"}'\n");
  EXPECT_EQ(resolve("proc"), "PROCKEY/proc-token");
  // Its standard error is never passed on: it may hold a secret.
  process_profile("#!/bin/sh\necho 'secret-in-stderr' >&2\nexit 2\n");
  // The exact ending also shows that nothing from standard error was added after the status.
  const std::string failed = resolve("proc");
  // aws_error drops the inner "credential_process failed": the text holds it already.
  EXPECT_TRUE(failed.ends_with("): the profile `proc`'s credential_process failed: the command exited with status 2"))
      << failed;
  // Wrong types are refused with the same text, never an exception.
  for (const std::string output : {R"({"Version": 2})", R"({"Version": "1", "AccessKeyId": "K", "SecretAccessKey": "s"})",
                                   R"({"Version": null, "AccessKeyId": "K", "SecretAccessKey": "s"})",
                                   R"({"Version": 1, "AccessKeyId": 7, "SecretAccessKey": "s"})", R"([1])", "1"}) {
    // Names the output under test when an expectation in the loop fails.
    SCOPED_TRACE(output);
    // The output is put between single quotes for the shell, so the samples must not contain one.
    process_profile("#!/bin/sh\necho '" + output + "'\n");
    EXPECT_TRUE(resolve("proc").ends_with(
        "credential_process failed: its output isn't a JSON object with Version 1, AccessKeyId and SecretAccessKey"));
  }
}

// Takes the sources that need a service one at a time, switching each off before the next is set
// up.
TEST_F(Chain, WebIdentityContainerAndInstanceMetadata) {
  web_identity();
  EXPECT_EQ(resolve(), "S3RVER/sts-AssumeRoleWithWebIdentity");
  set("AWS_WEB_IDENTITY_TOKEN_FILE", std::nullopt);
  // AWS_ROLE_ARN is still set, but without a token file the web identity source is passed over.
  container();
  EXPECT_EQ(resolve(), "S3RVER/container-token-session");
  set("AWS_CONTAINER_CREDENTIALS_FULL_URI", std::nullopt);
  instance_metadata();
  EXPECT_EQ(resolve(), "S3RVER/imds-session");
  // The single metadata resolution takes three requests, the other two sources one each.
  EXPECT_EQ(calls(), (std::vector<std::string>{"sts:ok", "container:ok", "imds:ok", "imds:ok", "imds:ok"}));

  // Plain http to a host that is neither loopback nor link-local is refused
  // before any packet is sent.
  set("AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://192.0.2.10/creds");
  // Instance metadata is still configured and would answer, yet the refusal is the result: an
  // error in one source isn't papered over by a later one.
  EXPECT_TRUE(resolve().ends_with(
      "): the container credentials endpoint failed: plain http is only allowed to a loopback or link-local address"));
}

// Well-formed JSON with values of the wrong type must end in an error that names the source, not
// in an exception.
TEST_F(Chain, AnswersOfTheWrongJsonTypesNameTheirSource) {
  container();
  set("AWS_CONTAINER_CREDENTIALS_FULL_URI", base_ + "/container/wrong-types");
  EXPECT_TRUE(resolve().ends_with("): the container credentials endpoint failed: the answer holds no credentials"))
      << resolve();
  set("AWS_CONTAINER_CREDENTIALS_FULL_URI", std::nullopt);

  // The token written here is valid for long, so the exchange with the portal is reached and its
  // answer is what fails.
  sso_profile("2099-01-01T00:00:00Z");
  // Only the account id differs from sso_profile. The session name is unchanged, so the token just
  // cached still applies.
  write(".aws/config", "[profile sso]\nsso_session = corp\nsso_account_id = wrong-types\nsso_role_name = Reader\n"
                       "[sso-session corp]\nsso_start_url = https://corp.awsapps.com/start\nsso_region = eu-west-1\n");
  EXPECT_TRUE(resolve("sso").ends_with("the portal's answer holds no credentials")) << resolve("sso");
  // A cached token of the wrong type.
  write(".aws/sso/cache/ee0bfd2552fbd840c02cc48b6e823320543c450f.json", R"({"accessToken": 5, "expiresAt": []})");
  // An unusable token is treated as if none were cached, not as an expired one.
  EXPECT_TRUE(resolve("sso").ends_with("): SSO for profile `sso` failed: no SSO token is cached; run `aws sso login`"))
      << resolve("sso");
}

// Configures all sources at once and then takes away the winner step by step, which shows the
// order of the whole chain.
TEST_F(Chain, SourcesInOrder) {
  // Set up from last to first, so the order of setup can't be what makes the environment win.
  instance_metadata();
  container();
  web_identity();
  static_profile();
  environment();
  // Each step pairs the result expected now with the action that disables the source behind it.
  // The last one uses "TRUE" where the fixture uses "true", so the case of the value must not
  // matter.
  const std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"ENVKEY/", [&] { set("AWS_ACCESS_KEY_ID", std::nullopt); }},
      {"FILEKEY/", [&] { fs::remove(home_.path() / ".aws/credentials"); }},
      {"S3RVER/sts-AssumeRoleWithWebIdentity", [&] { set("AWS_ROLE_ARN", std::nullopt); }},
      {"S3RVER/container-token-session", [&] { set("AWS_CONTAINER_CREDENTIALS_FULL_URI", std::nullopt); }},
      {"S3RVER/imds-session", [&] { set("AWS_EC2_METADATA_DISABLED", "TRUE"); }},
  };
  for (const auto& [want, remove] : steps) {
    // Checked before the removal, while the source is still in place.
    EXPECT_EQ(resolve(), want);
    remove();
  }
  // All sources are off by now, and running out of them gives this text.
  EXPECT_TRUE(resolve().ends_with("): no source in the chain gave credentials"));
}

TEST_F(Chain, FailureTextsNameTheProfile) {
  // A template for the full message, filled with how the profile was chosen and with the cause.
  const std::string tried =
      "no AWS credentials found (tried: environment variables, the shared config and credentials files with {}, SSO, "
      "credential_process, web identity, container and instance roles): {}";
  EXPECT_EQ(resolve(), fmt::format(fmt::runtime(tried), "the default profile", "no source in the chain gave credentials"));
  set("AWS_PROFILE", "");
  // The empty value is quoted, but the cause is the same as for the default profile: it isn't
  // reported as a missing profile.
  EXPECT_EQ(resolve(), fmt::format(fmt::runtime(tried), "AWS_PROFILE ``", "no source in the chain gave credentials"));
  set("AWS_PROFILE", "team");
  // A profile asked for by name must exist, so its absence is the error and the later sources
  // aren't asked.
  EXPECT_EQ(resolve(), fmt::format(fmt::runtime(tried), "AWS_PROFILE `team`",
                                   "the profile `team` isn't in the shared config or credentials files"));
  // AWS_PROFILE still says `team`; the argument wins over it.
  EXPECT_EQ(resolve("ops"), fmt::format(fmt::runtime(tried), "profile `ops`",
                                        "the profile `ops` isn't in the shared config or credentials files"));
}

// Needs no fixture, as only text is joined.
TEST(AwsError, CausesJoinedUnlessAlreadyThere) {
  EXPECT_EQ(aws_error({"alone", {}}), "alone");
  EXPECT_EQ(aws_error({"outer", {"middle", "inner"}}), "outer: middle: inner");
  // "io error" already occurs in the outer text and is skipped, while "timed out" is new and is
  // added.
  EXPECT_EQ(aws_error({"dispatch failure: io error", {"io error", "timed out"}}), "dispatch failure: io error: timed out");
}

TEST_F(Chain, CredentialsNearTheirExpirationAreResolvedAgain) {
  // Each run adds a line to a file, which makes the runs countable. The keys expire in 60 s,
  // inside the five minutes in which they are renewed.
  process_profile(fmt::format("#!/bin/sh\necho x >> {}\necho '{{\"Version\": 1, \"AccessKeyId\": \"PROCKEY\", "
                              "\"SecretAccessKey\": \"p\", \"Expiration\": \"{}\"}}'\n",
                              path("runs"), future(60)));
  auto loaded = AwsChain::load("proc");
  ASSERT_TRUE(loaded) << loaded.error().message;
  // Opens the file on each call so that it sees the lines added since.
  const auto runs = [&] {
    std::ifstream in(path("runs"));
    return std::count(std::istreambuf_iterator<char>(in), {}, '\n');
  };
  // The run made by load.
  EXPECT_EQ(runs(), 1);
  EXPECT_TRUE(loaded->chain.credentials());
  // The keys were already near their end when loaded, so the first request for them runs the
  // program again.
  EXPECT_EQ(runs(), 2);
}

// Joins the chain to a delivery: keys that came from the assumed role must be accepted by the
// store that receives the upload.
TEST_F(Chain, KeysFromTheChainSignARealUpload) {
  role_profile();
  const std::string endpoint = testing::peer_env("QEL_TEST_S3_ENDPOINT");
  const std::string bucket = testing::peer_env("QEL_TEST_S3_BUCKET");
  testing::Plugin s3("s3");
  // The process id keeps the objects of separate runs apart in a bucket they may share.
  const std::string key = fmt::format("chain-{}/out.csv", ::getpid());
  EXPECT_EQ(s3.deliver(home_.write("out.csv", "a,b\n"), key,
                       {{"bucket", bucket}, {"endpoint", endpoint}, {"profile", "dev"}}),
            fmt::format("s3://{}/{}", bucket, key));
  // One role request covers the whole delivery.
  EXPECT_EQ(calls(), std::vector<std::string>{"sts:ok"});
  // Without a profile anywhere, the delivery fails before any upload request.
  const std::string failed = s3.deliver(home_.write("out.csv", "a,b\n"), key, {{"bucket", bucket}, {"endpoint", endpoint}});
  // The credentials file holds only `base`, so the default profile has no keys and the chain ends
  // empty.
  EXPECT_TRUE(failed.starts_with("error: no AWS credentials found (tried: ")) << failed;
}

}  // namespace
}  // namespace qel_destination_object_store::s3
