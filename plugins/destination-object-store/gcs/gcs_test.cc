// Drives the real `qel-destination-gcs` against tests/gcs_peer.py, a
// loopback stand-in for Cloud Storage's resumable uploads and Google's
// token endpoints that checks what it receives; the application default
// credentials end at a metadata server on loopback too.
#include "plugins/destination-object-store/gcs/gcs.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "plugins/destination-object-store/tests/plugin.h"
#include "testsupport/peer.h"
#include "testsupport/scoped_env.h"

namespace qel_destination_object_store::gcs {
namespace {

namespace fs = std::filesystem;
using qel_protocol::Json;
using testing::Plugin;
using testsupport::ScopedEnv;

constexpr std::size_t kMiB = 1024 * 1024;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class Gcs : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto dir = files_.path().string();
    ASSERT_EQ(std::system(fmt::format("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out {0}/key.pem "
                                      ">/dev/null 2>&1 && openssl pkey -in {0}/key.pem -pubout -out {0}/public.pem",
                                      dir)
                              .c_str()),
              0);
    fs::create_directories(files_.path() / "objects");
    peer_ = std::make_unique<testsupport::Peer>(std::vector<std::string>{
        "/usr/bin/python3", "-u", QEL_SOURCE_DIR "/plugins/destination-object-store/gcs/tests/gcs_peer.py",
        dir + "/gcs.log", dir + "/public.pem", dir + "/objects"});
    base_ = fmt::format("http://127.0.0.1:{}", peer_->port());
    key_ = {{"type", "service_account"},
            {"client_email", "qel@test.iam.gserviceaccount.com"},
            {"private_key", slurp(files_.path() / "key.pem")},
            {"token_uri", base_ + "/token"}};
    key_path_ = files_.write("key.json", key_.dump());
    for (const char* name : {"GOOGLE_APPLICATION_CREDENTIALS", "CLOUDSDK_CONFIG"})
      env_.push_back(std::make_unique<ScopedEnv>(name, nullptr));
    env_.push_back(std::make_unique<ScopedEnv>("HOME", dir.c_str()));
    // The metadata server is the stand-in, on loopback.
    env_.push_back(std::make_unique<ScopedEnv>("GCE_METADATA_HOST", base_.substr(7).c_str()));
  }
  void TearDown() override {
    while (!env_.empty()) env_.pop_back();
  }

  Json connection() const { return {{"endpoint", base_ + "/"}, {"service_account_key_path", key_path_}}; }
  std::vector<Json> log(const std::string& kind) const {
    std::vector<Json> out;
    std::ifstream in(files_.path() / "gcs.log");
    for (std::string line; std::getline(in, line);) {
      auto entry = Json::parse(line);
      if (entry["kind"] == kind) out.push_back(entry);
    }
    return out;
  }
  std::vector<std::string> ranges() const {
    std::vector<std::string> out;
    for (const auto& c : log("chunk")) out.push_back(c["range"].get<std::string>() + (c["ok"].get<bool>() ? "" : " refused"));
    return out;
  }
  std::string stored(const std::string& bucket, const std::string& key) const {
    const auto path = files_.path() / "objects" / bucket / key;
    return fs::exists(path) ? slurp(path) : "(none)";
  }

  testing::TempDir files_;
  std::unique_ptr<testsupport::Peer> peer_;
  std::string base_;
  Json key_;
  std::string key_path_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST_F(Gcs, FilesOfEverySizeGoUpInEightMebibyteChunks) {
  Plugin gcs("gcs");
  EXPECT_EQ(gcs.hello()["name"], "gcs");
  const struct {
    std::string name;
    std::size_t size;
    std::vector<std::string> ranges;
  } cases[] = {
      {"small", 11, {"bytes 0-10/11"}},
      {"empty", 0, {"bytes */0"}},
      {"eight", 8 * kMiB, {"bytes 0-8388607/8388608"}},
      {"twenty", 20 * kMiB, {"bytes 0-8388607/20971520", "bytes 8388608-16777215/20971520",
                             "bytes 16777216-20971519/20971520"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(files_.path() / "gcs.log");
    const std::string data = testing::pattern(c.size);
    const std::string key = "daily/" + c.name + ".csv";
    EXPECT_EQ(gcs.deliver(files_.write(c.name, data), "gs://ok/" + key, connection()), "gs://ok/" + key);
    EXPECT_EQ(ranges(), c.ranges);
    EXPECT_TRUE(stored("ok", "daily%2F" + c.name + ".csv") == data);
    const auto opened = log("open");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0]["ok"], true);  // header order, body, token
    EXPECT_EQ(opened[0]["name"], "daily%2F" + c.name + ".csv");
    EXPECT_EQ(opened[0]["size"], std::to_string(c.size));
    const auto tokens = log("token");  // one signed JWT exchange per delivery
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0]["ok"], true);
  }
}

