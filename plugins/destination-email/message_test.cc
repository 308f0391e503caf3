/*
 * Checks the text that goes on the wire: line ends, quoted-printable, header encoding and folding,
 * file name parameters, and a whole message from build(). The expected strings are spelled out
 * byte by byte, so a change in folding or parameter order shows up here. The helpers are tested
 * first and build(), which combines them, last.
 */
#include "plugins/destination-email/message.h"

#include <gtest/gtest.h>

#include "plugins/destination-email/header.h"

namespace destination_email::message {
namespace {

TEST(Message, NormalisesLineEnds) {
  EXPECT_EQ(crlf("a\nb\r\nc\rd\n\ne"), "a\r\nb\r\nc\r\nd\r\n\r\ne");
  // The first CR stands alone and the second pairs with the LF, so this is two line ends and not
  // three.
  EXPECT_EQ(crlf("\r\r\n"), "\r\n\r\n");
}

TEST(Message, QuotedPrintableKeepsLinesShortAndSpacesVisible) {
  // A blank or tab just before a line end or the end of the text is encoded (`=20`, `=09`), while
  // the inner blanks stay literal.
  EXPECT_EQ(quoted_printable("März = 1 \r\nend\t"), "M=C3=A4rz =3D 1=20\r\nend=09");
  const auto long_line = quoted_printable(std::string(200, 'x'));
  // Walks the output line by line; `end + 2` steps over the CRLF. The 200 characters come out as
  // 75, 75 and 50, the first two lines with a closing `=` that makes them 76.
  for (std::size_t start = 0, end; start < long_line.size(); start = end + 2) {
    end = long_line.find("\r\n", start);
    if (end == std::string::npos) end = long_line.size();
    EXPECT_LE(end - start, 76u);
  }
}

TEST(Header, EncodesWhatIsNotPlainAscii) {
  EXPECT_EQ(header::unstructured("Subject", "Report: q1.csv"), "Subject: Report: q1.csv\r\n");
  // The CRLF turns into a single blank, so what follows stays part of the subject.
  EXPECT_EQ(header::unstructured("Subject", "a\r\nBcc: x"), "Subject: a Bcc: x\r\n");
  EXPECT_EQ(header::unstructured("Subject", "März"), "Subject: =?UTF-8?B?TcOkcno=?=\r\n");
  // Text that looks like an encoded word is encoded so that it reads back as written.
  EXPECT_EQ(header::unstructured("Subject", "=?x?="), "Subject: =?UTF-8?B?PT94Pz0=?=\r\n");
  // Long text folds between words (plain) or between encoded words, never
  // inside a UTF-8 character.
  const auto folded = header::unstructured("Subject", std::string(60, 'a') + " " + std::string(30, 'b'));
  // On one line this would take 9 + 60 + 1 + 30 = 100 columns. The CRLF goes before the existing
  // blank, so unfolding restores the text.
  EXPECT_EQ(folded, "Subject: " + std::string(60, 'a') + "\r\n " + std::string(30, 'b') + "\r\n");
  std::string umlauts;
  // 40 characters of two bytes each make 80 bytes, split into 44 and 36.
  for (int i = 0; i < 40; ++i) umlauts += "ü";
  // 44 bytes (22 characters) in the first word, since 45 would split one.
  EXPECT_EQ(header::unstructured("Subject", umlauts),
            "Subject: =?UTF-8?B?w7zDvMO8w7zDvMO8w7zDvMO8w7zDvMO8w7zDvMO8w7zDvMO8w7zDvMO8w7w=?=\r\n"
            " =?UTF-8?B?w7zDvMO8w7zDvMO8w7zDvMO8w7zDvMO8w7zDvMO8w7zDvMO8?=\r\n");
}

TEST(Header, QuotesOrEncodesDisplayNames) {
  using mailbox::Mailbox;
  EXPECT_EQ(header::mailboxes("To", {Mailbox{"", "a@x.org"}, Mailbox{"Jane Doe", "j@x.org"}}),
            "To: a@x.org,\r\n Jane Doe <j@x.org>\r\n");
  // A comma or quote in a name needs the quoted form, or the comma would read as the start of
  // another address.
  EXPECT_EQ(header::mailboxes("To", {Mailbox{"Doe, \"J\"", "j@x.org"}}), "To: \"Doe, \\\"J\\\"\" <j@x.org>\r\n");
  EXPECT_EQ(header::mailboxes("To", {Mailbox{"Zoë", "z@x.org"}}), "To: =?UTF-8?B?Wm/Dqw==?= <z@x.org>\r\n");
}

TEST(Header, FileNamesGetAnAsciiFallback) {
  EXPECT_EQ(header::filename_parameters("q1.csv"), ";\r\n filename=\"q1.csv\"");
  // In the fallback the two bytes of `ä` become one underscore.
  EXPECT_EQ(header::filename_parameters("März \"1\".csv"),
            ";\r\n filename*=UTF-8''M%C3%A4rz%20%221%22.csv;\r\n filename=\"M_rz \\\"1\\\".csv\"");
  EXPECT_EQ(header::filename_parameters("a\r\nb"), ";\r\n filename=\"a__b\"");
}

TEST(Message, HeadersBodyAndAttachments) {
  plan::Plan plan;
  plan.from = {"Reports", "r@example.com"};
  plan.to = {{"", "t@example.com"}};
  plan.bcc = {{"", "hidden@example.com"}};
  plan.subject = "Report: a.csv";
  plan.body = "Attached: a.csv\n";
  plan.attachments = {{"a.csv", "id\n1\n"}};
  const auto built = build(plan, 1800000000);  // 2027-01-15 08:00:00 UTC
  ASSERT_TRUE(built);
  const auto& text = built->bytes;
  EXPECT_TRUE(text.starts_with("Date: Fri, 15 Jan 2027 08:00:00 +0000\r\nFrom: Reports <r@example.com>\r\n"
                               "To: t@example.com\r\nSubject: Report: a.csv\r\nMessage-ID: " +
                               built->message_id + "\r\nMIME-Version: 1.0\r\n"))
      << text;
  EXPECT_EQ(text.find("hidden@"), std::string::npos);
  EXPECT_NE(text.find("Content-Transfer-Encoding: 7bit\r\n\r\nAttached: a.csv\r\n\r\n--"), std::string::npos) << text;
  EXPECT_NE(text.find("Content-Type: text/csv;\r\n name=\"a.csv\"\r\nContent-Disposition: attachment;\r\n "
                      "filename=\"a.csv\"\r\nContent-Transfer-Encoding: base64\r\n\r\naWQKMQo=\r\n--"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("--\r\n"));
  // The plan is changed by build(), so the attachments have to be filled again before it can be
  // used a second time.
  EXPECT_TRUE(plan.attachments[0].bytes.empty());  // released once encoded
  // Two messages never share a Message-ID.
  plan.attachments = {{"a.csv", "x"}};
  EXPECT_NE(build(plan, 1800000000)->message_id, built->message_id);
}

}  // namespace
}  // namespace destination_email::message
