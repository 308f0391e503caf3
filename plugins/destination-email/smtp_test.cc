/*
 * Checks how a connection profile becomes SMTP settings, and that a malformed host stops a send.
 * Most cases only read JSON through `from_connection`; the one call to `send` fails while its URL
 * is being built, before the transfer starts, so these tests need no mail server.
 */
#include "plugins/destination-email/smtp.h"

#include <gtest/gtest.h>

namespace destination_email::smtp {
namespace {

using qel_protocol::Json;

TEST(Smtp, DefaultPortFollowsTheTlsMode) {
  struct Case {
    Json connection;
    Tls tls;
    std::uint16_t port;
  };
  // An absent or null port takes the default of the TLS mode, while a written one wins over it:
  // "+2525" loses its plus sign and reads as 2525. 65535 is the highest port accepted.
  for (const auto& c : {
           Case{{{"host", "h"}}, Tls::StartTls, 587},
           Case{{{"host", "h"}, {"tls", ""}}, Tls::StartTls, 587},
           Case{{{"host", "h"}, {"tls", "implicit"}}, Tls::Implicit, 465},
           Case{{{"host", "h"}, {"tls", "none"}, {"port", nullptr}}, Tls::None, 25},
           Case{{{"host", "h"}, {"port", "+2525"}}, Tls::StartTls, 2525},
           Case{{{"host", "h"}, {"port", 65535}}, Tls::StartTls, 65535},
       }) {
    // Names the profile in a failure, since all cases share the checks below.
    SCOPED_TRACE(c.connection.dump());
    const auto smtp = Smtp::from_connection(c.connection);
    // Must stop here on failure: the checks below dereference the result.
    ASSERT_TRUE(smtp) << smtp.error().message;
    EXPECT_EQ(smtp->tls, c.tls);
    EXPECT_EQ(smtp->port, c.port);
    EXPECT_EQ(smtp->label(), "h:" + std::to_string(c.port));
    EXPECT_FALSE(smtp->credentials);
    EXPECT_FALSE(smtp->accept_invalid_certs);
  }
}

TEST(Smtp, CredentialsComeInPairsAndNeedTls) {
  // No `tls` is given, so STARTTLS applies and the credentials need no further permission. The
  // text "1" counts as true for the certificate flag.
  const auto both = Smtp::from_connection({{"host", "h"}, {"username", "u"}, {"password", "p"},
                                           {"tls_accept_invalid_certs", "1"}});
  ASSERT_TRUE(both);
  EXPECT_EQ(both->credentials->username, "u");
  EXPECT_EQ(both->credentials->password, "p");
  EXPECT_TRUE(both->accept_invalid_certs);
  const auto clear = Smtp::from_connection({{"host", "h"}, {"tls", "none"}, {"username", "u"}, {"password", "p"},
                                            {"allow_plaintext_auth", "true"}});
  ASSERT_TRUE(clear);
  EXPECT_TRUE(clear->credentials);
  // Differs from the accepted profile above only in "on", which doesn't count as true, so the
  // password stays refused.
  const auto refused = Smtp::from_connection({{"host", "h"}, {"tls", "none"}, {"username", "u"}, {"password", "p"},
                                              {"allow_plaintext_auth", "on"}});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("the password would travel in clear"), std::string::npos);
}

TEST(Smtp, RefusesAHostThatIsNoHost) {
  // The host goes into a URL; nothing in it may change where the message goes.
  Smtp smtp;
  // Contains no colon, so it gets no IPv6 brackets and goes to libcurl's host check as written.
  smtp.host = "evil.example/path@127.0.0.1";
  smtp.port = 25;
  smtp.tls = Tls::None;
  const auto sent = smtp.send({"a@b.c", {"d@e.f"}}, "x\r\n");
  ASSERT_FALSE(sent);
  // The outer part names the server by its label, port included; the inner part quotes the bare
  // host.
  EXPECT_EQ(sent.error().message,
            "sending through SMTP server evil.example/path@127.0.0.1:25 failed: `evil.example/path@127.0.0.1` isn't a "
            "valid host name");
}

}  // namespace
}  // namespace destination_email::smtp
