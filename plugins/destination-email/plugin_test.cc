// Drives the real `qel-destination-email` program over pipes against the
// aiosmtpd peer (scripts/peers/smtp) and reads back what the server got
// with Python's email parser.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "plugins/destination-email/tests/smtp_peer.h"
#include "qel-protocol/tests/plugin_session.h"
#include "testsupport/loopback.h"
#include "testsupport/scoped_env.h"
#include "testsupport/sha256.h"
#include "testsupport/temp_dir.h"

namespace destination_email {
namespace {

using qel_protocol::Json;
using qel_protocol::testing::PluginSession;
using testsupport::sha256_hex;
using testsupport::TempDir;
using testing::port;
using testing::received;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

const std::string kProgram = std::string(QEL_BINARY_DIR) + "/plugins/destination-email/qel-destination-email";

/// A file of `size` bytes in `folder` that takes no disk space.
std::string sparse(const TempDir& folder, const std::string& name, std::uintmax_t size) {
  // Creates an empty file and then extends it. The added range reads as zero bytes, so size checks
  // see a large file without anything being written.
  const auto path = folder.write(name, "");
  fs::resize_file(path, size);
  return path;
}

/// Trusts the peer's CA in the programs started while it lives.
struct TrustPeerCa {
  // Takes effect for programs started after this member is built, since a child process copies the
  // environment when it starts.
  testsupport::ScopedEnv ca{"SSL_CERT_FILE", testing::peer_env("QEL_TEST_SMTP_CA").c_str()};
};

/// One plugin process that has answered `hello`; trusts the peer's CA.
class Plugin : private TrustPeerCa, public PluginSession {
 public:
  // Bases are built in the order they are listed, so the CA variable is set before PluginSession
  // receives the program to run. Swapping the bases would set it too late.
  Plugin() : PluginSession(kProgram) {}
  // A test may have called finish() itself to read the warnings, as the certificate test does, so
  // finish() is then called twice on one session.
  ~Plugin() { finish(); }
};

// `kind` picks the peer's port and `tls` what the plugin is told to speak. They are separate so
// that a test can pair a plain server with `starttls`. No recipients are included; each test adds
// them as options or to the profile.
Json profile(const char* kind, const std::string& tls) {
  return {{"host", "127.0.0.1"}, {"port", port(kind)}, {"tls", tls}, {"from", "Reports <reports@example.com>"}};
}

/// The Message-ID of a successful delivery's location text.
std::string delivered_id(const Json& reply, std::size_t recipients) {
  // EXPECT is used because gtest's ASSERT macros only work in functions returning void. On a
  // mismatch the helper returns an empty string, so callers assert that the id isn't empty before
  // they look the message up.
  EXPECT_EQ(reply["type"], "delivered") << reply.dump();
  // The match results hold iterators into this string, so it has to stay a named local until the
  // groups have been read.
  const std::string location = reply.value("location", "");
  std::smatch m;
  // 32 hex digits are the 16 random bytes that build() puts before the sender's domain.
  // regex_match needs the whole location to fit, not just a part.
  const std::regex form(R"(email (<[0-9a-f]{32}@[^>]+>) to (\d+) recipients?)");
  if (!std::regex_match(location, m, form)) {
    ADD_FAILURE() << "location: " << location;
    return "";
  }
  EXPECT_EQ(m[2].str(), std::to_string(recipients));
  // The pattern accepts both `recipient` and `recipients`; this ties the plural to the count, so
  // one recipient must be written without the `s`.
  EXPECT_EQ(location.ends_with("s"), recipients != 1);
  return m[1].str();
}

std::string error_of(const Json& reply) {
  // A reply of another type is reported but doesn't stop the test; the caller's comparison then
  // works on the message, or on an empty string if there is none.
  EXPECT_EQ(reply["type"], "error") << reply.dump();
  return reply.value("message", "");
}

TEST(EmailPlugin, DescribesItsFieldsAndOptions) {
  Plugin plugin;
  EXPECT_EQ(plugin.hello()["capabilities"], Json::parse(R"(["multi_file","validate"])"));
  EXPECT_EQ(plugin.hello()["name"], "email");
  const auto described = plugin.request({{"type", "describe"}});
  // Json arrays compare element by element in order, so adding, moving or rewording a field in the
  // description needs the same change here.
  EXPECT_EQ(described["connection_fields"], Json::parse(R"json([
    {"name":"host","description":"SMTP server host","required":true,"secret":false},
    {"name":"port","description":"SMTP port (587 for starttls, 465 for implicit TLS)","required":false,"secret":false},
    {"name":"tls","description":"starttls, implicit or none","required":false,"secret":false,"default":"starttls"},
    {"name":"username","description":"SMTP username","required":false,"secret":false},
    {"name":"password","description":"SMTP password","required":false,"secret":true},
    {"name":"from","description":"sender address, e.g. \"Reports <reports@example.com>\"","required":true,"secret":false},
    {"name":"to","description":"default recipients when a report names none","required":false,"secret":false},
    {"name":"cc","description":"default cc recipients","required":false,"secret":false},
    {"name":"bcc","description":"default bcc recipients","required":false,"secret":false},
    {"name":"max_attachment_mb","description":"largest total attachment size to send","required":false,"secret":false,"default":20},
    {"name":"tls_accept_invalid_certs","description":"accept a self-signed server certificate","required":false,"secret":false,"default":false}
  ])json")) << described.dump();
  EXPECT_EQ(described["option_fields"], Json::parse(R"json([
    {"name":"to","type":"strings","description":"recipients: an address, a comma-separated string or a list","required":false},
    {"name":"cc","type":"strings","description":"cc recipients","required":false},
    {"name":"bcc","type":"strings","description":"bcc recipients","required":false},
    {"name":"subject","type":"string","description":"the subject line","required":false},
    {"name":"body","type":"string","description":"the message text","required":false},
    {"name":"attachment_name","type":"string","description":"the attachment's file name (single-file outputs)","required":false}
  ])json")) << described.dump();
}

TEST(EmailPlugin, SendsEveryFileThroughStartTlsWithAuthentication) {
  TempDir folder;
  const std::string csv = "id,name\n1,a\n2,b\n";
  std::string binary(300000, '\0');
  // Since 7 is odd, each full block of 256 bytes contains every byte value once. The `i / 256`
  // term shifts the next block by one (byte 0 is 0, byte 256 is 1), so neighbouring blocks differ
  // and a lost or swapped piece changes the hash.
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7 + i / 256);
  const auto first = folder.write("q1.csv", csv);
  // Covers a non-ASCII name with a blank and an upper-case extension, which must still be
  // recognised as a spreadsheet.
  const auto second = folder.write("Übersicht März.XLSX", binary);

