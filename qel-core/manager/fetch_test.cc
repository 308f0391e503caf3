/*
 * Runs fetch against servers on the loopback address and against temporary files, and compares
 * contents and error messages. The GithubFetch fixture starts an HTTPS fake of GitHub with its own
 * certificates. Its tests point SSL_CERT_FILE and, where the token matters, QEL_GITHUB_API_URL at
 * it, then read the recorded requests to see which headers went to which host.
 */
#include "qel-core/manager/fetch.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "qel-core/manager/tests/peers.h"

namespace qel_core::manager {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(Fetch, LoopbackHttpAndFilesButNoOtherPlainHttp) {
  TempDir dir;
  testing::write_file(dir / "a.txt", "hello");
  auto server = testing::serve_folder(dir.path());
  const auto base = fmt::format("http://127.0.0.1:{}/", server->port());
  EXPECT_EQ(fetch(base + "a.txt").value(), "hello");
  EXPECT_EQ(fetch("file://" + (dir / "a.txt").string()).value(), "hello");
  EXPECT_EQ(fetch((dir / "a.txt").string()).value(), "hello");
  // Opening a folder for reading succeeds, so this error comes from the first read.
  EXPECT_EQ(fetch(dir.path().string()).error().message,
            fmt::format("can't read {}: Is a directory", dir.path().string()));
  EXPECT_EQ(fetch(base + "missing").error().message,
            fmt::format("can't download {}missing: the server answered 404 Not Found", base));
  // Refused before any connection is tried.
  for (std::string url : {"http://example.com/index.json", "http://10.1.2.3/x", "http://127.0.0.1.example.com/x"}) {
    // The last address only begins like a loopback one, so the host has to be compared as a whole.
    auto got = fetch(url);
    ASSERT_FALSE(got) << url;
    EXPECT_TRUE(got.error().message.starts_with("can't download " + url + ": the URL isn't https"))
        << got.error().message;
  }
}

// The file holds five bytes: a limit of 5 lets it through and 4 doesn't. Files and URLs keep the
// same boundary but word the error differently, as the URL's reason comes from the HTTP client.
TEST(Fetch, ReadsNoMoreThanItsCap) {
  TempDir dir;
  testing::write_file(dir / "a.txt", "hello");
  auto server = testing::serve_folder(dir.path());
  const auto url = fmt::format("http://127.0.0.1:{}/a.txt", server->port());
  EXPECT_EQ(fetch(url, 5).value(), "hello");
  EXPECT_EQ(fetch(url, 4).error().message, fmt::format("can't download {}: the reply is over the limit of 4 bytes", url));
  const auto path = (dir / "a.txt").string();
  EXPECT_EQ(fetch(path, 5).value(), "hello");
  EXPECT_EQ(fetch(path, 4).error().message, fmt::format("{} is over the limit of 4 bytes", path));
}

class GithubFetch : public ::testing::Test {
 protected:
  // The certificates must exist before the server starts, and the port is known only afterwards,
  // so api_ comes last.
  void SetUp() override {
    testing::make_certificates(certs_.path());
    testing::write_file(site_ / "files" / "asset.bin", "binary");
    server_ = testing::fake_github(certs_.path(), site_.path());
    api_ = fmt::format("https://127.0.0.1:{}", server_->port());
  }
  // Members are destroyed in reverse order, so the server goes before the folders it was given.
  TempDir certs_, site_;
  std::unique_ptr<testing::Peer> server_;
  std::string api_;
};

TEST_F(GithubFetch, TokenStaysWithTheApiHost) {
  ScopedEnv ca("SSL_CERT_FILE", (certs_ / "ca.pem").string());
  // The extra slash must be trimmed by github_api, or the URL below wouldn't count as a GitHub one
  // and would get no token.
  ScopedEnv base("QEL_GITHUB_API_URL", api_ + "/");
  ScopedEnv token("GITHUB_TOKEN", "s3cret");
  auto got = fetch(api_ + "/repos/acme/pg/releases/assets/asset.bin");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "binary");
  const auto requests = testing::github_requests(site_.path());
  // One request to the API and one to the address it redirects to.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["host"], "127.0.0.1");
  EXPECT_EQ(requests[0]["authorization"], "Bearer s3cret");
  EXPECT_EQ(requests[0]["accept"], "application/octet-stream");
  // The redirect goes to another host name: no token there.
  EXPECT_EQ(requests[1]["host"], "localhost");
  EXPECT_TRUE(requests[1]["authorization"].is_null());

  auto missing = fetch(api_ + "/repos/acme/none/releases?per_page=100");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("404"), std::string::npos);
  // A URL without /releases/assets/ asks for GitHub's JSON. back() is the request just made.
  EXPECT_EQ(testing::github_requests(site_.path()).back()["accept"], "application/vnd.github+json");
}

// The first hop is https and passes; the target of the redirect is checked before anything is sent
// to it.
TEST_F(GithubFetch, NoRedirectToPlainHttp) {
  ScopedEnv ca("SSL_CERT_FILE", (certs_ / "ca.pem").string());
  auto got = fetch(api_ + "/downgrade");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, fmt::format("can't download {}/downgrade: the redirect to http://example.invalid/file "
                                             "isn't https; plain http is only allowed to this machine's loopback "
                                             "address",
                                             api_));
}

TEST_F(GithubFetch, UntrustedCertificateAndBadTokenFail) {
  ScopedEnv ca("SSL_CERT_FILE", std::nullopt);
  auto untrusted = fetch(api_ + "/files/asset.bin");
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().message.starts_with("can't download " + api_ + "/files/asset.bin: "));

  ScopedEnv trusted("SSL_CERT_FILE", (certs_ / "ca.pem").string());
  // GITHUB_TOKEN is read only for GitHub URLs, so without this base the bad token would go
  // unnoticed.
  ScopedEnv base("QEL_GITHUB_API_URL", api_);
  ScopedEnv token("GITHUB_TOKEN", "abc\r\nX-Injected: 1");
  auto bad = fetch(api_ + "/files/asset.bin");
  ASSERT_FALSE(bad);
  // The message may name the variable but must not repeat its value.
  EXPECT_EQ(bad.error().message.find("abc"), std::string::npos);  // never shown
}

// Plain http to loopback is allowed and the URL counts as a GitHub one, so the request goes out
// with its Accept header. The token alone is held back, and the fetch still succeeds.
TEST(GithubPlainHttp, TokenIsNeverSentUnencrypted) {
  TempDir site;
  testing::write_file(site / "acme" / "pg" / "releases.json", "[]");
  auto server = testing::fake_github(std::nullopt, site.path());
  const auto api = fmt::format("http://127.0.0.1:{}", server->port());
  ScopedEnv base("QEL_GITHUB_API_URL", api);
  ScopedEnv token("GITHUB_TOKEN", "s3cret");
  ASSERT_TRUE(fetch(api + "/repos/acme/pg/releases"));
  const auto requests = testing::github_requests(site.path());
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0]["authorization"].is_null());
  EXPECT_EQ(requests[0]["accept"], "application/vnd.github+json");
}

}  // namespace
}  // namespace qel_core::manager
