/*
 * Checks request signatures against botocore, which serves as the reference. The test cases go as
 * one JSON array through a temporary file into a Python script, and its reply is matched to the
 * cases by position. Each case is then signed here with the same keys, scope and time, and the
 * authorization, date, token and content hash headers of both sides are compared. A second test
 * needs no Python: it pins the canonical request text that a signature is computed over.
 */
#include "plugins/destination-object-store/s3/sigv4.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "codec/digest.h"
#include "codec/hex.h"
#include "testsupport/command.h"

namespace qel_destination_object_store::s3 {

using codec::digest::sha256;
using codec::hex;
namespace {

using nlohmann::json;

struct Case {
  std::string name;
  // Unsigned; the test signs a copy, so the table stays as botocore got it.
  http::Request request;
  // Kept apart from the request because `sign` takes only the body's hash, while the script gets
  // the body itself.
  std::string body;
  AwsCredentials credentials;
  SigningScope scope;
};

/// The headers botocore adds to each request, by lower-case name.
std::vector<json> botocore_headers(const std::vector<Case>& cases, std::time_t when) {
  json input = json::array();
  for (const auto& c : cases) {
    // An explicit array, so a request without headers is written as `[]` and not as `null`.
    json headers = json::array();
    // Each header becomes a two-element array, which keeps the order and any repeated names.
    for (const auto& h : c.request.headers) headers.push_back({h.name, h.value});
    // A missing session token is written as null, which keeps it distinct from an empty one.
    input.push_back({{"method", c.request.method},
                     {"url", c.request.url},
                     {"headers", headers},
                     {"body", c.body},
                     {"access_key", c.credentials.access_key_id},
                     {"secret_key", c.credentials.secret_access_key},
                     {"token", c.credentials.session_token ? json(*c.credentials.session_token) : json()},
                     {"region", c.scope.region},
                     {"service", c.scope.service},
                     {"time", when}});
  }
  // The process id keeps test processes that run at the same time off each other's file.
  const auto path = std::filesystem::temp_directory_path() / ("qel-sigv4-" + std::to_string(::getpid()) + ".json");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the command reads it.
  std::ofstream(path) << input.dump();
  const std::string command =
      "/usr/bin/python3 " QEL_SOURCE_DIR "/plugins/destination-object-store/s3/tests/botocore_sign.py < " + path.string();
  const auto run = testsupport::run_command(command);
  if (!run.started) throw std::runtime_error("can't run botocore");
  // Removed before the status is looked at, so a failing script doesn't leave its input behind.
  std::filesystem::remove(path);
  if (run.status != 0) throw std::runtime_error("botocore_sign.py failed: " + run.out);
  // The reply has to be a JSON array; anything that doesn't parse throws here and fails the test.
  return json::parse(run.out).get<std::vector<json>>();
}

http::Request request(std::string method, std::string url, std::vector<http::Header> headers = {}) {
  http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = std::move(headers);
  return r;
}

TEST(SigV4, SignsAsBotocoreDoes) {
  const AwsCredentials keys{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", std::nullopt};
  const AwsCredentials session{"ASIAEXAMPLE", "c2VjcmV0", "FwoGZXIvYXdzEJr//////////token=="};
  const SigningScope s3{"eu-west-1", "s3"};
  const std::vector<Case> cases = {
      {"single put", request("PUT", "http://127.0.0.1:9000/reports/2026/q1.csv", {{"Content-Type", "text/csv"}}),
       "a,b\n1,2\n", keys, s3},
      {"create multipart, valueless parameter", request("POST", "http://127.0.0.1:9000/reports/big.csv?uploads"), "",
       keys, s3},
      {"part, unsorted parameters",
       request("PUT", "http://127.0.0.1:9000/reports/big.csv?uploadId=2~abc%2Bdef&partNumber=10"), "part data", keys,
       s3},
      {"complete with session token",
       request("POST", "https://bucket.s3.eu-west-1.amazonaws.com/k%20with%20space/x?uploadId=u1",
               {{"Content-Type", "application/xml"}}),
       "<CompleteMultipartUpload/>", session, s3},
      {"encoded key, default port, spaces in a header",
       request("DELETE", "https://s3.eu-west-1.amazonaws.com/b.dots/%C3%A9t%C3%A9/a%2Bb?uploadId=z",
               {{"X-Custom", "  two   spaces  "}}),
       "", keys, s3},
      {"sts form post", request("POST", "http://127.0.0.1:8000/", {{"Content-Type", "application/x-www-form-urlencoded"}}),
       "Action=AssumeRole&Version=2011-06-15", keys, {"us-east-1", "sts"}},
  };
  // 3723 s is 3600 + 2 * 60 + 3, so hour, minute and second are all single digits and need zero
  // padding in the date.
  const std::time_t when = 1767225600 + 3723;  // 2026-01-01T01:02:03Z
  const auto reference = botocore_headers(cases, when);
  // An assertion that ends the test, because the loop indexes `reference` by case number.
  ASSERT_EQ(reference.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto ours = cases[i].request;
    sign(ours, cases[i].credentials, cases[i].scope, hex(sha256(cases[i].body)), when);
    // Header names are case-insensitive, so ours are lowered to meet the script's lower-case keys.
    std::map<std::string, std::string> got;
    for (const auto& h : ours.headers) {
      std::string name = h.name;
      // The cast to unsigned char matters: `std::tolower` is undefined for negative values other
      // than EOF.
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      got[name] = h.value;
    }
    EXPECT_EQ(got["authorization"], reference[i]["authorization"]);
    EXPECT_EQ(got["x-amz-date"], reference[i]["x-amz-date"]);
    // This header and the next may be absent from the reference. A missing one counts as empty on
    // both sides, so a header that only one side adds shows up as a difference.
    EXPECT_EQ(got["x-amz-security-token"], reference[i].value("x-amz-security-token", ""));
    EXPECT_EQ(got["x-amz-content-sha256"], reference[i].value("x-amz-content-sha256", ""));
  }
}

// The valueless `uploads` parameter becomes `uploads=`, and the host with its port is taken from
// the URL although the request carries no such header. The payload hash argument ends the text as
// given.
TEST(SigV4, CanonicalRequestSortsParametersAndSignsTheHost) {
  auto r = request("POST", "http://127.0.0.1:9000/b/k?uploads");
  r.headers = {{"X-Amz-Date", "20260101T000000Z"}};
  EXPECT_EQ(detail::canonical_request(r, "UNSIGNED-PAYLOAD"),
            "POST\n/b/k\nuploads=\nhost:127.0.0.1:9000\nx-amz-date:20260101T000000Z\n\nhost;x-amz-date\n"
            "UNSIGNED-PAYLOAD");
}

}  // namespace
}  // namespace qel_destination_object_store::s3