  Plugin plugin;
  auto connection = profile("STARTTLS", "starttls");
  connection["username"] = "qel";
  connection["password"] = "s3cret";
  // The `bcc` option passed to deliver() below takes precedence over this profile value, so this
  // address must be absent from the envelope recipients checked further down.
  connection["bcc"] = "audit@example.com";  // the profile's default, used as the option is absent
  // The blank entry between the two commas in `to` is dropped. The `cc` name contains a comma
  // inside quotes, which must not split it into two recipients.
  const auto reply = plugin.deliver({first, second}, connection,
                                    {{"to", "a@example.com, ,Jane Doe <jane@example.com>"},
                                     {"cc", Json::array({"\"Ünal, Zoë\" <zoe@example.org>"})},
                                     {"bcc", Json::array({"hidden@example.net"})}});
  // Two `to`, one `cc` and one `bcc` recipient make 4.
  const auto id = delivered_id(reply, 4);
  ASSERT_FALSE(id.empty());
  // The Message-ID is random for each message, so it serves as the key for finding this one among
  // those the peer has received.
  const auto got = received(id);

  EXPECT_EQ(got["port"], "starttls");
  EXPECT_EQ(got["tls"], true);
  EXPECT_EQ(got["auth"], "qel");
  // The envelope carries the bare address; the display name appears only in the From header.
  EXPECT_EQ(got["mail_from"], "reports@example.com");
  // The envelope lists `to`, `cc` and `bcc` in that order, and it is the one place where the
  // hidden recipient shows up.
  EXPECT_EQ(got["rcpt_tos"], Json::parse(R"(["a@example.com","jane@example.com","zoe@example.org","hidden@example.net"])"));

