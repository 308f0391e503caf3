// Drives the real `qel-destination-slack` program over pipes against the
// loopback Web API stand-in (scripts/peers/slack), then reads back every
// request the server received.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/client.h"
#include "qel-protocol/tests/plugin_session.h"
#include "testsupport/sha256.h"
#include "testsupport/temp_dir.h"

namespace destination_slack {
namespace {

using qel_protocol::Json;
using qel_protocol::testing::PluginSession;
using testsupport::sha256_hex;
using testsupport::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// The tests run the built program itself, so that target must be built under QEL_BINARY_DIR before
// they start.
const std::string kProgram = std::string(QEL_BINARY_DIR) + "/plugins/destination-slack/qel-destination-slack";

/// The peer's API base URL; a missing peer fails the test.
std::string api_url() {
  // An empty variable counts as unset. Throwing makes a run without the peer fail loudly instead
  // of passing with nothing tested.
  const char* url = std::getenv("QEL_TEST_SLACK_URL");
  if (!url || !*url) throw std::runtime_error("QEL_TEST_SLACK_URL isn't set: start `scripts/peers/slack`");
  return url;
}

/// A token naming the peer's behaviour, unique to this call.
std::string token(const std::string& scenario) {
  // The process ID keeps test processes running at the same time apart, and the counter separates
  // calls within one process. The peer files its records by token, so a repeated token would mix
  // the requests of two cases.
  static int counter = 0;
  return fmt::format("xoxb-{}-{}x{}", scenario, ::getpid(), counter++);
}

/// Every request the peer recorded under `token`, in order.
Json requests(const std::string& token) {
  auto base = api_url();
  // Cuts the last four characters without looking at them, so QEL_TEST_SLACK_URL must end in
  // exactly "/api", with no slash after it. The records are served beside the API, not under it.
  base.resize(base.size() - std::string_view("/api").size());
  http::Client client;
  http::Request r;
  r.url = base + "/_requests/" + token;
  // The peer speaks plain http, which the request has to permit explicitly.
  r.allow_http = true;
  auto got = client.send(r);
  if (!got || got->status != 200) throw std::runtime_error("can't read the peer's records");
  return Json::parse(got->body);
}

/// The API method names among `records`, and "upload" for uploads.
std::vector<std::string> calls(const Json& records) {
  std::vector<std::string> out;
  for (const auto& r : records) {
    const std::string path = r["path"];
    // "/api/" is five characters long, so "/api/conversations.open" becomes "conversations.open".
    // An upload URL lies outside that prefix and is reduced to one fixed word, which lets tests
    // compare whole call sequences.
    out.push_back(path.starts_with("/api/") ? path.substr(5) : "upload");
  }
  return out;
}

/// A started plugin that has answered `hello`; its input ends at the end.
class Plugin : public PluginSession {
 public:
  Plugin() : PluginSession(kProgram) {}
  // A test may already have called finish() to read stderr, in which case this is the second call
  // on the same session.
  ~Plugin() { finish(); }
};

// The two extra slashes make each delivery that uses this profile also exercise the trimming of
// `api_url`: a base ending in "/api//" must reach the peer as "/api".
Json profile(const std::string& token) { return {{"token", token}, {"api_url", api_url() + "//"}}; }

// Checks the reply type without stopping the test, so a failed delivery is printed in full and the
// caller then compares against an empty location.
std::string location_of(const Json& reply) {
  EXPECT_EQ(reply["type"], "delivered") << reply.dump();
  return reply.value("location", "");
}

// The counterpart of location_of for deliveries that must fail: an unexpected success is dumped,
// and the empty message then fails the caller's comparison too.
std::string error_of(const Json& reply) {
  EXPECT_EQ(reply["type"], "error") << reply.dump();
  return reply.value("message", "");
}

// Pins the texts and the order of both field lists, so rewording a description in slack.cc needs
// the same change here. meta() names only `multi_file`; `validate` joins the capabilities outside
// the plugin's own code.
TEST(SlackPlugin, DescribesItsFieldsAndOptions) {
  Plugin plugin;
  EXPECT_EQ(plugin.hello()["name"], "slack");
  EXPECT_EQ(plugin.hello()["capabilities"], Json::parse(R"(["multi_file","validate"])"));
  const auto described = plugin.request({{"type", "describe"}});
  EXPECT_EQ(described["connection_fields"], Json::parse(R"json([
    {"name":"token","description":"bot token (xoxb-...)","required":true,"secret":true},
    {"name":"channel","description":"default channel ID (C0123) or #name","required":false,"secret":false}
  ])json")) << described.dump();
  EXPECT_EQ(described["option_fields"], Json::parse(R"json([
    {"name":"channel","type":"string","description":"a channel ID (C0123) or #name","required":false},
    {"name":"user","type":"string","description":"a user ID (U0123), for a direct message","required":false},
    {"name":"message","type":"string","description":"the text posted with the files","required":false}
  ])json")) << described.dump();
}

TEST(SlackPlugin, UploadsEveryFileAndSharesThemIntoAChannelId) {
  TempDir folder;
  const std::string csv = "id,name\n1,a\n";
  std::string binary(70000, '\0');
  // 13 shares no factor with 256, so the pattern runs through all 256 byte values before it
  // repeats: 0, 13, 26 and so on, with index 20 giving 260, which wraps to 4. Zero bytes and
  // invalid UTF-8 are therefore part of the upload.
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 13);
  const auto first = folder.write("a.csv", csv);
  // Quotes, spaces and an ampersand in the name have to survive both the form encoding and the
  // JSON text inside the `files` field.
  const auto second = folder.write("Q1 \"draft\" & more.xlsx", binary);
  const auto t = token("ok");
  Plugin plugin;
  auto connection = profile(t);
  connection["channel"] = "C0PROFILE";  // the option wins
  // Also covers trimming, as the padded option must arrive as C0ID, and an empty message, which
  // counts as given.
  const auto location =
      location_of(plugin.deliver({first, second}, connection, {{"channel", "  C0ID \t"}, {"message", ""}}));
  const auto got = requests(t);
  // Each file is announced and uploaded before the next one starts, and one completion call shares
  // them together. No conversations call appears because a channel ID needs no lookup.
  ASSERT_EQ(calls(got), (std::vector<std::string>{"files.getUploadURLExternal", "upload", "files.getUploadURLExternal",
                                                   "upload", "files.completeUploadExternal"}))
      << got.dump();
  // The peer's file IDs follow the position of the URL request among those made with this token:
  // the first and third requests give F1 and F3.
  EXPECT_EQ(location, "slack C0ID: https://example.slack.com/files/U0BOT/F1/x, https://example.slack.com/files/U0BOT/F3/x");

