/*
 * Runs the HTTP client against a Python server started as a child process for each test. The tests
 * look at requests through the account of them that the server sends back as JSON, and at failures
 * through their error texts. Paths such as /silent, /trickle and /flood make the server misbehave,
 * and the limits in Settings are then chosen so that only the one under test can end the request
 * in time. Several tests send again on the same client to show that an ended transfer doesn't
 * spoil it.
 */
#include "http/client.h"

#include <atomic>
#include <filesystem>
#include <memory>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testsupport/certificates.h"
#include "testsupport/peer.h"
#include "testsupport/scoped_env.h"

namespace http {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The two "-" arguments stand in for a certificate and a key when the test talks plain http; the
// TLS test passes real paths.
std::unique_ptr<testsupport::Peer> start_peer(const std::string& cert = "-", const std::string& key = "-") {
  return std::make_unique<testsupport::Peer>(
      std::vector<std::string>{"/usr/bin/python3", "-u", QEL_SOURCE_DIR "/libs/http/tests/http_peer.py", cert, key});
}

// Starts a fresh server for each test, so the port differs and base_ is built from it in SetUp.
class PlainPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = start_peer();
    base_ = fmt::format("http://127.0.0.1:{}", peer_->port());
  }
  // Allows plain http, which the client refuses by default; tests of that refusal turn it off
  // again.
  Request request(std::string method, const std::string& path) {
    Request r;
    r.method = std::move(method);
    r.url = base_ + path;
    r.allow_http = true;
    return r;
  }
  std::unique_ptr<testsupport::Peer> peer_;
  std::string base_;
  Client client_;
};

// The server's account shows what went over the wire: the path with its dots and escapes, the
// headers in their order, and a length only for methods that send a body.
TEST_F(PlainPeer, SendsMethodPathHeadersAndBodyAsGiven) {
  struct Case {
    std::string method;
    std::string path;
    std::string body;
    std::string want_length;  // empty: no Content-Length header at all
  };
  const Case cases[] = {
      {"PUT", "/echo/a/../b/./c", "hello", "5"},  // never collapsed
      {"POST", "/echo/x?uploads", "", "0"},
      {"PATCH", "/echo/p", "12", "2"},
      {"GET", "/echo/%2Fkept?b=2&a=1", "", ""},
      {"DELETE", "/echo/d", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = request(c.method, c.path);
    // X-B before X-A shows that the order is kept rather than sorted, and X-Empty that a header
    // without a value is still sent.
    r.headers = {{"X-B", "2"}, {"X-A", "1"}, {"X-Empty", ""}};
    r.body = c.body;
    auto got = client_.send(r);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->header("x-echo"), "yes");
    const auto account = json::parse(got->body);
    EXPECT_EQ(account["method"], c.method);
    EXPECT_EQ(account["path"], c.path);
    EXPECT_EQ(account["body"], c.method == "GET" || c.method == "DELETE" ? "" : c.body);
    // Only the X- headers are compared, since libcurl adds others of its own, such as Host.
    std::vector<std::pair<std::string, std::string>> ours;
    std::string length;
    for (const auto& h : account["headers"]) {
      const std::string name = h[0], value = h[1];
      if (name.starts_with("X-")) ours.emplace_back(name, value);
      if (name == "Content-Length") length = value;
      EXPECT_NE(name, "Expect");
    }
    EXPECT_EQ(ours, (std::vector<std::pair<std::string, std::string>>{{"X-B", "2"}, {"X-A", "1"}, {"X-Empty", ""}}));
    EXPECT_EQ(length, c.want_length);
  }
}

// A 404 and a 302 are both successes of send; the caller judges the status.
TEST_F(PlainPeer, AnyStatusIsAResponseAndRedirectsAreNotFollowed) {
  auto missing = client_.send(request("GET", "/status/404"));
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "answer 404");

  auto moved = client_.send(request("GET", "/redirect"));
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(moved->status, 302);
  // Asked for in upper case to show that the lookup ignores case.
  EXPECT_EQ(moved->header("LOCATION"), "/echo/target");
  // The header holds a relative path, while redirect_url has it resolved against the request's
  // URL.
  EXPECT_EQ(moved->redirect_url, base_ + "/echo/target");

  auto head = client_.send(request("HEAD", "/status/204"));
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(head->status, 204);
  EXPECT_EQ(head->body, "");
}

// Each case fails in check_request, before a connection is tried.
TEST_F(PlainPeer, RefusesBeforeSending) {
  auto plain = request("GET", "/echo");
  plain.allow_http = false;
  EXPECT_EQ(client_.send(plain).error().message,
            fmt::format("plain http to 127.0.0.1:{} isn't allowed; use https", peer_->port()));
  // Upper-case schemes are the same scheme.
  plain.url = fmt::format("HTTP://127.0.0.1:{}/echo", peer_->port());
  EXPECT_FALSE(client_.send(plain));

  auto ftp = request("GET", "");
  ftp.url = "ftp://127.0.0.1/x";
  EXPECT_EQ(client_.send(ftp).error().message, "the `ftp` scheme isn't supported; use https");

  auto smuggled = request("GET", "/echo");
  // The break sits in the value, yet the message below names only the header, so a token can't
  // reach an error text.
  smuggled.headers = {{"X-Token", "abc\r\nX-Injected: 1"}};
  auto got = client_.send(smuggled);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "the `X-Token` header isn't a valid header");
}

