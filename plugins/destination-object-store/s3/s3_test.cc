// Drives the real `qel-destination-s3` against the S3 emulator that
// scripts/peers/s3rver starts, directly and through a recording proxy
// (tests/recording_proxy.py) that shows which requests went out and can
// make one of them fail.
#include "plugins/destination-object-store/s3/s3.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "codec/digest.h"
#include "codec/hex.h"
#include "plugins/destination-object-store/tests/plugin.h"
#include "qel-protocol/util.h"
#include "testsupport/scoped_env.h"

namespace qel_destination_object_store::s3 {

using codec::digest::sha256;
using codec::hex;
namespace {

using qel_protocol::Json;
using testing::Plugin;
using testing::TempDir;

/// The emulator and a signed GET of its objects, to see what was stored.
class S3Peer : public ::testing::Test {
 protected:
  void SetUp() override {
    endpoint_ = testing::peer_env("QEL_TEST_S3_ENDPOINT");
    bucket_ = testing::peer_env("QEL_TEST_S3_BUCKET");
    access_key_ = testing::peer_env("QEL_TEST_S3_ACCESS_KEY");
    secret_key_ = testing::peer_env("QEL_TEST_S3_SECRET_KEY");
    // Every test writes under its own prefix: tests run side by side.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id keeps two runs of the same test apart. The trailing slash lets the tests form
    // a key by plain concatenation, as in `prefix_ + "a.csv"`.
    prefix_ = fmt::format("{}-{}/", info->name(), ::getpid());
  }

  // The endpoint is a parameter so that the same bucket and keys can be reached directly or
  // through a proxy. The result is a fresh object, which tests change freely to build a bad
  // profile.
  Json connection(const std::string& endpoint) const {
    return {{"bucket", bucket_},
            {"access_key_id", access_key_},
            {"secret_access_key", secret_key_},
            {"endpoint", endpoint},
            {"region", "us-east-1"}};
  }

  /// Status and body of a GET of `key` in the test bucket.
  std::pair<long, std::string> get(const std::string& key) const { return get_response(key).first; }

  /// The stored `Content-Type` of `key`.
  std::string content_type(const std::string& key) const { return get_response(key).second; }

  // Goes straight to the emulator, past the proxy, so that these reads don't appear in a
  // recorder's list and aren't hit by its faults. A transport failure throws and so fails the
  // test, while an HTTP error status is returned, since the abort test expects a 404.
  std::pair<std::pair<long, std::string>, std::string> get_response(const std::string& key) const {
    http::Request request;
    // The key is encoded before signing because `sign` takes the path as it is written in the URL.
    request.url = fmt::format("{}/{}/{}", endpoint_, bucket_, qel_protocol::util::percent_encode(key, true));
    request.max_reply_bytes = std::size_t{1} << 30;  // objects the tests uploaded
    request.allow_http = true;
    // Signing follows the URL, since the signature covers host, path and query; changing any of
    // them afterwards would make the server refuse the request.
    sign(request, {access_key_, secret_key_, std::nullopt}, {"us-east-1", "s3"}, hex(sha256("")),
         std::time(nullptr));
    http::Client client;
    auto response = client.send(request);
    if (!response) throw std::runtime_error(response.error().message);
    // A missing header reads as an empty string, which matches none of the types that the
    // labelling test expects.
    return {{response->status, response->body}, response->header("Content-Type").value_or("")};
  }

  // `mode` picks what the proxy does to the traffic: "pass" is used where requests are just to be
  // counted, the other modes bring about a particular failure. The proxy lives as long as the
  // returned pointer, so a test holds on to it until it has read `requests()`.
  std::unique_ptr<testing::RecordingProxy> proxy(const std::string& mode) const {
    return std::make_unique<testing::RecordingProxy>(endpoint_, mode);
  }

