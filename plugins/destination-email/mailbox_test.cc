/*
 * Checks how parse() splits mailbox text into a display name and an address, and how domain() cuts
 * the domain out of a parsed mailbox. One table holds texts that must parse and another holds
 * texts that must fail with an exact message. An ASSERT in either loop ends that whole test, so
 * rows after the first such failure aren't tried.
 */
#include "plugins/destination-email/mailbox.h"

#include <gtest/gtest.h>

namespace destination_email::mailbox {
namespace {

TEST(Mailbox, ReadsNamesAndAddresses) {
  struct Case {
    const char* text;
    const char* name;
    const char* address;
  };
  for (const auto& c : {
           // Quotes and backslashes are taken off a display name, and runs of blanks in it shrink
           // to one. Quotes around a local part stay, because they belong to the address.
           Case{"a@example.com", "", "a@example.com"},
           Case{"first.last+tag@sub.example.co", "", "first.last+tag@sub.example.co"},
           Case{"<a@example.com>", "", "a@example.com"},
           Case{"Reports <reports@example.com>", "Reports", "reports@example.com"},
           Case{"Jane  Q.  Public<jq@example.com>", "Jane Q. Public", "jq@example.com"},
           Case{"\"Doe, Jane\" <jane@example.com>", "Doe, Jane", "jane@example.com"},
           Case{"\"say \\\"hi\\\"\" <q@example.com>", "say \"hi\"", "q@example.com"},
           Case{"Zoë Ünal <zoe@example.org>", "Zoë Ünal", "zoe@example.org"},
           Case{"\"odd local\"@example.com", "", "\"odd local\"@example.com"},
           Case{"root@localhost", "", "root@localhost"},
           Case{"ops@[127.0.0.1]", "", "ops@[127.0.0.1]"},
           Case{"ops@[IPv6:2001:db8::1]", "", "ops@[IPv6:2001:db8::1]"},
           Case{"a@x-1.example-mail.com", "", "a@x-1.example-mail.com"},
       }) {
    SCOPED_TRACE(c.text);
    const auto box = parse(c.text);
    // Stops before the result is dereferenced, since a failed parse holds an error and no mailbox.
    ASSERT_TRUE(box) << box.error().message;
    EXPECT_EQ(box->name, c.name);
    EXPECT_EQ(box->address, c.address);
  }
}

TEST(Mailbox, SaysWhatIsWrong) {
  struct Case {
    const char* text;
    const char* error;
  };
  for (const auto& c : {
           // The messages are compared in full, so rewording one in the parser means changing its
           // row here. An IPv6 literal needs its `IPv6:` tag: `[2001:db8::1]` fails, while the
           // tagged form passes in the table above.
           Case{"", "the address is empty"},
           Case{"not an address", "missing `@`"},
           Case{"a@", "the domain is empty"},
           Case{"@example.com", "the local part is empty"},
           Case{"a..b@example.com", "misplaced `.` in the local part"},
           Case{"a@example..com", "misplaced `.` in the domain"},
           // A domain is a host name or an address literal.
           Case{"a@-", "misplaced `-` in the domain"},
           Case{"a@-example.com", "misplaced `-` in the domain"},
           Case{"a@example-.com", "misplaced `-` in the domain"},
           Case{"a@[not an address]", "invalid character in the domain literal"},
           Case{"a@[example.com]", "the domain literal `[example.com]` is no IPv4 or IPv6: address"},
           Case{"a@[2001:db8::1]", "the domain literal `[2001:db8::1]` is no IPv4 or IPv6: address"},
           Case{"a@b@c", "unexpected `@`"},
           Case{"a@example.com, b@example.com", "unexpected `,`"},
           Case{"Name <a@example.com", "missing `>`"},
           Case{"Name <a@example.com> trailing", "unexpected ` `"},
           Case{"\"unclosed <a@example.com>", "unclosed quote"},
           Case{"jörg@example.com", "non-ASCII characters in the local part"},
           Case{"a@exämple.com", "non-ASCII characters in the domain"},
           // Line breaks never get into a mailbox, so none reaches a header.
           Case{"\"Evil\r\nBcc: x@y.z\" <a@example.com>", "\\x0d in a quoted string"},
           Case{"Evil\r\nBcc: <a@example.com>", "unexpected \\x0d"},
       }) {
    SCOPED_TRACE(c.text);
    const auto box = parse(c.text);
    ASSERT_FALSE(box) << box->address;
    EXPECT_EQ(box.error().message, c.error);
  }
}

TEST(Mailbox, DomainIsAfterTheLastAt) {
  // The quoted local part holds an `@` itself. Cutting at the first one would give
  // `b"@example.com`.
  EXPECT_EQ(domain(*parse("\"a@b\"@example.com")), "example.com");
}

}  // namespace
}  // namespace destination_email::mailbox