TEST_F(Gcs, ResumesFromWhatTheServiceKeptAndKeepsTheTokenAtHome) {
  Plugin gcs("gcs");
  const std::string data = testing::pattern(20 * kMiB);
  const std::string file = files_.write("twenty", data);
  EXPECT_EQ(gcs.deliver(file, "gs://short/x.csv", connection()), "gs://short/x.csv");
  EXPECT_EQ(ranges(), (std::vector<std::string>{"bytes 0-8388607/20971520", "bytes 8387608-16776215/20971520",
                                                "bytes 16776216-20971519/20971520"}));
  EXPECT_TRUE(stored("short", "x.csv") == data);

  // A session URL on another host gets no token.
  fs::remove(files_.path() / "gcs.log");
  EXPECT_EQ(gcs.deliver(file, "gs://elsewhere/x.csv", connection()), "gs://elsewhere/x.csv");
  EXPECT_EQ(log("open")[0]["auth"], true);
  for (const auto& chunk : log("chunk")) EXPECT_EQ(chunk["auth"], false);
}

TEST_F(Gcs, RefusalsAndBrokenSessions) {
  Plugin gcs("gcs");
  const std::string file = files_.write("a.csv", "x,y\n");
  EXPECT_EQ(gcs.deliver(file, "gs://refuse/k", connection()),
            "error: upload to gs://refuse/k failed: HTTP 403 Forbidden: " + std::string(300, 'x'));
  EXPECT_EQ(gcs.deliver(file, "gs://nolocation/k", connection()),
            "error: upload to gs://nolocation/k failed: the server didn't start an upload session");
  EXPECT_EQ(gcs.deliver(file, "gs://badlocation/k", connection()),
            "error: upload to gs://badlocation/k failed: the server didn't start an upload session");
  EXPECT_EQ(gcs.deliver(file, "gs://rejectchunk/k", connection()),
            "error: upload to gs://rejectchunk/k failed: HTTP 400: bad chunk");
  EXPECT_EQ(log("cancel").size(), 1u);  // the session of the refused chunk
  EXPECT_EQ(gcs.deliver(file, "gs://ok/", connection()),
            "error: `gs://ok/` names no object: the key after the bucket is empty");
  EXPECT_EQ(gcs.deliver(file, "a/../../x", {{"bucket", "ok"}}),
            "error: `a/../../x` has a `..` segment in its object key; write the key without `.` and `..`");
  EXPECT_EQ(gcs.deliver(files_.path().string() + "/none", "gs://ok/k", connection()),
            "error: can't read " + files_.path().string() + "/none: No such file or directory");
}

TEST_F(Gcs, AFileThatChangesSizeDuringTheUploadFails) {
  Plugin gcs("gcs");
  for (const std::string bucket : {"shrink", "grow"}) {
    SCOPED_TRACE(bucket);
    fs::remove(files_.path() / "gcs.log");
    const std::string file = files_.write(bucket + ".csv", testing::pattern(9 * kMiB));
    const std::string key = file.substr(1);  // the stand-in changes the file this names
    EXPECT_EQ(gcs.deliver(file, "gs://" + bucket + "/" + key, connection()),
              fmt::format("error: upload to gs://{}/{} failed: {} changed size while it was being uploaded", bucket,
                          key, file));
    EXPECT_EQ(log("cancel").size(), 1u);
  }
}

TEST_F(Gcs, ASilentServerEndsTheUploadAndTheSessionStaysSecret) {
  const Target target{"silent", "k", "k", "gs://silent/k"};
  const http::Settings impatient{.connect_timeout = std::chrono::seconds(5), .low_speed_bytes = 1,
                                 .low_speed_time = std::chrono::seconds(1)};
  auto got = deliver_gcs(target, files_.write("a.csv", "x"), connection(), impatient);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message.starts_with("upload to gs://silent/k failed: Operation too slow")) << got.error().message;
  EXPECT_EQ(got.error().message.find("/session/"), std::string::npos);
  EXPECT_EQ(log("cancel").size(), 1u);
}