  const auto& headers = got["headers"];
  EXPECT_EQ(headers["From"], "Reports <reports@example.com>");
  EXPECT_EQ(headers["To"], "a@example.com, Jane Doe <jane@example.com>");
  EXPECT_EQ(headers["Cc"], "\"Ünal, Zoë\" <zoe@example.org>");
  EXPECT_EQ(headers["Subject"], "Report: q1.csv, Übersicht März.XLSX");
  EXPECT_EQ(headers["Message-ID"], id);
  EXPECT_TRUE(id.ends_with("@example.com>"));
  EXPECT_TRUE(std::regex_match(headers["Date"].get<std::string>(),
                               std::regex(R"([A-Z][a-z]{2}, \d{1,2} [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d \+0000)")))
      << headers["Date"];
  EXPECT_FALSE(headers.contains("Bcc"));
  // Searches the raw header text as well, which would also reveal the address under another
  // header's name.
  EXPECT_EQ(got["raw"]["headers"].get<std::string>().find("hidden@"), std::string::npos);
  EXPECT_EQ(got["raw"]["bare_lf"], false);
  EXPECT_EQ(got["raw"]["bare_cr"], false);
  EXPECT_EQ(got["raw"]["eight_bit_headers"], false);
  // 998 is the longest line build() allows in a 7bit body, not counting the CRLF.
  EXPECT_LE(got["raw"]["longest_line"].get<int>(), 998);
  EXPECT_EQ(got["defects"], Json::array());
  EXPECT_EQ(got["multipart"], "multipart/mixed");

