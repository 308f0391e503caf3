#include "http/secrets.h"

#include <gtest/gtest.h>

#include "http/status.h"
#include "http/url.h"

namespace http {
namespace {

TEST(Secrets, MasksAddedTextsAndCredentialsInUrlsAndHeaders) {
  Secrets secrets;
  secrets.add("wJalrXUtnFEMI/K7MDENG");
  secrets.add("abc");  // too short to mask safely
  secrets.add("https://upload.example/session?upload_id=xyz");
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"bad key wJalrXUtnFEMI/K7MDENG here", "bad key *** here"},
      {"abc stays", "abc stays"},
      {"PUT https://upload.example/session?upload_id=xyz failed", "PUT *** failed"},
      {"https://a.blob/c/k?sv=2020&sig=AbC%2Bd&se=1", "https://a.blob/c/k?sv=2020&sig=***&se=1"},
      {"?X-Amz-Signature=abcd&X-Amz-Credential=AKIA%2F1&x-amz-security-token=tok",
       "?X-Amz-Signature=***&X-Amz-Credential=***&x-amz-security-token=***"},
      {"other?upload_id=u1 and access_token=t2", "other?upload_id=*** and access_token=***"},
      {"Authorization: Bearer ya29.token\r\nHost: x", "Authorization: ***\r\nHost: x"},
      {"token Bearer ya29.token, done", "token Bearer ***, done"},
      {"design=1 signature", "design=1 signature"},  // "sig=" only at a word start
      {"can't reach http://user:s3cr%40t@host:10000/acct: refused", "can't reach http://***@host:10000/acct: refused"},
      {"`https://key@h` and ftp://a:b@c?x=@", "`https://***@h` and ftp://***@c?x=@"},
      {"mail me@example.com at https://host/x@y", "mail me@example.com at https://host/x@y"},
  };
  for (const auto& c : cases) EXPECT_EQ(secrets.scrub(c.in), c.want) << c.in;
  EXPECT_EQ(hide_user_info("Bearer tokens to https://u:p@h/x"), "Bearer tokens to https://***@h/x");
}

TEST(Status, ReasonPhrases) {
  EXPECT_EQ(reason_phrase(403), "Forbidden");
  EXPECT_EQ(reason_phrase(308), "Permanent Redirect");
  EXPECT_EQ(reason_phrase(599), "<unknown status code>");
}

TEST(Url, OriginsAndLoopbackHosts) {
  EXPECT_EQ(origin_of("HTTPS://Bucket.Example.com/k?x=1"), (Origin{"https", "bucket.example.com", "443"}));
  EXPECT_EQ(origin_of("http://127.0.0.1:9000"), (Origin{"http", "127.0.0.1", "9000"}));
  EXPECT_EQ(origin_of("not a url"), std::nullopt);
  EXPECT_TRUE(is_loopback_host("127.8.9.10"));
  EXPECT_TRUE(is_loopback_host("[::1]"));
  EXPECT_TRUE(is_loopback_host("localhost"));
  EXPECT_FALSE(is_loopback_host("128.0.0.1"));
  EXPECT_FALSE(is_loopback_host("127.0.0.1.example.com"));
}

}  // namespace
}  // namespace http