  // Requests 0, 2 and 4 are the API calls; 1 and 3 are the uploads between them.
  for (int i : {0, 2, 4}) {
    EXPECT_EQ(got[i]["headers"]["authorization"], "Bearer " + t);
    EXPECT_EQ(got[i]["headers"]["content-type"], "application/x-www-form-urlencoded");
  }
  // The length counts bytes: "id,name" and its newline make 8, "1,a" and its newline make 4,
  // together 12.
  EXPECT_EQ(got[0]["form"], Json::parse(R"([["filename","a.csv"],["length","12"]])"));
  EXPECT_EQ(got[2]["form"], Json::parse(R"([["filename","Q1 \"draft\" & more.xlsx"],["length","70000"]])"));
  // The upload URL gets the bytes, never the token.
  for (int i : {1, 3}) {
    EXPECT_FALSE(got[i]["headers"].contains("authorization")) << got[i].dump();
    EXPECT_EQ(got[i]["headers"]["content-type"], "application/octet-stream");
  }
  // Comparing digests shows the bytes arrived unchanged without printing 70000 of them on a
  // failure.
  EXPECT_EQ(got[1]["sha256"], sha256_hex(csv));
  EXPECT_EQ(got[3]["sha256"], sha256_hex(binary));
  EXPECT_EQ(got[3]["length"], 70000);
  // The `files` value is JSON text held in a form field, hence the double escaping. The empty
  // `initial_comment` is present because the message was an empty string, not null.
  EXPECT_EQ(got[4]["form"], Json::parse(R"([["files","[{\"id\":\"F1\",\"title\":\"a.csv\"},{\"id\":\"F3\",\"title\":\"Q1 \\\"draft\\\" & more.xlsx\"}]"],
                                              ["channel_id","C0ID"],["initial_comment",""]])"));
}

TEST(SlackPlugin, FindsAChannelByNameThroughThePages) {
  TempDir folder;
  const auto file = folder.write("r.csv", "x\n");
  const auto t = token("ok");
  Plugin plugin;
  // The location shows the name as the user wrote it, with the ID it was resolved to in brackets.
  EXPECT_EQ(location_of(plugin.deliver({file}, profile(t), {{"channel", "#reports"}, {"message", "Weekly\nfigures"}})),
            "slack #reports (C0REPORTS): https://example.slack.com/files/U0BOT/F4/x");
  const auto got = requests(t);
  ASSERT_EQ(calls(got), (std::vector<std::string>{"conversations.list", "conversations.list", "conversations.list",
                                                   "files.getUploadURLExternal", "upload",
                                                   "files.completeUploadExternal"}));
  // The first page is asked for without a cursor; the later pages add it as the last field, which
  // is why the next checks look at back().
  EXPECT_EQ(got[0]["form"], Json::parse(R"([["types","public_channel,private_channel"],["exclude_archived","true"],["limit","1000"]])"));
  // The cursors hold "=", "+" and "/", characters that change meaning in a form body unless they
  // are percent-encoded.
  EXPECT_EQ(got[1]["form"].back(), Json::parse(R"(["cursor","dXNlcjpVMEc5V0ZYTlo="])"));
  EXPECT_EQ(got[2]["form"].back(), Json::parse(R"(["cursor","page+3/="])"));
  // Fields are checked by position, so this relies on send_all building the form as files,
  // channel_id, initial_comment.
  EXPECT_EQ(got[5]["form"][1], Json::parse(R"(["channel_id","C0REPORTS"])"));
  EXPECT_EQ(got[5]["form"][2], Json::parse(R"(["initial_comment","Weekly\nfigures"])"));
}

TEST(SlackPlugin, SendsADirectMessageToAUser) {
  TempDir folder;
  const auto file = folder.write("r.csv", "x\n");
  const auto t = token("no_permalinks");
  Plugin plugin;
  // A blank channel counts as not given, so it neither conflicts with the user nor wins over it.
  // With no permalinks in the completion reply, the location ends after the conversation, without
  // a colon.
  EXPECT_EQ(location_of(plugin.deliver({file}, profile(t), {{"channel", " "}, {"user", "U0BOB"}, {"message", nullptr}})),
            "slack DM with U0BOB");
  const auto got = requests(t);
  ASSERT_EQ(calls(got), (std::vector<std::string>{"conversations.open", "files.getUploadURLExternal", "upload",
                                                   "files.completeUploadExternal"}));
  // The user ID goes only into conversations.open; the files are then shared into the ID which
  // that call returned, here D0U0BOB.
  EXPECT_EQ(got[0]["form"], Json::parse(R"([["users","U0BOB"]])"));
  // No message: no initial_comment field at all.
  EXPECT_EQ(got[3]["form"], Json::parse(R"([["files","[{\"id\":\"F2\",\"title\":\"r.csv\"}]"],["channel_id","D0U0BOB"]])"));
}

TEST(SlackPlugin, BlankChannelOptionFallsBackToTheProfile) {
  TempDir folder;
  const auto file = folder.write("r.csv", "x\n");
  const auto t = token("ok");
  Plugin plugin;
  auto connection = profile(t);
  connection["channel"] = " C0PROFILE ";
  // The empty option must not hide the profile's channel, and the profile's value is trimmed just
  // like an option.
  EXPECT_THAT(location_of(plugin.deliver({file}, connection, {{"channel", ""}})), StartsWith("slack C0PROFILE: "));
}

TEST(SlackPlugin, RetriesOnceAfterARateLimit) {
  TempDir folder;
  const auto file = folder.write("r.csv", "x\n");
  struct Case {
    const char* scenario;
    std::string error;     // empty: delivered
    std::string waited;    // the stderr line, or empty
    std::size_t api_calls;  // how often files.getUploadURLExternal was asked
  };
  // The notice goes to stderr, apart from the protocol replies, and is expected once even when the
  // retry is refused as well.
  const std::string line = "Slack rate-limited files.getUploadURLExternal; retrying in 1s\n";
  for (const auto& c : {
           // The first three succeed on a second call after a wait of 1s. A wait of 61s is refused
           // at once, with no notice and a single call, while a second refusal after 1s ends the
           // delivery: there is one retry at most.
           Case{"ratelimit_once_1", "", line, 2},
           Case{"ratelimit_once_date", "", line, 2},
           Case{"ratelimit_once_none", "", line, 2},
           Case{"ratelimit_always_61", "Slack is rate-limiting files.getUploadURLExternal (retry after 61s); try again later", "", 1},
           Case{"ratelimit_always_1", "Slack is rate-limiting files.getUploadURLExternal (retry after 1s); try again later", line, 2},
       }) {
    SCOPED_TRACE(c.scenario);
    const auto t = token(c.scenario);
    // A new process for each case, so that the stderr text checked below belongs to this case
    // alone.
    Plugin plugin;
    const auto reply = plugin.deliver({file}, profile(t), {{"channel", "C1"}});
    if (c.error.empty()) {
      EXPECT_THAT(location_of(reply), StartsWith("slack C1: "));
    } else {
      EXPECT_EQ(error_of(reply), c.error);
    }
    // finish() returns what the program wrote to stderr. The comparison is exact, so any
    // additional output would fail the test.
    EXPECT_EQ(plugin.finish(), c.waited);
    const auto names = calls(requests(t));
    // std::count returns a signed number; the cast avoids comparing it with an unsigned one.
    EXPECT_EQ(std::count(names.begin(), names.end(), "files.getUploadURLExternal"), static_cast<long>(c.api_calls));
  }
}

TEST(SlackPlugin, SaysWhatWentWrong) {
  TempDir folder;
  const auto file = folder.write("a.csv", "x\n");
  // The suffix is added to the returned path, not to the file that was written, so the folder
  // exists but the file doesn't.
  const auto missing = folder.write("gone.csv", "") + ".missing";
  // `requests` pins how far a delivery got before it failed, and `files` is left empty by the
  // cases that send the ordinary file.
  struct Case {
    std::string scenario;
    Json options;
    std::string error;
    std::vector<std::string> requests;  // what the peer saw
    std::vector<std::string> files = {};
  };
  const std::vector<std::string> none;
  const std::vector<std::string> upload_url{"files.getUploadURLExternal"};
  // Cases with `none` must fail before any network traffic. That includes the missing file, since
  // upload() reads a file before asking for its URL. The non-string message is refused before
  // deliver_files, because send_all would simply skip it.
  const std::vector<Case> cases{
      {"ok", Json::object(), "the slack destination needs `channel:` (or `user:`), or a default `channel` in the profile", none},
      {"ok", {{"channel", "C1"}, {"user", "U1"}}, "give the slack destination either `channel` or `user`, not both", none},
      {"ok", {{"channel", "C1"}, {"message", 5}}, "`message` must be a string", none},
      {"ok", {{"channel", "C1"}}, "can't read " + missing + ": No such file or directory", none, {missing}},
      {"status_500", {{"channel", "#x"}}, "Slack conversations.list returned HTTP 500", {"conversations.list"}},
      {"ok_text_true", {{"channel", "C1"}}, "Slack files.getUploadURLExternal failed for channel C1: unknown_error", upload_url},
      {"refuse_no_code", {{"channel", "C1"}}, "Slack files.getUploadURLExternal failed for channel C1: unknown_error", upload_url},
      {"refuse_fatal_error", {{"user", "U1"}}, "Slack conversations.open failed for user U1: fatal_error", {"conversations.open"}},
      {"refuse_invalid_auth", {{"channel", "C1"}}, "Slack rejected the bot token (invalid_auth); check `token` in the profile", upload_url},
      {"refuse_token_revoked", {{"channel", "C1"}}, "Slack rejected the bot token (token_revoked); check `token` in the profile", upload_url},
      {"refuse_is_archived", {{"channel", "C1"}}, "channel C1 is archived", upload_url},
      {"refuse_channel_not_found", {{"channel", "#sales"}}, "Slack can't find channel #sales, or the bot can't see it", {"conversations.list"}},
      {"refuse_user_not_found", {{"user", "U1"}}, "Slack can't find user U1", {"conversations.open"}},
      {"refuse_users_not_found", {{"user", "U1"}}, "Slack can't find user U1", {"conversations.open"}},
      {"refuse_not_in_channel", {{"channel", "C1"}}, "the bot isn't a member of channel C1; invite it there (/invite @your-bot) first", upload_url},
      {"refuse_missing_scope", {{"channel", "C1"}}, "the bot token lacks the `files:write` scope that files.getUploadURLExternal needs; add it in the Slack app's OAuth settings and reinstall the app", upload_url},
      {"refuse_missing_scope_bare", {{"channel", "C1"}}, "the bot token lacks the `?` scope that files.getUploadURLExternal needs; add it in the Slack app's OAuth settings and reinstall the app", upload_url},
      {"ok", {{"channel", "#nowhere"}}, "no Slack channel named #nowhere is visible to the bot; check the name, invite the bot to a private channel, or use the channel ID",
       {"conversations.list", "conversations.list", "conversations.list"}},
      {"repeat_cursor", {{"channel", "#nowhere"}}, "Slack's conversations.list repeated a page cursor while looking for #nowhere; use the channel ID instead",
       {"conversations.list", "conversations.list"}},
      {"open_no_id", {{"user", "U1"}}, "Slack's conversations.open reply had no channel ID", {"conversations.open"}},
      {"upload_no_id", {{"channel", "C1"}}, "Slack's upload reply had no `upload_url`/`file_id`", upload_url},
      {"upload_413", {{"user", "U1"}}, "uploading a.csv to Slack failed: HTTP 413", {"conversations.open", "files.getUploadURLExternal", "upload"}},
      // The file's bytes go only where the token may go.
      {"remote_upload", {{"channel", "C1"}}, "uploading a.csv to Slack failed: the upload URL must be an https URL (plain http only to this machine), got http://files.slack.invalid", upload_url},
  };
  // One process serves all the cases, which also shows that a failed delivery leaves the plugin
  // able to answer the next request.
  Plugin plugin;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario + " " + c.options.dump());
    // A fresh token for each case keeps the recorded requests of earlier cases out of this one's
    // list.
    const auto t = token(c.scenario);
    EXPECT_EQ(error_of(plugin.deliver(c.files.empty() ? std::vector<std::string>{file} : c.files, profile(t), c.options)),
              c.error);
    EXPECT_EQ(calls(requests(t)), c.requests);
  }