  const auto& parts = got["parts"];
  // The text part comes first, followed by one part per file in delivery order.
  ASSERT_EQ(parts.size(), 3u) << got.dump();
  EXPECT_EQ(parts[0]["content_type"], "text/plain");
  // The names make the body non-ASCII, so it travels as quoted-printable. It ends in one CRLF: the
  // second one that build() writes belongs to the boundary.
  EXPECT_EQ(parts[0]["text"], "Attached: q1.csv, Übersicht März.XLSX\r\n");
  EXPECT_EQ(parts[1]["content_type"], "text/csv");
  EXPECT_EQ(parts[1]["filename"], "q1.csv");
  EXPECT_EQ(parts[1]["disposition"], "attachment");
  // The hash is taken over the original bytes with their bare LF ends. Base64 keeps them as they
  // are, unlike the text part, whose line ends become CRLF.
  EXPECT_EQ(parts[1]["sha256"], sha256_hex(csv));
  EXPECT_EQ(parts[2]["content_type"], "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_EQ(parts[2]["filename"], "Übersicht März.XLSX");
  EXPECT_EQ(parts[2]["sha256"], sha256_hex(binary));
  for (const auto& part : parts) EXPECT_EQ(part["defects"], Json::array()) << part.dump();
}

TEST(EmailPlugin, KeepsRenderedTextInsideItsHeaders) {
  TempDir folder;
  const auto file = folder.write("report.csv", "x\n");
  Plugin plugin;
  // Subject, body and attachment name all contain line breaks, and the display name has escaped
  // quotes and non-ASCII letters. Each must come back as text of its own field.
  const auto reply = plugin.deliver(
      {file}, profile("TLS", "implicit"),
      {{"to", "\"Ünïcødé \\\"Q\\\" Person\" <u@example.com>"},
       {"subject", "Sales für März\r\nBcc: victim@example.com\nX-Injected: yes"},
       {"body", "line one\nline two ünïcødé\rline three\r\n" + std::string(1200, 'x') + "\n.\n.leading dot"},
       {"attachment_name", "Bericht \"final\"\r\n.csv"}});
  const auto id = delivered_id(reply, 1);
  ASSERT_FALSE(id.empty());
  const auto got = received(id);
  EXPECT_EQ(got["tls"], true);
  // The profile has no `username`, so the plugin doesn't log in.
  EXPECT_EQ(got["auth"], nullptr);
  const auto& headers = got["headers"];
  // The CRLF and the lone LF each become one blank.
  EXPECT_EQ(headers["Subject"], "Sales für März Bcc: victim@example.com X-Injected: yes");
  EXPECT_FALSE(headers.contains("Bcc"));
  EXPECT_FALSE(headers.contains("X-Injected"));
  EXPECT_EQ(headers["To"], "\"Ünïcødé \\\"Q\\\" Person\" <u@example.com>");
  EXPECT_EQ(got["raw"]["eight_bit_headers"], false);
  EXPECT_EQ(got["raw"]["bare_lf"], false);
  EXPECT_EQ(got["raw"]["bare_cr"], false);
  // The body has a line of 1200 characters, over the 998 limit. That alone would rule out 7bit,
  // and quoted-printable then breaks it with soft line ends.
  EXPECT_LE(got["raw"]["longest_line"].get<int>(), 998);
  const auto& parts = got["parts"];
  ASSERT_EQ(parts.size(), 2u);
  // The lone CR comes back as CRLF. In SMTP a line with just a dot ends the message, so the two
  // lines starting with a dot show that they are escaped on the way and restored. The text doesn't
  // end in a line break, and none is added.
  EXPECT_EQ(parts[0]["text"],
            "line one\r\nline two ünïcødé\r\nline three\r\n" + std::string(1200, 'x') + "\r\n.\r\n.leading dot");
  // Line breaks in a file name can't reach the header either.
  EXPECT_EQ(parts[1]["filename"], "Bericht \"final\"__.csv");
  EXPECT_EQ(parts[1]["content_type"], "text/csv");
}

TEST(EmailPlugin, PlainSmtpAuthenticatesOnlyWhenTheProfileAllowsIt) {
  TempDir folder;
  const auto file = folder.write("a.bin", "abc");
  Plugin plugin;
  auto connection = profile("PLAIN", "none");
  // The deliveries in this test pass no options, so the recipient comes from the profile's
  // default.
  connection["to"] = "one@example.com";

  // No credentials: plain SMTP is fine.
  const auto id = delivered_id(plugin.deliver({file}, connection), 1);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(received(id)["tls"], false);

  connection["username"] = "qel";
  connection["password"] = "s3cret";
  // The same profile is refused once credentials are added: without TLS they would be readable on
  // the network, so the profile has to agree to that explicitly.
  EXPECT_EQ(error_of(plugin.deliver({file}, connection)),
            "`username` is set but `tls` is none; the password would travel in clear (set `allow_plaintext_auth: "
            "true` to allow it)");
  connection["allow_plaintext_auth"] = true;
  const auto allowed = delivered_id(plugin.deliver({file}, connection), 1);
  ASSERT_FALSE(allowed.empty());
  EXPECT_EQ(received(allowed)["auth"], "qel");

  connection["password"] = "wrong";
  // Only the start of the message is compared, so the wording of the login failure after it is
  // left open.
  EXPECT_THAT(error_of(plugin.deliver({file}, connection)),
              HasSubstr(fmt::format("sending through SMTP server 127.0.0.1:{} failed: ", port("PLAIN"))));
}

TEST(EmailPlugin, ChecksTheServersCertificateAndStartTls) {
  TempDir folder;
  const auto file = folder.write("a.csv", "a\n");
  const Json to = {{"to", "x@example.com"}};
  struct Case {
    const char* kind;
    const char* tls;
    bool accept_invalid;
    bool delivered;
  };
  // A self-signed certificate passes only with the option on, and a wrong host name fails either
  // way. The last row needs no option, because the peer's CA is trusted through the environment.
  for (const auto& c : {Case{"SELF_SIGNED", "implicit", false, false}, Case{"SELF_SIGNED", "implicit", true, true},
                        // Accepting invalid certificates never skips the host-name check.
                        Case{"MISMATCH", "implicit", false, false}, Case{"MISMATCH", "implicit", true, false},
                        // STARTTLS must succeed: a server that doesn't offer it is refused.
                        Case{"PLAIN", "starttls", false, false}, Case{"TLS", "implicit", false, true}}) {
    SCOPED_TRACE(fmt::format("{} {} accept_invalid={}", c.kind, c.tls, c.accept_invalid));
    // A new process for each row, so the text returned by finish() holds the warnings of this row
    // alone.
    Plugin plugin;
    auto connection = profile(c.kind, c.tls);
    // Given as text and not as a Json boolean, so this also covers reading `yes` as true.
    if (c.accept_invalid) connection["tls_accept_invalid_certs"] = "yes";
    const auto reply = plugin.deliver({file}, connection, to);
    if (c.delivered) {
      EXPECT_FALSE(delivered_id(reply, 1).empty());
    } else {
      EXPECT_THAT(error_of(reply), HasSubstr(fmt::format("sending through SMTP server 127.0.0.1:{} failed: ", port(c.kind))));
    }
    const auto warnings = plugin.finish();
    // The warning must appear exactly when the option is on, including the row where the delivery
    // still fails on the host name.
    EXPECT_EQ(warnings.find("`tls_accept_invalid_certs` is on") != std::string::npos, c.accept_invalid) << warnings;
  }
}

TEST(EmailPlugin, ChecksRecipientsSizesAndFilesBeforeTheServer) {
  TempDir folder;
  const auto small = folder.write("a.csv", "a\n");
  const auto other = folder.write("b.csv", "b\n");
  // Together with the next file this makes 15 + 6 = 21 MB, over the default of 20, although each
  // file alone would fit.
  const auto big = sparse(folder, "big.csv", 15 * 1048576);
  const auto more = sparse(folder, "more.csv", 6 * 1048576);
  // 2621440 bytes, exactly 2.5 MB, to test the boundary of the limit. Adding the 2-byte `small`
  // goes over it, though the message still rounds to 2.5.
  const auto exact = sparse(folder, "exact.csv", 5 * 1048576 / 2);
  // Extends the path of a file that does exist, so stat() fails on a name that isn't there inside
  // a folder that is.
  const auto missing = folder.write("gone.csv", "") + ".not-there";
  // Nothing here is valid past the files, so each failure shows how far a
  // delivery got: the server settings are read last.
  const Json bad_server = {{"from", "r@example.com"}, {"tls", "STARTTLS"}};
  struct Case {
    std::vector<std::string> files;
    Json connection;
    Json options;
    std::string error;
  };
  // Starts right after the number, so each row can put its own limit in front.
  const std::string size_text =
      " MB limit (`max_attachment_mb`); nothing was sent — deliver the file somewhere else and send a link instead, or "
      "raise the limit if your mail server allows it";
  // `base` is taken by value, so the shared profile stays unchanged. A key in `extra` replaces the
  // one in `base`.
  auto with = [&](Json base, const Json& extra) {
    for (const auto& [k, v] : extra.items()) base[k] = v;
    return base;
  };
  // The rows roughly follow the order of the checks: sender, recipients, attachment name, limit,
  // files, then server settings. A row built on `bad_server` that reports an earlier problem
  // proves that the check ran before `host` and `tls` were looked at. Moving a check in
  // make_plan() can therefore change the expected text of rows that seem unrelated.
  const std::vector<Case> cases{
      {{small}, {{"host", "h"}}, {{"to", "a@example.com"}}, "the profile output needs a `from` field"},
      {{small}, {{"from", "not an address"}}, Json::object(), "`from`: `not an address` isn't a valid email address (missing `@`)"},
      {{small}, bad_server, Json::object(), "no recipients: give the destination `to:` (or `cc:`/`bcc:`), or a default `to` in the profile"},
      // A present option, even blank, doesn't fall back to the profile.
      {{small}, with(bad_server, {{"to", "p@example.com"}}), {{"to", "  "}},
       "no recipients: give the destination `to:` (or `cc:`/`bcc:`), or a default `to` in the profile"},
      {{small}, with(bad_server, {{"to", nullptr}}), Json::object(),
       "no recipients: give the destination `to:` (or `cc:`/`bcc:`), or a default `to` in the profile"},
      {{small}, with(bad_server, {{"cc", Json::parse(R"(["a@example.com", 5])")}}), {{"to", "t@example.com"}},
       "`cc` entries must be strings, got 5"},
      {{small}, bad_server, {{"to", Json::array({"a@example.com, b@example.com"})}},
       "`to`: `a@example.com, b@example.com` isn't a valid email address (unexpected `,`)"},
      {{small, other}, bad_server, {{"to", "t@example.com"}, {"attachment_name", "x.csv"}},
       "`attachment_name` needs a single file, but this output has 2"},
      {{big, more}, bad_server, {{"to", "t@example.com"}}, "attachments total 21.0 MB, over the 20" + size_text},
      {{small}, with(bad_server, {{"max_attachment_mb", "abc"}}), {{"to", "t@example.com"}},
       "`max_attachment_mb` must be a number, got `abc`"},
      {{small}, with(bad_server, {{"max_attachment_mb", true}}), {{"to", "t@example.com"}},
       "`max_attachment_mb` must be a number, got true"},
      // Texts that read as numbers but would switch the limit off.
      {{small}, with(bad_server, {{"max_attachment_mb", "nan"}}), {{"to", "t@example.com"}},
       "`max_attachment_mb` must be a number of 0 or more, got `nan`"},
      {{small}, with(bad_server, {{"max_attachment_mb", "inf"}}), {{"to", "t@example.com"}},
       "`max_attachment_mb` must be a number of 0 or more, got `inf`"},
      {{small}, with(bad_server, {{"max_attachment_mb", "-Infinity"}}), {{"to", "t@example.com"}},
       "`max_attachment_mb` must be a number of 0 or more, got `-Infinity`"},
      {{small}, with(bad_server, {{"max_attachment_mb", -1}}), {{"to", "t@example.com"}},
       "`max_attachment_mb` must be a number of 0 or more, got -1"},
      {{exact, small}, with(bad_server, {{"max_attachment_mb", "2.5"}}), {{"to", "t@example.com"}},
       "attachments total 2.5 MB, over the 2.5" + size_text},
      {{missing}, bad_server, {{"to", "t@example.com"}},
       "can't read " + missing + ": No such file or directory"},
      // Equal to the limit passes; the next check is the server's.
      {{exact}, with(bad_server, {{"max_attachment_mb", "2.5"}}), {{"to", "t@example.com"}},
       "the profile output needs a `host` field"},
      {{small}, with(bad_server, {{"host", "h"}}), {{"to", "t@example.com"}},
       "`tls` must be starttls, implicit or none, got `STARTTLS`"},
      {{small}, {{"from", "r@x.org"}, {"host", "h"}, {"port", 70000}}, {{"to", "t@x.org"}}, "`port` must be a port number"},
      {{small}, {{"from", "r@x.org"}, {"host", "h"}, {"port", 25.0}}, {{"to", "t@x.org"}}, "`port` must be a port number"},
      {{small}, {{"from", "r@x.org"}, {"host", "h"}, {"port", -1}}, {{"to", "t@x.org"}}, "`port` must be a port number"},
      {{small}, {{"from", "r@x.org"}, {"host", "h"}, {"port", " 25"}}, {{"to", "t@x.org"}},
       "`port` must be a number, got ` 25`"},
      {{small}, {{"from", "r@x.org"}, {"host", "h"}, {"port", true}}, {{"to", "t@x.org"}}, "`port` must be a number"},
      {{small}, {{"from", "r@x.org"}, {"host", "h"}, {"username", "u"}, {"password", ""}}, {{"to", "t@x.org"}},
       "`username` is set but `password` isn't"},
      {{small}, {{"from", "r@x.org"}, {"host", "h"}, {"password", "p"}}, {{"to", "t@x.org"}},
       "`password` is set but `username` isn't"},
  };
  // One process takes all the rows in turn, so this also shows that a refused delivery leaves the
  // plugin able to answer the next request.
  Plugin plugin;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connection.dump() + " " + c.options.dump());
    EXPECT_EQ(error_of(plugin.deliver(c.files, c.connection, c.options)), c.error);
  }
}