TEST_F(Gcs, CredentialSources) {
  Plugin gcs("gcs");
  const std::string file = files_.write("a.csv", "x");
  const auto grants = [&] {
    std::vector<std::string> out;
    for (const auto& t : log("token")) out.push_back(t["grant"].get<std::string>() + (t["ok"].get<bool>() ? "" : " refused"));
    return out;
  };
  // The key as JSON text, used only without a path.
  EXPECT_EQ(gcs.deliver(file, "gs://ok/a", {{"endpoint", base_}, {"service_account_key", key_.dump()}}), "gs://ok/a");
  EXPECT_EQ(gcs.deliver(file, "gs://ok/b",
                        {{"endpoint", base_}, {"service_account_key_path", key_path_}, {"service_account_key", "{"}}),
            "gs://ok/b");
  // Application default credentials: a refresh token, then the metadata server.
  const std::string user = files_.write("user.json", R"({"type": "authorized_user", "client_id": "cid",
      "client_secret": "csecret", "refresh_token": "rtoken", "token_uri": ")" + base_ + "/token\"}");
  {
    ScopedEnv adc("GOOGLE_APPLICATION_CREDENTIALS", user.c_str());
    Plugin started_here("gcs");  // a program sees the environment it started with
    EXPECT_EQ(started_here.deliver(file, "gs://ok/c", {{"endpoint", base_}}), "gs://ok/c");
  }
  {
    // gcloud's well-known file, where `gcloud auth application-default login` puts it.
    fs::create_directories(files_.path() / ".config/gcloud");
    fs::copy_file(user, files_.path() / ".config/gcloud/application_default_credentials.json");
    Plugin started_here("gcs");
    EXPECT_EQ(started_here.deliver(file, "gs://ok/c2", {{"endpoint", base_}}), "gs://ok/c2");
    fs::remove(files_.path() / ".config/gcloud/application_default_credentials.json");
  }
  EXPECT_EQ(gcs.deliver(file, "gs://ok/d", {{"endpoint", base_}}), "gs://ok/d");
  EXPECT_EQ(grants(), (std::vector<std::string>{"urn:ietf:params:oauth:grant-type:jwt-bearer",
                                                "urn:ietf:params:oauth:grant-type:jwt-bearer", "refresh_token",
                                                "refresh_token", "metadata"}));
  const std::string broken = files_.write("broken.json", "not json");
  EXPECT_EQ(gcs.deliver(file, "gs://ok/e", {{"endpoint", base_}, {"service_account_key_path", broken}}),
            "error: GCS credentials: the service-account key " + broken + " isn't a JSON object");
}

TEST(GcsBaseUrl, EndpointThenKeyFileThenPublic) {
  testing::TempDir dir;
  const std::string key = dir.write("key.json", R"({"gcs_base_url": "https://gcs.internal/base//"})");
  const std::string broken = dir.write("broken.json", "{");
  EXPECT_EQ(gcs_base_url({{"endpoint", "http://127.0.0.1:9/"}, {"service_account_key_path", key}}), "http://127.0.0.1:9");
  EXPECT_EQ(gcs_base_url({{"service_account_key_path", key}}), "https://gcs.internal/base");
  EXPECT_EQ(gcs_base_url({{"service_account_key_path", broken}}), "https://storage.googleapis.com");
  EXPECT_EQ(gcs_base_url(Json::object()), "https://storage.googleapis.com");
}

TEST_F(Gcs, AFailedChunkAsksTheSessionWhereItStandsAndGoesOn) {
  Plugin gcs("gcs");
  const std::string data = testing::pattern(20 * kMiB);
  EXPECT_EQ(gcs.deliver(files_.write("twenty", data), "gs://flaky/t.csv", connection()), "gs://flaky/t.csv");
  // 503 for the first chunk; the second try is kept, but answered 500.
  EXPECT_EQ(ranges(), (std::vector<std::string>{"bytes 0-8388607/20971520", "bytes */20971520",
                                                "bytes 0-8388607/20971520", "bytes */20971520",
                                                "bytes 8388608-16777215/20971520", "bytes 16777216-20971519/20971520"}));
  EXPECT_TRUE(stored("flaky", "t.csv") == data);
}

TEST_F(Gcs, AnEndlessSessionAnswerFailsAtTheReplyCap) {
  Plugin gcs("gcs");
  EXPECT_EQ(gcs.deliver(files_.write("a", "x"), "gs://flood/a.csv", connection()),
            "error: upload to gs://flood/a.csv failed: the reply is over the limit of 1048576 bytes");
  EXPECT_LT(gcs.peak_memory_kib(), 64 * 1024);
}

TEST_F(Gcs, SigtermCancelsTheSessionAndEndsTheProgram) {
  qel_protocol::testing::PluginSession gcs(std::string(QEL_BINARY_DIR) + "/plugins/destination-object-store/qel-destination-gcs");
  gcs.child().send(Json{{"type", "deliver"},
                        {"local_path", files_.write("big", testing::pattern(20 * kMiB))},
                        {"remote_path", "gs://silent/big.csv"},
                        {"connection", connection()}});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (log("chunk").empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(log("chunk").empty());

  const auto signalled = std::chrono::steady_clock::now();
  ::kill(gcs.child().pid(), SIGTERM);
  EXPECT_EQ(gcs.child().wait(), 128 + SIGTERM);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(2));
  EXPECT_EQ(log("cancel").size(), 1u);
}

}  // namespace
}  // namespace qel_destination_object_store::gcs