  const auto t = token("not_json");
  EXPECT_EQ(error_of(plugin.deliver({file}, profile(t), {{"channel", "C1"}})),
            "Slack files.getUploadURLExternal returned something that isn't JSON");
  // JSON this library can't hold (a number out of range) is no crash either.
  EXPECT_EQ(error_of(plugin.deliver({file}, profile(token("number_overflow")), {{"channel", "C1"}})),
            "Slack files.getUploadURLExternal returned something that isn't JSON");
  // A valid channel is given because the target is worked out before the token; without it the
  // error would be about the channel.
  EXPECT_EQ(error_of(plugin.deliver({file}, {{"api_url", api_url()}}, {{"channel", "C1"}})),
            "the profile output needs a `token` field");
  // Plain http only to this machine: nothing is sent to another host.
  EXPECT_EQ(error_of(plugin.deliver({file}, {{"token", t}, {"api_url", "http://slack.invalid/api"}}, {{"channel", "C1"}})),
            "`api_url` must be an https URL (plain http only to this machine), got http://slack.invalid");
  // The loopback address passes the URL check, so the failure comes from the connection itself.
  // Only the start is compared, as the rest is the transport's own wording.
  EXPECT_THAT(error_of(plugin.deliver({file}, {{"token", t}, {"api_url", "http://127.0.0.1:1/api"}}, {{"channel", "C1"}})),
              StartsWith("can't reach Slack (files.getUploadURLExternal): "));
}