TEST(EmailPlugin, ReadsThePortAsTextAndConnectsThere) {
  // "+<port>" is read as the port; the message reaches the plain server.
  TempDir folder;
  // The name ends in a dot and so has no extension, which leads to the general binary media type
  // checked below.
  const auto file = folder.write("notes.", "n");
  Plugin plugin;
  auto connection = profile("PLAIN", "none");
  connection["port"] = fmt::format("+{}", port("PLAIN"));
  // One `to` and two comma-separated `bcc` recipients make 3.
  const auto id = delivered_id(plugin.deliver({file}, connection, {{"to", "a@x.org"}, {"bcc", "b@x.org, c@x.org"}}), 3);
  ASSERT_FALSE(id.empty());
  const auto got = received(id);
  // Index 0 is the text part, so the file is at 1.
  EXPECT_EQ(got["parts"][1]["content_type"], "application/octet-stream");
  EXPECT_EQ(got["headers"]["Subject"], "Report: notes.");
}

TEST(EmailPlugin, ValidatesAddressOptions) {
  Plugin plugin;
  struct Case {
    Json options;
    Json texts;
  };
  // An empty list means the options are valid. Template text can't be judged before it is
  // rendered, and one templated entry leaves its whole list unchecked, `not valid` included.
  // Several errors come in the order `to`, `cc`, `bcc`, whatever the order of the options.
  const std::vector<Case> cases{
      {{{"to", "a@example.com"}, {"cc", Json::array({"Name <b@example.com>"})}}, Json::array()},
      {{{"to", "{{ var('who') }}"}}, Json::array()},
      {{{"to", Json::array({"{% if x %}a@b.c{% endif %}", "not valid"})}}, Json::array()},
      {{{"bcc", nullptr}}, Json::array({"`bcc` must be an address or a list, got null"})},
      {{{"bcc", "x"}, {"cc", "y@"}, {"to", nullptr}},
       Json::array({"`to` must be an address or a list, got null", "`cc`: `y@` isn't a valid email address (the domain is empty)",
                    "`bcc`: `x` isn't a valid email address (missing `@`)"})},
      {{{"to", 5}}, Json::array({"`to` must be a string or a list of strings"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.dump());
    // Only options are sent, with no connection, so these checks can't depend on the profile.
    const auto reply = plugin.request({{"type", "validate"}, {"options", c.options}});
    EXPECT_EQ(reply["errors"], c.texts) << reply.dump();
  }
  // A null option is refused before any delivery.
  TempDir folder;
  // In make_plan() a null option would count as no recipients and give a different message, so
  // this text shows that an earlier check has answered. The profile has no `host` either, and that
  // isn't reported.
  EXPECT_EQ(error_of(plugin.deliver({folder.write("a.csv", "a")}, {{"from", "r@x.org"}}, {{"to", nullptr}})),
            "`to` must be an address or a list, got null");
}

TEST(EmailPlugin, ShowsTheServersReasonAndTheRecipientItRefused) {
  TempDir folder;
  const auto file = folder.write("a.csv", "a\n");
  Plugin plugin;
  const auto server = fmt::format("127.0.0.1:{}", port("PLAIN"));
  // In the first row one recipient is accepted and one refused, and the delivery as a whole is
  // reported as failed, naming the refused address. The second row has a server answer that isn't
  // tied to a recipient, so no address is named.
  const struct {
    const char* to;
    std::string error;
  } cases[] = {
      {"ok@example.com, refused@example.com",
       "the server refused the recipient `refused@example.com`: 550 5.1.1 <refused@example.com>: Recipient address "
       "rejected: User unknown"},
      {"too-large@example.com", "the server answered: 552 5.3.4 Message size exceeds fixed limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    // Compares the entire message, so the server's code and wording must come through unchanged
    // after the common prefix.
    EXPECT_EQ(error_of(plugin.deliver({file}, profile("PLAIN", "none"), {{"to", c.to}})),
              fmt::format("sending through SMTP server {} failed: {}", server, c.error));
  }
}

TEST(EmailPlugin, ASilentServerFailsAfterOneLimit) {
  // The suite's short stand-in for the 60 s limit.
  testsupport::ScopedEnv limit("QEL_TEST_IDLE_LIMIT_MS", "2000");
  // Takes the TCP connection (the kernel's backlog) and never greets.
  const testsupport::LoopbackSocket silent(testsupport::LoopbackSocket::Listening);
  TempDir folder;
  const auto file = folder.write("a.csv", "a\n");
  // Must come after the ScopedEnv above: the program copies the environment when it starts and
  // wouldn't see a limit set later.
  Plugin plugin;
  auto connection = profile("PLAIN", "none");
  // Replaces the peer's port with the silent socket's; the rest of the profile stays valid, so the
  // wait for the greeting is the first thing that can fail.
  connection["port"] = silent.port();
  // Taken once the plugin has answered `hello`, so its start-up time doesn't count.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of(plugin.deliver({file}, connection, {{"to", "x@example.com"}})),
            fmt::format("sending through SMTP server 127.0.0.1:{} failed: the server didn't answer within 2 s",
                        silent.port()));
  // One wait takes 2000 ms and two would take 4000. A bound of 3500 leaves room for a slow machine
  // but still fails if the limit is waited out twice.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3500));
}

}  // namespace
}  // namespace destination_email