// The limit is 1 byte a second over 1 second, which a server that sends nothing misses at once;
// the 5 seconds cover connecting only.
TEST_F(PlainPeer, ASilentServerFailsWithinTheLowSpeedLimit) {
  Client impatient(Settings{.connect_timeout = std::chrono::seconds(5),
                            .low_speed_bytes = 1,
                            .low_speed_time = std::chrono::seconds(1)});
  auto got = impatient.send(request("GET", "/silent"));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message.find("too slow"), std::string::npos) << got.error().message;
  // The client works again afterwards.
  auto again = impatient.send(request("GET", "/status/200"));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->status, 200);
}

// The low-speed window of 60 seconds is far longer than the total of 1 second, so the deadline is
// what ends this request, and the text differs from "too slow".
TEST_F(PlainPeer, TotalTimeOutEndsARequestThatKeepsTheLineOpen) {
  Client bounded(Settings{.connect_timeout = std::chrono::seconds(5),
                          .low_speed_bytes = 1,
                          .low_speed_time = std::chrono::seconds(60),
                          .total_timeout = std::chrono::seconds(1)});
  auto got = bounded.send(request("GET", "/silent"));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message.find("timed out"), std::string::npos) << got.error().message;
}

// Covers both ways past the cap: an error answer is cut to a prefix and returned, an answer below
// 400 fails.
TEST_F(PlainPeer, ReplyBodiesAreCapped) {
  // An endless error answer keeps the prefix its error text needs.
  auto refused = client_.send(request("PUT", "/flood/500"));
  ASSERT_TRUE(refused) << refused.error().message;
  EXPECT_EQ(refused->status, 500);
  // The smaller of the two caps wins: 65536 bytes out of the default 1 MiB.
  EXPECT_EQ(refused->body.size(), kErrorBodyBytes);
  EXPECT_EQ(refused->body.substr(0, 3), "xxx");

  // An endless answer that would be read in full fails at the cap.
  auto flooded = client_.send(request("GET", "/flood/200"));
  ASSERT_FALSE(flooded);
  EXPECT_EQ(flooded.error().message, fmt::format("the reply is over the limit of {} bytes", kMaxReplyBytes));

  auto small = request("GET", "/echo");
  // The echo account is longer than 10 bytes, so even an ordinary reply fails.
  small.max_reply_bytes = 10;
  auto capped = client_.send(small);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().message, "the reply is over the limit of 10 bytes");

  // A reply of exactly the cap passes; the client works on afterwards.
  auto exact = request("GET", "/status/200");
  exact.max_reply_bytes = std::string_view("answer 200").size();
  auto got = client_.send(exact);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->body, "answer 200");
}

// The same trickle is ended in two ways: by the default floor, then by the small-request deadline
// once the floor is lowered to 1 byte a second, which 2.5 bytes a second satisfy.
TEST_F(PlainPeer, ATricklingServerEndsOnTheRateFloorOrTheDeadline) {
  // 2.5 bytes a second: under the floor of 1 KiB/s averaged over the window.
  Client floor(Settings{.connect_timeout = std::chrono::seconds(5), .low_speed_time = std::chrono::seconds(2)});
  auto slow = floor.send(request("GET", "/trickle"));
  ASSERT_FALSE(slow);
  EXPECT_NE(slow.error().message.find("too slow"), std::string::npos) << slow.error().message;

  // Above a floor, a request without a large body still ends at its deadline.
  Client deadline(Settings{.connect_timeout = std::chrono::seconds(5),
                           .low_speed_bytes = 1,
                           .low_speed_time = std::chrono::seconds(60),
                           .small_request_timeout = std::chrono::seconds(2)});
  // Counts as small: the body is empty, the reply cap is the default and no total time-out is set.
  auto late = deadline.send(request("GET", "/trickle"));
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().message.find("timed out"), std::string::npos) << late.error().message;
}

// Global because `stop` is a plain function pointer, and a lambda converts to one only when it
// captures nothing.
std::atomic<bool> g_stop{false};

TEST_F(PlainPeer, TheStopCheckEndsATransfer) {
  // Set before sending, so the transfer ends the first time libcurl asks.
  g_stop = true;
  Client stopping(Settings{.stop = [] { return g_stop.load(); }});
  auto got = stopping.send(request("GET", "/silent"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "stopped");
  // Cleared so that the same client can finish its next request, and so that no later test sees it
  // set.
  g_stop = false;
  auto again = stopping.send(request("GET", "/status/200"));
  ASSERT_TRUE(again) << again.error().message;
}

// The same request fails without the bundle and passes with it, so the bundle makes the
// difference. The process id in the directory name keeps parallel runs apart.
TEST(Tls, TrustsTheBundleOfSslCertFileOnly) {
  const fs::path certs = fs::temp_directory_path() / fmt::format("qel-http-certs-{}", ::getpid());
  testsupport::make_certificates(certs);
  auto peer = start_peer((certs / "server.pem").string(), (certs / "server.key").string());
  // allow_http stays false: https needs no permission.
  Request r;
  r.url = fmt::format("https://127.0.0.1:{}/echo", peer->port());
  {
    testsupport::ScopedEnv none("SSL_CERT_FILE", nullptr);
    EXPECT_FALSE(Client().send(r));  // the system store doesn't know the test authority
  }
  {
    testsupport::ScopedEnv ours("SSL_CERT_FILE", (certs / "ca.pem").c_str());
    // A new Client for each attempt, so no connection or setting carries over from the refused
    // one.
    auto got = Client().send(r);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->status, 200);
  }
  fs::remove_all(certs);
}

}  // namespace
}  // namespace http