TEST(SlackPlugin, StopsPagingAfterAThousandPages) {
  TempDir folder;
  const auto t = token("endless");
  Plugin plugin;
  // The limit is channel::kMaxPages, and changing it means changing the 1000 in this text and in
  // the count below. The peer has to hand out a new cursor each time, or the repeated-cursor error
  // would end the search first.
  EXPECT_EQ(error_of(plugin.deliver({folder.write("a.csv", "x")}, profile(t), {{"channel", "#nowhere"}})),
            "no Slack channel named #nowhere in the first 1000 pages of conversations.list; use the channel ID");
  EXPECT_EQ(requests(t).size(), 1000u);
}

TEST(SlackPlugin, NeverShowsTheToken) {
  TempDir folder;
  const auto t = token("refuse_echo");
  Plugin plugin;
  const auto message = error_of(plugin.deliver({folder.write("a.csv", "x")}, profile(t), {{"channel", "C1"}}));
  // The refusal carries the token back as its error code, and the scrubbing in deliver_files turns
  // it into "***".
  EXPECT_EQ(message, "Slack files.getUploadURLExternal failed for channel C1: ***");
  // Stderr is a second way out for the token, so it is searched as well.
  EXPECT_EQ(plugin.finish().find(t), std::string::npos);
}

TEST(SlackPlugin, ValidatesTheTargetPair) {
  Plugin plugin;
  struct Case {
    Json options;
    Json errors;
  };
  // Only two non-blank strings conflict: spaces and null count as absent. A template is an
  // ordinary non-blank string here and passes, since no user stands beside it.
  for (const auto& c : {
           Case{{{"channel", "C1"}, {"user", "U1"}}, Json::array({"give the slack destination either `channel` or `user`, not both"})},
           Case{{{"channel", "  "}, {"user", "U1"}}, Json::array()},
           Case{{{"channel", "C1"}, {"user", nullptr}}, Json::array()},
           Case{{{"channel", "{{ var('c') }}"}}, Json::array()},
       }) {
    SCOPED_TRACE(c.options.dump());
    // Validation is asked for directly, with no profile and no delivery, so this test doesn't need
    // the peer.
    EXPECT_EQ(plugin.request({{"type", "validate"}, {"options", c.options}})["errors"], c.errors);
  }
}

}  // namespace
}  // namespace destination_slack