  std::string endpoint_, bucket_, access_key_, secret_key_, prefix_;
  TempDir files_;
};

TEST_F(S3Peer, DeclaresItselfAndItsFields) {
  Plugin s3("s3");
  EXPECT_EQ(s3.hello()["name"], "s3");
  EXPECT_EQ(s3.hello()["capabilities"], Json::array({"validate"}));
  const Json fields = s3.request({{"type", "describe"}})["connection_fields"];
  std::vector<std::string> names;
  for (const auto& f : fields) names.push_back(f["name"]);
  // Compares order as well as content. `endpoint` and `allow_http` are honoured in connections, as
  // the tests below show, yet aren't among the declared fields.
  EXPECT_EQ(names, (std::vector<std::string>{"bucket", "region", "access_key_id", "secret_access_key"}));
  EXPECT_EQ(fields[2]["secret"], true);
}

// Follows both upload paths through one recorder, so the request list at the end covers the two
// deliveries in sequence.
TEST_F(S3Peer, SmallFileInOnePutAndLargeFileInParts) {
  auto recorder = proxy("pass");
  Plugin s3("s3");
  const std::string small = "id,name\n1,caf\xc3\xa9\n";
  // The remote path may begin with a slash, which isn't doubled in the location. The space stays a
  // space in the location but travels as %20, as the first recorded request shows.
  EXPECT_EQ(s3.deliver(files_.write("small.csv", small), "/" + prefix_ + "small one.csv", connection(recorder->url())),
            "s3://" + bucket_ + "/" + prefix_ + "small one.csv");
  EXPECT_EQ(get(prefix_ + "small one.csv"), std::make_pair(200L, small));

  const std::string large = testing::pattern(20 * 1024 * 1024);
  const std::string location = fmt::format("s3://{}/{}large.csv", bucket_, prefix_);
  EXPECT_EQ(s3.deliver(files_.write("large.csv", large), location, connection(recorder->url())), location);
  const auto [status, body] = get(prefix_ + "large.csv");
  EXPECT_EQ(status, 200);
  // Compared inside EXPECT_TRUE so that a mismatch reports the stored size rather than printing 20
  // MiB of content.
  EXPECT_TRUE(body == large) << "stored " << body.size() << " bytes";

  const auto requests = recorder->requests();
  // One PUT for the small file, then for the large one a POST that starts the upload, three parts
  // and a POST that completes it: 1 + 1 + 3 + 1 = 6.
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[0], fmt::format("PUT /{}/{}small%20one.csv", bucket_, prefix_));
  EXPECT_EQ(requests[1], fmt::format("POST /{}/{}large.csv?uploads", bucket_, prefix_));
  // The parts go up side by side, in any order.
  std::vector<std::string> parts(requests.begin() + 2, requests.begin() + 5);
  // The upload id is chosen by the server, so it is cut off before comparing. Part numbers have
  // one digit here, so sorting them as text gives their numeric order.
  for (auto& p : parts) p = p.substr(0, p.find("&uploadId="));
  std::sort(parts.begin(), parts.end());
  for (int part = 1; part <= 3; ++part)
    EXPECT_EQ(parts[part - 1], fmt::format("PUT /{}/{}large.csv?partNumber={}", bucket_, prefix_, part));
  // Completion has to be the last request, because it can be sent only when the parts are stored.
  EXPECT_TRUE(requests[5].starts_with(fmt::format("POST /{}/{}large.csv?uploadId=", bucket_, prefix_)));
}

TEST_F(S3Peer, AWrongSecretIsRefusedAndNeverShown) {
  Plugin s3("s3");
  auto settings = connection(endpoint_);
  settings["secret_access_key"] = "not-the-secret-key";
  const std::string got = s3.deliver(files_.write("a.csv", "x"), prefix_ + "a.csv", settings);
  // Only the beginning is compared: the text after the error code is the server's own wording.
  EXPECT_TRUE(got.starts_with(fmt::format("error: upload to s3://{}/{}a.csv failed: HTTP 403 Forbidden: "
                                          "SignatureDoesNotMatch: ",
                                          bucket_, prefix_)))
      << got;
  // Searches the whole message, including the part quoted from the server's answer.
  EXPECT_EQ(got.find("not-the-secret-key"), std::string::npos);
}

TEST_F(S3Peer, PlainHttpOnlyWhenTheProfileSaysSo) {
  Plugin s3("s3");
  const std::string file = files_.write("a.csv", "x");
  const std::string upper = "HTTP" + endpoint_.substr(4);  // "HTTP://127.0.0.1:port"
  // Without a value the key is left out of the profile altogether, which is a different case from
  // `allow_http` set to false.
  const auto with = [&](const std::string& endpoint, std::optional<Json> allow) {
    auto c = connection(endpoint);
    if (allow) c["allow_http"] = *allow;
    return c;
  };
  const std::string refused = fmt::format("error: upload to s3://{}/{}a.csv failed: plain http to {} isn't allowed; "
                                          "use https",
                                          bucket_, prefix_, endpoint_.substr(7));
  // `allow_http` counts as on for true, "yes" and "1". The match is case-sensitive: "Yes" leaves
  // it off and the delivery is refused.
  const struct {
    std::string name;
    Json connection;
    bool allowed;
  } cases[] = {
      {"http:// endpoint", with(endpoint_, std::nullopt), true},
      {"HTTP:// endpoint", with(upper, std::nullopt), false},
      {"allow_http yes", with(upper, "yes"), true},
      {"allow_http true", with(upper, true), true},
      {"allow_http 1", with(upper, "1"), true},
      {"allow_http Yes", with(upper, "Yes"), false},
      {"allow_http false", with(upper, false), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = s3.deliver(file, prefix_ + "a.csv", c.connection);
    EXPECT_EQ(got, c.allowed ? fmt::format("s3://{}/{}a.csv", bucket_, prefix_) : refused);
  }
}

// Each bad input goes through a profile that points at the recorder, so a request sent too early
// would show up in the list checked at the end.
TEST_F(S3Peer, RefusalsComeBeforeAnyRequest) {
  auto recorder = proxy("pass");
  Plugin s3("s3");
  const std::string file = files_.write("a.csv", "x");
  auto no_secret = connection(recorder->url());
  no_secret.erase("secret_access_key");
  EXPECT_EQ(s3.deliver(file, prefix_ + "a.csv", no_secret), "error: `access_key_id` needs `secret_access_key`");
  // The key is rejected as written, not normalised: resolving `..` would silently store the object
  // under another name.
  EXPECT_EQ(s3.deliver(file, "reports/../../other/x.csv", connection(recorder->url())),
            "error: `reports/../../other/x.csv` has a `..` segment in its object key; write the key without `.` and "
            "`..`");
  EXPECT_EQ(s3.deliver(file, "s3://" + bucket_ + "/", connection(recorder->url())),
            "error: `s3://" + bucket_ + "/` names no object: the key after the bucket is empty");
  EXPECT_EQ(s3.deliver(files_.path().string() + "/missing.csv", prefix_ + "a.csv", connection(recorder->url())),
            "error: can't read " + files_.path().string() + "/missing.csv: No such file or directory");
  // Two files in one message are refused as a whole; neither is delivered.
  const Json two = {{"type", "deliver"},
                    {"files", {{{"local_path", file}, {"remote_path", "a"}}, {{"local_path", file}, {"remote_path", "b"}}}},
                    {"connection", connection(recorder->url())}};
  EXPECT_EQ(s3.request(two)["message"], "this destination takes one file per delivery");
  // One check at the end covers all five refusals above.
  EXPECT_EQ(recorder->requests(), std::vector<std::string>{});
}

TEST_F(S3Peer, AFailedMultipartUploadIsAbortedAndLeavesNothing) {
  const std::string large = testing::pattern(20 * 1024 * 1024);
  const std::string file = files_.write("large.csv", large);
  // The two cases fail at different stages. A part that keeps answering 500 is given up after 4
  // tries; an error inside a 200 answer to the completion is reported without a count of tries, so
  // a status check alone can't tell that an upload succeeded.
  const struct {
    std::string mode;
    std::string cause;
  } cases[] = {
      {"fail-part=2", "HTTP 500 Internal Server Error: InternalError: We encountered an internal error. Please try "
                      "again. (after 4 tries)"},
      // S3 may answer CompleteMultipartUpload with 200 and an error.
      {"complete-error", "HTTP 200 OK: InternalError: We encountered an internal error. Please try again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto recorder = proxy(c.mode);
    Plugin s3("s3");
    // The first eight characters tell the cases apart: "fail-par.csv" and "complete.csv".
    const std::string key = prefix_ + c.mode.substr(0, 8) + ".csv";
    EXPECT_EQ(s3.deliver(file, key, connection(recorder->url())),
              fmt::format("error: upload to s3://{}/{} failed: {}", bucket_, key, c.cause));
    const auto requests = recorder->requests();
    ASSERT_FALSE(requests.empty());
    // The abort must be the very last request: a part that arrived after it could leave stored
    // data behind.
    EXPECT_TRUE(requests.back().starts_with(fmt::format("DELETE /{}/{}?uploadId=", bucket_, key))) << requests.back();
    // Asked of the emulator itself, to show that no object became visible under the key.
    EXPECT_EQ(get(key).first, 404);
  }
}

TEST_F(S3Peer, AFloodedErrorAnswerKeepsMemoryFlat) {
  auto flood = proxy("flood");
  Plugin s3("s3");
  const std::string got = s3.deliver(files_.write("a.csv", "x"), prefix_ + "a.csv", connection(flood->url()));
  // The error quotes the start of the body, so at least 300 of the flood's characters are expected
  // after the status.
  EXPECT_TRUE(got.starts_with(fmt::format("error: upload to s3://{}/{}a.csv failed: HTTP 500 Internal Server Error: "
                                          "{}",
                                          bucket_, prefix_, std::string(300, 'x'))))
      << got.substr(0, 400);
  // The answer's 256 MiB body is never held: the buffer of 8 MiB and the
  // program itself are what counts.
  EXPECT_LT(s3.peak_memory_kib(), 64 * 1024);
}

TEST_F(S3Peer, TransientFailuresAreTriedAgainAndRefusalsAreNot) {
  const std::string data = "id\n1\n";
  const std::string file = files_.write("a.csv", data);
  // `puts` counts the first try too: "transient=3" fails three times and gets through on the
  // fourth PUT. A refusal such as 403 won't change by asking again, so it ends after one.
  const struct {
    std::string mode;
    std::string error;  // empty: delivered
    std::size_t puts;
  } cases[] = {
      {"transient=3", "", 4},  // 503 SlowDown, a reset connection, 503 again, then through
      {"retry-after=1", "", 2},
      {"slowdown", "HTTP 503 Service Unavailable: SlowDown: Please reduce your request rate. (after 4 tries)", 4},
      // A wait longer than 30 s isn't sat through.
      {"retry-after=60", "HTTP 503 Service Unavailable: SlowDown: Please reduce your request rate.", 1},
      {"refuse-put", "HTTP 403 Forbidden: AccessDenied: Access Denied", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // A new recorder for each case, so its count of requests starts at zero.
    auto recorder = proxy(c.mode);
    Plugin s3("s3");
    const std::string key = prefix_ + c.mode + ".csv";
    const auto started = std::chrono::steady_clock::now();
    const std::string got = s3.deliver(file, key, connection(recorder->url()));
    // Taken before the checks below, so the GET that reads the object back isn't part of the
    // measured time.
    const auto took = std::chrono::steady_clock::now() - started;
    if (c.error.empty()) {
      EXPECT_EQ(got, fmt::format("s3://{}/{}", bucket_, key));
      EXPECT_EQ(get(key), std::make_pair(200L, data));
    } else {
      EXPECT_EQ(got, fmt::format("error: upload to s3://{}/{} failed: {}", bucket_, key, c.error));
    }
    const auto requests = recorder->requests();
    // The file is small enough for a single PUT, so the number of PUTs is the number of tries.
    EXPECT_EQ(static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(),
                                                     [](const std::string& r) { return r.starts_with("PUT "); })),
              c.puts);
    if (c.mode == "retry-after=1") {
      // The server asked for a wait of 1 s; a faster delivery would mean that its Retry-After was
      // ignored.
      EXPECT_GE(took, std::chrono::seconds(1));
    }
    if (c.mode == "retry-after=60") {
      EXPECT_LT(took, std::chrono::seconds(30));
    }
  }
}

// Stops the program in the middle of an upload. The message is sent without waiting for a reply,
// because the proxy stalls the parts and the signal has to arrive while they are in flight.
TEST_F(S3Peer, SigtermAbortsTheMultipartUploadAndEndsTheProgram) {
  auto stall = proxy("stall-parts");
  qel_protocol::testing::PluginSession s3(std::string(QEL_BINARY_DIR) + "/plugins/destination-object-store/qel-destination-s3");
  const std::string key = prefix_ + "stopped.csv";
  s3.child().send(Json{{"type", "deliver"},
                       {"local_path", files_.write("large.csv", testing::pattern(20 * 1024 * 1024))},
                       {"remote_path", key},
                       {"connection", connection(stall->url())}});
  // A part's URL carries `partNumber=`, so seeing one proves that the upload was started and there
  // is something to abort.
  const auto part_sent = [&] {
    for (const auto& r : stall->requests())
      if (r.find("partNumber=") != std::string::npos) return true;
    return false;
  };
  // Polls every 20 ms for up to 30 s, so a plugin that never sends a part fails the assertion
  // below instead of hanging the suite.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!part_sent() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(part_sent());

  // The clock starts before the signal, so the limit covers the abort request as well as the exit.
  const auto signalled = std::chrono::steady_clock::now();
  ::kill(s3.child().pid(), SIGTERM);
  // 128 + 15 = 143, the usual exit status for a program ended by SIGTERM.
  EXPECT_EQ(s3.child().wait(), 128 + SIGTERM);
  // The host kills a plugin two seconds after SIGTERM.
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(2));
  const auto requests = stall->requests();
  // `back()` has an element to return, since `part_sent` has already found a request in the list.
  EXPECT_TRUE(requests.back().starts_with(fmt::format("DELETE /{}/{}?uploadId=", bucket_, key))) << requests.back();
}

TEST_F(S3Peer, ObjectsAreLabelledByTheFileExtension) {
  Plugin s3("s3");
  // The extension is matched without regard to case, and "data.tar.gz" falls back to the generic
  // type. At 9 MiB the last file exceeds the 8 MiB buffer, which checks that the label also
  // survives a multipart upload.
  const struct {
    std::string file;
    std::size_t size;
    std::string type;
  } cases[] = {
      {"q1.CSV", 10, "text/csv"},
      {"q1.parquet", 10, "application/vnd.apache.parquet"},
      {"data.tar.gz", 10, "application/octet-stream"},
      {"big.xlsx", 9 * 1024 * 1024, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},  // multipart
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // The key ends in the same extension as the local file, so this test doesn't show which of the
    // two decides the type.
    const std::string key = prefix_ + "typed-" + c.file;
    EXPECT_EQ(s3.deliver(files_.write(c.file, testing::pattern(c.size)), key, connection(endpoint_)),
              fmt::format("s3://{}/{}", bucket_, key));
    EXPECT_EQ(content_type(key), c.type);
  }
}

TEST_F(S3Peer, ATricklingServerEndsTheDelivery) {
  // The rate window of 60 s and the deadline of 5 minutes, shortened to 1 s
  // as the suite shortens every wait on a silent server; either ends it.
  testsupport::ScopedEnv shorter("QEL_TEST_IDLE_LIMIT_MS", "1000");
  auto trickle = proxy("trickle");
  // Created after the variable is set, so that the plugin runs with the shortened limit.
  Plugin s3("s3");
  const std::string got = s3.deliver(files_.write("a.csv", "x"), prefix_ + "a.csv", connection(trickle->url()));
  // The cause in the middle is left open because either limit may strike first. The count at the
  // end shows that a timed-out try is repeated like other passing failures.
  EXPECT_TRUE(got.starts_with(fmt::format("error: upload to s3://{}/{}a.csv failed: ", bucket_, prefix_))) << got;
  EXPECT_TRUE(got.ends_with(" (after 4 tries)")) << got;
}

}  // namespace
}  // namespace qel_destination_object_store::s3
