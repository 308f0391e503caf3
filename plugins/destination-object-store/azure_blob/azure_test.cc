// Drives the real `qel-destination-azure_blob` against azurite
// (scripts/peers/azurite): plain http for keys, SAS and connection
// strings, https with basic OAuth checks for bearer tokens, which come from
// loopback identity endpoints (tests/azure_identity.py) or a fake `az`.
#include "plugins/destination-object-store/azure_blob/azure.h"

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "codec/base64.h"
#include "codec/digest.h"
#include "plugins/destination-object-store/azure_blob/azure_shared_key.h"
#include "plugins/destination-object-store/tests/plugin.h"
#include "qel-protocol/util.h"
#include "testsupport/scoped_env.h"

namespace qel_destination_object_store::azure_blob {

using codec::digest::hmac_sha256;
namespace {

namespace fs = std::filesystem;
using qel_protocol::Json;
using qel_protocol::util::percent_encode;
using testing::Plugin;
using testsupport::ScopedEnv;

constexpr const char* kContainer = "qel-test";

class Azurite : public ::testing::Test {
 protected:
  void SetUp() override {
    endpoint_ = testing::peer_env("QEL_TEST_AZURITE_ENDPOINT");
    https_endpoint_ = testing::peer_env("QEL_TEST_AZURITE_HTTPS_ENDPOINT");
    ca_ = testing::peer_env("QEL_TEST_AZURITE_CA");
    account_ = testing::peer_env("QEL_TEST_AZURITE_ACCOUNT");
    key_ = testing::peer_env("QEL_TEST_AZURITE_KEY");
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    prefix_ = fmt::format("{}-{}/", info->name(), ::getpid());
    ca_env_ = std::make_unique<ScopedEnv>("SSL_CERT_FILE", ca_.c_str());
    for (const auto& endpoint : {endpoint_, https_endpoint_}) {
      const auto made = send("PUT", endpoint + "/" + kContainer + "?restype=container");
      ASSERT_TRUE(made.first == 201 || made.first == 409) << made.first << " " << made.second;
    }
  }

  /// A SharedKey-signed request of the test itself.
  std::pair<long, std::string> send(const std::string& method, const std::string& url) const {
    http::Request request;
    request.method = method;
    request.url = url;
    request.max_reply_bytes = std::size_t{1} << 30;  // objects the tests uploaded
    request.allow_http = true;
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char date[64];
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    request.headers = {{"x-ms-date", date}, {"x-ms-version", "2021-08-06"}};
    sign_shared_key(request, account_, *codec::base64::decode(key_));
    http::Client client;
    auto response = client.send(request);
    if (!response) throw std::runtime_error(response.error().message);
    return {response->status, response->body};
  }
  std::pair<long, std::string> get(const std::string& key) const {
    return send("GET", fmt::format("{}/{}/{}", endpoint_, kContainer, percent_encode(key, true)));
  }

  Json with_key(const std::string& endpoint) const {
    return {{"account_name", account_}, {"container", kContainer}, {"access_key", key_}, {"endpoint", endpoint}};
  }
  /// An account SAS for the blob service, valid until 2030.
  std::string sas() const {
    const std::string to_sign = fmt::format("{}\nrwdlac\nb\nsco\n\n2030-01-01T00:00:00Z\n\nhttps,http\n2019-12-12\n", account_);
    const std::string signature = codec::base64::encode(hmac_sha256(*codec::base64::decode(key_), to_sign));
    return fmt::format("sv=2019-12-12&ss=b&srt=sco&sp=rwdlac&se=2030-01-01T00%3A00%3A00Z&spr=https%2Chttp&sig={}",
                       percent_encode(signature, false));
  }
  std::string location(const std::string& key) const { return fmt::format("az://{}/{}", kContainer, key); }

  std::string endpoint_, https_endpoint_, ca_, account_, key_, prefix_;
  std::unique_ptr<ScopedEnv> ca_env_;
  testing::TempDir files_;
};

TEST_F(Azurite, DeclaresItselfAndItsFields) {
  Plugin azure("azure_blob");
  EXPECT_EQ(azure.hello()["name"], "azure_blob");
  const Json fields = azure.request({{"type", "describe"}})["connection_fields"];
  std::vector<std::string> names;
  for (const auto& f : fields) names.push_back(f["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"account_name", "container", "connection_string"}));
  EXPECT_EQ(fields[0]["required"], true);
  EXPECT_EQ(fields[2]["secret"], true);
}

TEST_F(Azurite, SmallAndLargeFilesWithTheAccountKey) {
  Plugin azure("azure_blob");
  const std::string small = "id,name\n1,caf\xc3\xa9\n";
  EXPECT_EQ(azure.deliver(files_.write("small.csv", small), "azure://" + std::string(kContainer) + "/" + prefix_ + "small one.csv",
                          with_key(endpoint_)),
            location(prefix_ + "small one.csv"));
  EXPECT_EQ(get(prefix_ + "small one.csv"), std::make_pair(200L, small));

  const std::string large = testing::pattern(20 * 1024 * 1024);
  EXPECT_EQ(azure.deliver(files_.write("large.csv", large), "/" + prefix_ + "large.csv", with_key(endpoint_)),
            location(prefix_ + "large.csv"));
  const auto [status, body] = get(prefix_ + "large.csv");
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(body == large) << "stored " << body.size() << " bytes";
}

TEST_F(Azurite, SasTokensAndConnectionStrings) {
  Plugin azure("azure_blob");
  const std::string file = files_.write("a.csv", "x,y\n");
  const std::string blob_endpoint = endpoint_;
  const struct {
    std::string name;
    Json connection;
  } cases[] = {
      {"sas_token with leading question marks",
       {{"account_name", account_}, {"endpoint", endpoint_}, {"sas_token", "??" + sas()}}},
      {"connection string with a key ending in =",
       {{"account_name", "someone-else"},
        {"endpoint", "http://127.0.0.1:1/nowhere"},
        {"connection_string", fmt::format(" DefaultEndpointsProtocol=http; accountname = {} ;AccountKey={};"
                                          "BlobEndpoint={};junk",
                                          account_, key_, blob_endpoint)},
        {"sas_token", "not-read"}}},
      {"connection string with a signature",
       {{"account_name", account_},
        {"connection_string", fmt::format("BlobEndpoint={};SharedAccessSignature={}", blob_endpoint, sas())}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = prefix_ + c.name.substr(0, 10) + ".csv";
    auto connection = c.connection;
    connection["container"] = kContainer;
    EXPECT_EQ(azure.deliver(file, key, connection), location(key));
    EXPECT_EQ(get(key).second, "x,y\n");
  }
}

TEST_F(Azurite, WrongKeysAndAnonymousAccessAreRefused) {
  Plugin azure("azure_blob");
  const std::string file = files_.write("a.csv", "x");
  auto wrong = with_key(endpoint_);
  const std::string other_key = codec::base64::encode(std::string(64, 'k'));
  wrong["access_key"] = other_key;
  const std::string got = azure.deliver(file, prefix_ + "a.csv", wrong);
  EXPECT_TRUE(got.starts_with(fmt::format("error: upload to {} failed: HTTP 403 Forbidden: AuthorizationFailure", location(prefix_ + "a.csv"))) ||
              got.starts_with(fmt::format("error: upload to {} failed: HTTP 403 Forbidden: AuthenticationFailed", location(prefix_ + "a.csv"))))
      << got;
  EXPECT_EQ(got.find(other_key), std::string::npos);
  // A connection string without key or signature: anonymous, which a
  // private container refuses.
  const std::string anonymous = azure.deliver(
      file, prefix_ + "a.csv",
      {{"account_name", account_}, {"container", kContainer}, {"connection_string", "BlobEndpoint=" + endpoint_}});
  EXPECT_TRUE(anonymous.starts_with(fmt::format("error: upload to {} failed: HTTP 4", location(prefix_ + "a.csv"))))
      << anonymous;
  EXPECT_EQ(get(prefix_ + "a.csv").first, 404);
}

TEST_F(Azurite, AFailedLargeUploadLeavesNothingVisible) {
  testing::RecordingProxy proxy(endpoint_.substr(0, endpoint_.rfind('/')), "fail-block=2");
  Plugin azure("azure_blob");
  const std::string key = prefix_ + "large.csv";
  const std::string got = azure.deliver(files_.write("large.csv", testing::pattern(20 * 1024 * 1024)), key,
                                        with_key(proxy.url() + "/" + account_));
  EXPECT_EQ(got, fmt::format("error: upload to {} failed: HTTP 500 Internal Server Error: InternalError: We "
                             "encountered an internal error. Please try again. (after 4 tries)",
                             location(key)));
  for (const auto& request : proxy.requests()) EXPECT_EQ(request.find("comp=blocklist"), std::string::npos) << request;
  EXPECT_EQ(get(key).first, 404);
}

TEST_F(Azurite, BusyAnswersAndResetsAreTriedAgain) {
  // 503 for the first Put Block, a reset connection for the second; both
  // blocks, the block list and the data arrive in the end.
  testing::RecordingProxy proxy(endpoint_.substr(0, endpoint_.rfind('/')), "transient=2");
  Plugin azure("azure_blob");
  const std::string key = prefix_ + "retried.csv";
  const std::string data = testing::pattern(9 * 1024 * 1024);
  EXPECT_EQ(azure.deliver(files_.write("retried.csv", data), key, with_key(proxy.url() + "/" + account_)),
            location(key));
  const auto [status, body] = get(key);
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(body == data);
  EXPECT_EQ(proxy.requests().size(), 5u);  // two failed tries, two blocks, the list
}

TEST_F(Azurite, RefusalsComeBeforeAnyRequest) {
  Plugin azure("azure_blob");
  const std::string file = files_.write("a.csv", "x");
  const struct {
    std::optional<std::string> path;
    Json connection;
    std::string want;
  } cases[] = {
      {"k", {{"account_name", account_}, {"container", "c"}},
       "azure_blob needs `connection_string`, `sas_token`, `access_key`, `use_managed_identity: true` or "
       "`use_azure_cli: true`"},
      {"k", {{"container", "c"}, {"access_key", key_}},
       "azure_blob needs `account_name` (or a connection string with AccountName)"},
      {"az://c/", with_key(endpoint_), "`az://c/` names no object: the key after the bucket is empty"},
      {"a/../../x", with_key(endpoint_),
       "`a/../../x` has a `..` segment in its object key; write the key without `.` and `..`"},
      {"az://c/k", {{"account_name", account_}, {"endpoint", "http://192.0.2.1/acct"}, {"use_azure_cli", true}},
       "azure_blob sends bearer tokens only over https; `http://192.0.2.1/acct` is plain http"},
      // A password in the endpoint never shows.
      {"az://c/k",
       {{"account_name", account_}, {"endpoint", "http://user:s3cret@192.0.2.1/acct"}, {"use_managed_identity", true}},
       "azure_blob sends bearer tokens only over https; `http://***@192.0.2.1/acct` is plain http"},
      {"az://c/k", {{"account_name", account_}, {"access_key", "not base64!"}}, "the azure_blob account key isn't base64"},
      {"k", Json::object(), "`k` has no az:// prefix and the profile has no `container`"},
      {"s3://b/k", with_key(endpoint_), "`s3://b/k` isn't a az:// path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(azure.deliver(file, c.path, c.connection), "error: " + c.want);
  }
}

class AzureBearer : public Azurite {
 protected:
  void SetUp() override {
    Azurite::SetUp();
    identity_ = std::make_unique<testsupport::Peer>(std::vector<std::string>{
        "/usr/bin/python3", "-u", QEL_SOURCE_DIR "/plugins/destination-object-store/azure_blob/tests/azure_identity.py",
        (files_.path() / "identity.log").string()});
    base_ = fmt::format("http://127.0.0.1:{}", identity_->port());
    for (const char* name : {"IDENTITY_ENDPOINT", "IDENTITY_HEADER", "AZURE_FEDERATED_TOKEN_FILE", "AZURE_CLIENT_ID",
                             "AZURE_TENANT_ID", "AZURE_AUTHORITY_HOST"})
      env_.push_back(std::make_unique<ScopedEnv>(name, nullptr));
    // Even the metadata service case stays on loopback.
    env_.push_back(std::make_unique<ScopedEnv>("AZURE_POD_IDENTITY_AUTHORITY_HOST", base_.c_str()));
  }
  void TearDown() override {
    while (!env_.empty()) env_.pop_back();
  }
  Json managed() const {
    return {{"account_name", account_}, {"container", kContainer}, {"endpoint", https_endpoint_},
            {"use_managed_identity", "yes"}};
  }
  std::string upload(const Json& connection, const std::string& name) {
    Plugin azure("azure_blob");
    return azure.deliver(files_.write("a.csv", "bearer"), prefix_ + name, connection);
  }
  std::string identity_log() const {
    std::ifstream in(files_.path() / "identity.log");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::unique_ptr<testsupport::Peer> identity_;
  std::string base_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST_F(AzureBearer, ManagedIdentityEndpoints) {
  // The metadata service (here on loopback) when nothing else is set.
  EXPECT_EQ(upload(managed(), "imds.csv"), location(prefix_ + "imds.csv"));
  {
    ScopedEnv endpoint("IDENTITY_ENDPOINT", (base_ + "/msi").c_str());
    ScopedEnv header("IDENTITY_HEADER", "identity-header");
    EXPECT_EQ(upload(managed(), "app.csv"), location(prefix_ + "app.csv"));
  }
  {
    const std::string token = files_.write("federated", "federated-token\n");
    ScopedEnv file("AZURE_FEDERATED_TOKEN_FILE", token.c_str());
    ScopedEnv client("AZURE_CLIENT_ID", "qel-client");
    ScopedEnv tenant("AZURE_TENANT_ID", "qel-tenant");
    ScopedEnv authority("AZURE_AUTHORITY_HOST", base_.c_str());
    EXPECT_EQ(upload(managed(), "workload.csv"), location(prefix_ + "workload.csv"));
  }
  EXPECT_EQ(identity_log(), "{\"kind\": \"imds\", \"ok\": true}\n{\"kind\": \"app-service\", \"ok\": true}\n"
                            "{\"kind\": \"workload\", \"ok\": true}\n");
  // A bearer token needs https.
  auto plain = managed();
  plain["endpoint"] = endpoint_;
  const std::string got = upload(plain, "plain.csv");
  EXPECT_TRUE(got.starts_with(fmt::format("error: upload to {} failed: HTTP", location(prefix_ + "plain.csv")))) << got;
}

TEST_F(AzureBearer, AzureCliToken) {
  // A fake `az` first on PATH: it prints the identity stand-in's token.
  fs::create_directories(files_.path() / "bin");
  const std::string az = files_.write("bin/az", fmt::format(
      "#!/bin/sh\n[ \"$*\" = 'account get-access-token --resource https://storage.azure.com/ -o json' ] || exit 9\n"
      "token=$(curl -s -H 'Metadata: true' '{}/metadata/identity/oauth2/token?api-version=2018-02-01&resource="
      "https%3A%2F%2Fstorage.azure.com%2F' | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)"
      "[\"access_token\"])')\n"
      "echo \"{{\\\"accessToken\\\": \\\"$token\\\", \\\"tokenType\\\": \\\"Bearer\\\"}}\"\n"
      "echo 'secret noise' >&2\n",
      base_));
  fs::permissions(az, fs::perms::owner_all);
  const std::string path = (files_.path() / "bin").string() + ":" + std::getenv("PATH");
  ScopedEnv on_path("PATH", path.c_str());
  Json cli = {{"account_name", account_}, {"container", kContainer}, {"endpoint", https_endpoint_}, {"use_azure_cli", true}};
  EXPECT_EQ(upload(cli, "cli.csv"), location(prefix_ + "cli.csv"));
  files_.write("bin/az", "#!/bin/sh\necho 'ERROR: Please run az login. token=abc' >&2\nexit 1\n");
  EXPECT_EQ(upload(cli, "cli2.csv"), "error: the Azure CLI: `az account get-access-token` failed; run `az login`");
}

}  // namespace
}  // namespace qel_destination_object_store::azure_blob
