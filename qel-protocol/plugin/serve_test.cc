// The serve loop end to end: the test plugins run as child processes and
// are spoken to in frames over pipes.

#include "qel-protocol/plugin/serve.h"

#include <filesystem>
#include <fstream>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "qel-protocol/tests/plugin_child.h"
#include "qel-protocol/tests/sample_data.h"

namespace qel_protocol::plugin {
namespace {

using msg::Request;
using testing::PluginChild;
using testing::test_plugin;

Json parse(std::string_view text) { return Json::parse(text); }

/// The next frame as text: a reply's JSON, or "rows N" for an A frame.
std::string next(PluginChild& child) {
  // Failures come back as text too, so an unexpected one shows up in the comparison of the calling
  // test instead of ending it.
  auto frame = child.read();
  if (!frame) return "frame error: " + frame.error().to_string();
  if (auto* json = std::get_if<frame::Frame::Json>(&frame->value)) return compact(json->value);
  auto decoded = frame::decode_batches(std::get<frame::Frame::Arrow>(frame->value).payload);
  if (!decoded) return "bad arrow: " + decoded.error().message;
  std::int64_t rows = 0;
  for (const auto& b : decoded->batches) rows += b.num_rows();
  return fmt::format("rows {}", rows);
}

// Goes through the same `compact` as the replies, so quotes inside a message are escaped alike on
// both sides.
std::string error_reply(std::string_view message) {
  return compact(Json{{"type", "error"}, {"message", message}});
}

const std::string kOk = R"({"type":"ok"})";

// A child that has already been greeted, so tests can go straight to their requests. The `hello`
// reply is read here and kept; otherwise it would turn up as the answer to the first request.
struct Started {
  std::unique_ptr<PluginChild> child;
  explicit Started(const std::string& name) : child(std::make_unique<PluginChild>(test_plugin(name))) {
    child->send(Request{Request::Hello{0, 0, "test"}});
    reply = next(*child);
  }
  PluginChild& operator*() { return *child; }
  PluginChild* operator->() { return child.get(); }
  std::string reply;
};

// Without a limit the source's rows all come through; 0 is a limit of its own and lets none
// through.
Request execute(std::string sql, std::optional<std::uint64_t> limit = std::nullopt) {
  return Request{Request::Execute{std::move(sql), limit}};
}

// None of these frames ends the program: each gets exactly one error, and the `hello` after them
// is still accepted.
TEST(Serve, AnswersBadFirstFramesAndStillTakesHello) {
  PluginChild child(test_plugin("qel-source-testsource"));
  child.send_batch(testing::sample_batch(testing::sample_schema(2), 0, 1));
  EXPECT_EQ(next(child), error_reply("unexpected Arrow frame"));
  // The type is named when it is a text; a missing type, a number and a message that isn't an
  // object all give `?`. `execute` has a known type but lacks its statement. The last two read
  // well, the extra member being ignored, and fail at the gate, so this `close` doesn't end the
  // process.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"type":"bogus"})", "unsupported request `bogus`"},
      {R"({"x":1})", "unsupported request `?`"},
      {R"({"type":5})", "unsupported request `?`"},
      {R"([1])", "unsupported request `?`"},
      {R"({"type":"execute"})", "unsupported request `execute`"},
      {R"({"type":"close"})", "the first request must be `hello`"},
      {R"({"type":"describe","extra":true})", "the first request must be `hello`"},
  };
  for (const auto& [request, want] : cases) {
    SCOPED_TRACE(request);
    child.send(parse(request));
    EXPECT_EQ(next(child), error_reply(want));
  }
  // The host's range 0 to 7 contains version 0, and the order of the members doesn't matter.
  child.send(parse(R"({"max_version":7,"min_version":0,"type":"hello","core_version":"x"})"));
  EXPECT_EQ(next(child),
            R"({"type":"hello","protocol_version":0,"kind":"source","name":"testsource","version":"0.0.1-alpha-6","capabilities":["check","sessions","load","read_only","validate"]})");
  // A second `hello` is no error.
  child.send(Request{Request::Hello{0, 0, "again"}});
  EXPECT_TRUE(next(child).starts_with(R"({"type":"hello","p)"));
  child.send(Request{Request::Close{}});
  EXPECT_EQ(next(child), kOk);
  EXPECT_EQ(child.wait(), 0);
}

TEST(Serve, RefusesOtherProtocolVersions) {
  PluginChild child(test_plugin("qel-format-testformat"));
  // The lowest version the host accepts is 1 and the plugin speaks 0. The reply names the plugin's
  // own range before the process ends.
  child.send(Request{Request::Hello{1, 3, "future"}});
  EXPECT_EQ(next(child), R"({"type":"version_mismatch","min_version":0,"max_version":0})");
  EXPECT_EQ(child.wait(), 1);
}

// A describe reply carries the fields of the plugin's own kind. An empty `connection_fields` is
// sent as `[]`, as the format shows, while an empty `option_fields` is left out, as the source
// shows.
TEST(Serve, DescribesEachKind) {
  Started format("qel-format-testformat");
  EXPECT_EQ(format.reply,
            R"({"type":"hello","protocol_version":0,"kind":"format","name":"testformat","version":"0.0.1-alpha-6","capabilities":["validate"]})");
  format->send(Request{Request::Describe{}});
  const std::string described = next(*format);
  // Start and end are enough here: the options between them are left unchecked.
  EXPECT_TRUE(described.starts_with(
      R"({"type":"describe","connection_fields":[],"option_fields":[{"name":"read","type":"string","description":"how much of the result sets to read","required":false,"choices":["all","first","none"]},)"))
      << described;
  EXPECT_TRUE(described.ends_with(R"("min":1.0,"max":10.0}]})")) << described;

  // The destination's own capability comes first, and `validate` is added behind it by the loop.
  Started destination("qel-destination-testdest");
  EXPECT_EQ(destination.reply,
            R"({"type":"hello","protocol_version":0,"kind":"destination","name":"testdest","version":"0.0.1-alpha-6","capabilities":["multi_file","validate"]})");
  Started source("qel-source-testsource");
  source->send(Request{Request::Describe{}});
  EXPECT_EQ(next(*source),
            R"({"type":"describe","connection_fields":[{"name":"host","description":"the server to connect to","required":true,"secret":false},{"name":"port","description":"its port","required":false,"secret":false,"default":5432},{"name":"password","description":"the password","required":false,"secret":true}]})");
}

// The three format cases are options that pass, options the schema check rejects, and options that
// pass it but are rejected by the plugin's own `validate`. The second shows that the schema check
// collects its complaints: the misspelt key and the width of 0, below the minimum of 1, are
// reported together.
TEST(Serve, ValidatesOptionsWithoutErrorReplies) {
  Started format("qel-format-testformat");
  const std::pair<const char*, const char*> cases[] = {
      {R"({"read":"first","width":3})", R"({"type":"validated","errors":[]})"},
      {R"({"raed":"all","width":0})",
       R"({"type":"validated","errors":["unknown option `raed` for format `testformat`; expected one of read, cells, fail, warn, reject, report, delimiter, width","`width` must be a whole number from 1 to 10"]})"},
      {R"({"reject":"the plugin says no"})", R"({"type":"validated","errors":["the plugin says no"]})"},
  };
  for (const auto& [options, want] : cases) {
    SCOPED_TRACE(options);
    format->send(Request{Request::Validate{parse(options)}});
    EXPECT_EQ(next(*format), want);
  }
  Started source("qel-source-testsource");
  // A source has no option fields, so each key gets a complaint of its own.
  source->send(Request{Request::Validate{parse(R"({"a":1,"b":2})")}});
  EXPECT_EQ(next(*source),
            R"({"type":"validated","errors":["the `testsource` source takes no options, but got `a`; check the key's spelling","the `testsource` source takes no options, but got `b`; check the key's spelling"]})");
}

TEST(Serve, RefusesRequestsOfOtherKinds) {
  Started source("qel-source-testsource");
  // Refused for its kind, although the option `x` wouldn't pass the check either. The refusal
  // reads no further frames, so the `finish` that follows reaches the loop as a request and is
  // refused in turn.
  source->send(parse(R"({"type":"write","path":"p","format":"f","options":{"x":1},"result_sets":[]})"));
  EXPECT_EQ(next(*source), error_reply(R"(a source plugin doesn't handle "write" requests)"));
  source->send(Request{Request::Finish{}});
  EXPECT_EQ(next(*source), error_reply(R"(a source plugin doesn't handle "finish" requests)"));
  Started format("qel-format-testformat");
  // Set ends are refused here as well, since no write is under way that would read them.
  for (const auto& [request, tag] : {std::pair{execute("none"), "execute"},
                                     std::pair{Request{Request::Open{Json::object(), false}}, "open"},
                                     std::pair{Request{Request::Load{"x"}}, "load"},
                                     std::pair{Request{Request::ResultSetEnd{}}, "result_set_end"}}) {
    format->send(request);
    EXPECT_EQ(next(*format), error_reply(fmt::format(R"(a format plugin doesn't handle "{}" requests)", tag)));
  }
  Started destination("qel-destination-testdest");
  destination->send(Request{Request::Check{"select 1"}});
  EXPECT_EQ(next(*destination), error_reply(R"(a destination plugin doesn't handle "check" requests)"));
}

// The statements are commands to the test source that say which rows, errors or silence it
// produces. One child serves all cases, so a frame too many would show up as a mismatch in the
// next case, and errors are seen to leave the plugin serving.
TEST(Serve, ExecutesStatementsThroughTheSink) {
  Started source("qel-source-testsource");
  struct Case {
    Request request;
    std::vector<std::string> want;
  };
  // The header of statements that don't say `cols`, as well as of `cols 3`.
  const std::string result3 = R"({"type":"result","columns":["c0","c1","c2"]})";
  // Five rows in batches of 2 arrive as 2, 2 and 1. With a limit of 10 the batches 4, 4 and 4
  // arrive as 4, 4 and 2. Empty batches between others are dropped, but a result without rows
  // still sends one empty batch. An error after the header or after rows takes the place of
  // `result_end`.
  const Case cases[] = {
      {execute("rows 5 cols 3 batch 2"), {result3, "rows 2", "rows 2", "rows 1", R"({"type":"result_end","rows":5})"}},
      {execute("rows 100", 0), {result3, "rows 0", R"({"type":"result_end","rows":0})"}},
      {execute("batches 4 4 4", 10), {result3, "rows 4", "rows 4", "rows 2", R"({"type":"result_end","rows":10})"}},
      {execute("batches 4 0 0 4"), {result3, "rows 4", "rows 4", R"({"type":"result_end","rows":8})"}},
      {execute("rows 0 cols 1"), {R"({"type":"result","columns":["c0"]})", "rows 0", R"({"type":"result_end","rows":0})"}},
      {execute("none 7"), {R"({"type":"no_result","rows_affected":7})"}},
      {execute("none"), {R"({"type":"no_result"})"}},
      {execute("silent"), {error_reply("the source produced neither a result nor `no_result`")}},
      {execute("fail the table is gone"), {error_reply("the table is gone")}},
      {execute("fail-after 3 broke midway"), {result3, "rows 3", error_reply("broke midway")}},
      {execute("twice"), {R"({"type":"result","columns":["c0"]})", error_reply("a statement can only produce one result")}},
      {execute("rows x"), {error_reply("the test source doesn't understand `rows x`")}},
      {Request{Request::Check{"bad sql"}}, {error_reply("syntax error near `bad`")}},
      {Request{Request::Check{"select 1"}}, {kOk}},
      {Request{Request::Open{parse(R"({"host":"unreachable"})"), true}}, {error_reply("can't connect to `unreachable`")}},
      {Request{Request::Open{parse(R"({"host":"db","port":1})"), true}}, {kOk}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.to_json());
    source->send(c.request);
    // Replies are read one by one in the order they must arrive.
    for (const auto& want : c.want) EXPECT_EQ(next(*source), want);
  }
}

TEST(Serve, SendsTheSourcesRowsUnchanged) {
  Started source("qel-source-testsource");
  // The limit falls inside the second batch: 8192 rows arrive whole, then the 6808 that are left
  // of 15000. The third batch of the source is past the limit.
  source->send(execute("rows 20000 cols 10 batch 8192", 15000));
  EXPECT_EQ(next(*source).substr(0, 17), R"({"type":"result",)");
  const auto schema = testing::sample_schema(10);
  std::int64_t first = 0;
  for (const std::int64_t rows : {8192, 15000 - 8192}) {
    auto frame = source->read();
    ASSERT_TRUE(frame);
    auto decoded = frame::decode_batches(std::get<frame::Frame::Arrow>(frame->value).payload);
    ASSERT_TRUE(decoded) << decoded.error().message;
    ASSERT_EQ(decoded->batches.size(), 1u);
    // The sample rows are generated from their row number, so the second batch matches only if it
    // starts at row 8192; repeated or skipped rows would show.
    EXPECT_TRUE(decoded->batches[0].equals(testing::sample_batch(schema, first, rows)));
    first += rows;
  }
  // Counts the rows sent, not the 20000 that the statement asked for.
  EXPECT_EQ(next(*source), R"({"type":"result_end","rows":15000})");
}

TEST(Serve, EndsWith101AfterAFault) {
  Started source("qel-source-testsource");
  // This statement makes the source throw. The host gets the reason before the process ends, so
  // both the reply and the status are checked.
  source->send(execute("crash"));
  EXPECT_EQ(next(*source), error_reply("plugin panicked: crash requested"));
  EXPECT_EQ(source->wait(), 101);
}

TEST(Serve, EndsOnTheInputsEnd) {
  {
    Started source("qel-source-testsource");
    // The frame announces 16 bytes, but just two follow before the input closes. That is a broken
    // frame, reported to the host and on the error output, and not a regular end.
    source->send_raw(std::string("\0\0\0\x10J{", 6));
    source->close_input();
    EXPECT_EQ(next(*source), error_reply("malformed frame: stream ended inside a 16-byte frame"));
    EXPECT_EQ(source->wait(), 2);
    EXPECT_EQ(source->stderr_text(), "malformed frame: stream ended inside a 16-byte frame\n");
  }
  {
    Started source("qel-source-testsource");
    // Closed between frames: a regular end, with status 0 and nothing on the error output.
    source->close_input();
    EXPECT_EQ(source->wait(), 0);
    EXPECT_EQ(source->stderr_text(), "");
  }
}

TEST(Serve, EndsWith1WhenAReplyCantBeWritten) {
  PluginChild child(test_plugin("qel-destination-testdest"));
  // Closed before the `hello` is sent, so the plugin's first reply already meets a closed pipe.
  // With SIGPIPE left at its default, the child would be killed by the signal instead of ending
  // with status 1.
  child.close_output();
  child.send(Request{Request::Hello{0, 0, "test"}});
  EXPECT_EQ(child.wait(), 1);
  EXPECT_EQ(child.stderr_text(), "");
}

TEST(Serve, LoadsRowsAndDrainsWhatTheSourceLeaves) {
  Started source("qel-source-testsource");
  const auto schema = testing::sample_schema(2);
  // Sends a whole load and then reads a single reply. Since all loads share one child, rows or a
  // second reply left over from one would spoil the answer to the next.
  const auto load = [&](const std::string& name, std::vector<std::int64_t> sizes) {
    source->send(Request{Request::Load{name}});
    std::int64_t first = 0;
    for (auto n : sizes) {
      source->send_batch(testing::sample_batch(schema, first, n));
      // Rows are numbered on across the batches of a load.
      first += n;
    }
    source->send(Request{Request::ResultSetEnd{}});
    return next(*source);
  };
  EXPECT_EQ(load("regions", {2, 3}), R"({"type":"loaded","relation":"temp.regions","rows":5})");
  // The source reports the 2 rows it took out of 9. The good reply to the next load shows that the
  // other two batches didn't reach the loop.
  EXPECT_EQ(load("first_only", {2, 3, 4}), R"({"type":"loaded","relation":"temp.first_only","rows":2})");
  EXPECT_EQ(load("warn", {1}), R"({"type":"loaded","relation":"temp.warn","rows":1,"warning":"loaded with a warning"})");
  // The source's own failure gets one error, with the unread rows and the set's end used up.
  EXPECT_EQ(load("fail", {1, 1}), error_reply("load failed"));
  // Without batches the set's end is the first frame. It is used up by the error, so it isn't
  // refused once more as a request.
  EXPECT_EQ(load("none", {}), error_reply(R"(expected the rows to load, got {"type":"result_set_end"})"));

  // A payload that doesn't decode: the error, and the rest of the set is skipped.
  source->send(Request{Request::Load{"broken"}});
  // The length 4 covers the type byte `A` and three bytes that are no Arrow data. The literal is
  // split because `A` would otherwise be read as part of the hex escape, and the size 8 keeps the
  // zero bytes.
  source->send_raw(std::string("\0\0\0\x04" "Axyz", 8));
  source->send_batch(testing::sample_batch(schema, 0, 1));
  source->send(Request{Request::ResultSetEnd{}});
  // The decoder's text isn't pinned down, only that one error comes.
  EXPECT_TRUE(next(*source).starts_with(R"({"type":"error")"));

  source->send(execute("loaded"));
  EXPECT_EQ(next(*source), R"({"type":"result","columns":["name","rows"]})");
  // Three loads have succeeded so far: `regions`, `first_only` and `warn`. The failed, empty and
  // broken ones left nothing behind.
  EXPECT_EQ(next(*source), "rows 3");
  EXPECT_EQ(next(*source), R"({"type":"result_end","rows":3})");

  // A host that stops sending rows once it sees the error goes on with its
  // next request at once: that request is answered, not taken for the end
  // of the set.
  source->send(Request{Request::Load{"broken"}});
  source->send_raw(std::string("\0\0\0\x04" "Axyz", 8));
  source->send_batch(testing::sample_batch(schema, 0, 1));
  // Sent where the set's end would be. It has to be answered after the error of the load, in the
  // order the host expects.
  source->send(execute("loaded"));
  EXPECT_TRUE(next(*source).starts_with(R"({"type":"error")"));
  EXPECT_EQ(next(*source), R"({"type":"result","columns":["name","rows"]})");
  EXPECT_EQ(next(*source), "rows 3");
  EXPECT_EQ(next(*source), R"({"type":"result_end","rows":3})");

  source->send(Request{Request::Close{}});
  EXPECT_EQ(next(*source), kOk);
  EXPECT_EQ(source->wait(), 0);
}

// Creates a directory for one test and removes it with its contents at the end of the scope. The
// process id keeps parallel test programs apart, and the counter keeps apart the directories of
// one program.
class TempDir {
 public:
  TempDir() : path_(std::filesystem::temp_directory_path() / fmt::format("qel-protocol-{}-{}", ::getpid(), counter_++)) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  // Shared by all objects of the class, so each gets its own number.
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

std::string read_file(const std::string& path) {
  // A file that can't be opened reads as an empty text, which then fails the comparison.
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Announces the sets Sheet1, Sheet2 and so on with the queries q1, q2. It only builds the request:
// the frames of the sets are sent separately, and as many sets have to follow as were announced.
Request write_request(const std::string& path, const char* options, int sets) {
  Request::Write write{path, "test", parse(options), {}, std::nullopt};
  for (int i = 1; i <= sets; ++i)
    write.result_sets.push_back({fmt::format("Sheet{}", i), fmt::format("q{}", i), static_cast<std::uint64_t>(i), std::nullopt, std::nullopt});
  return Request{std::move(write)};
}

/// Sends the sets of a write: set i holds batches of the given sizes.
void send_sets(PluginChild& child, const std::vector<std::vector<std::int64_t>>& sets) {
  for (const auto& sizes : sets) {
    // Row numbers start again at 0 in each set.
    std::int64_t first = 0;
    for (auto n : sizes) {
      child.send_batch(testing::sample_batch(testing::sample_schema(3), first, n));
      first += n;
    }
    child.send(Request{Request::ResultSetEnd{}});
  }
  // Ends the conversation, and `written` is sent no sooner than this.
  child.send(Request{Request::Finish{}});
}

TEST(Serve, WritesResultSets) {
  TempDir dir;
  Started format("qel-format-testformat");
  const std::string out = dir / "out.txt";

  format->send(write_request(out, R"({"cells":true,"warn":"careful"})", 2));
  // The batches of 2 and 1 show up in the file as one set of 3 rows, numbered through.
  send_sets(*format, {{2, 1}, {1}});
  EXPECT_EQ(next(*format), compact(Json{{"type", "written"}, {"files", {out}}, {"warnings", {"careful"}}}));
  EXPECT_EQ(read_file(out),
            "format test\n"
            "set Sheet1 query q1 index 1 columns c0,c1,c2 rows 3\n0,?,row 0\n1,?,row 1\n2,?,row 2\n"
            "set Sheet2 query q2 index 2 columns c0,c1,c2 rows 1\n0,?,row 0\n");

  // The format stops after the first batch: the rest is skipped up to `finish`.
  format->send(write_request(out, R"({"read":"first"})", 2));
  // The format takes 2 rows of Sheet1. Its second batch and all of Sheet2 are skipped, and neither
  // appears in the file.
  send_sets(*format, {{2, 2}, {1}});
  // Without warnings the reply has no `warnings` member.
  EXPECT_EQ(next(*format), compact(Json{{"type", "written"}, {"files", {out}}}));
  EXPECT_EQ(read_file(out), "format test\nset Sheet1 query q1 index 1 columns c0,c1,c2 rows 2\n");

  // Bad options: one error before any frame is read, then silence up to `finish`.
  format->send(write_request(out, R"({"read":"most","colour":1})", 1));
  send_sets(*format, {{1}});
  format->send(write_request(out, R"({"fail":"disk full"})", 1));
  send_sets(*format, {{1}});
  format->send(Request{Request::Close{}});
  // Both complaints arrive in one error, joined with a semicolon, the unknown option first.
  EXPECT_EQ(next(*format),
            error_reply("unknown option `colour` for format `testformat`; expected one of read, cells, fail, warn, "
                        "reject, report, delimiter, width; `read` must be one of `all`, `first`, `none`"));
  EXPECT_EQ(next(*format), error_reply("disk full"));
  EXPECT_EQ(next(*format), kOk);
  EXPECT_EQ(format->wait(), 0);
}

// Each of the conversations with `format` breaks at another point and ends in one error. The next
// write on the same child works only if the broken one left no frames behind.
TEST(Serve, WriteConversationErrors) {
  TempDir dir;
  Started format("qel-format-testformat");
  // A set that starts with its end.
  format->send(write_request(dir / "a", "{}", 1));
  // The reader of the set uses up this message, and the `finish` after it is taken without a
  // reply.
  format->send(Request{Request::ResultSetEnd{}});
  format->send(Request{Request::Finish{}});
  EXPECT_EQ(next(*format), error_reply(R"(expected an Arrow frame starting result set `Sheet1`, got {"type":"result_set_end"})"));
  // `finish` inside a set.
  format->send(write_request(dir / "b", "{}", 1));
  format->send_batch(testing::sample_batch(testing::sample_schema(3), 0, 1));
  // The set's reader takes this `finish` and refuses it. The write must end there instead of
  // waiting for another one, or it would swallow the next request.
  format->send(Request{Request::Finish{}});
  EXPECT_EQ(next(*format), error_reply("expected result data, got Finish"));
  // Another message where `finish` belongs.
  format->send(write_request(dir / "c", "{}", 0));
  // With no sets announced, `finish` is due at once. The `describe` is used up by the error and
  // not answered.
  format->send(Request{Request::Describe{}});
  EXPECT_EQ(next(*format), error_reply(R"(expected `finish`, got Json({"type":"describe"}))"));
  // A frame that can't be read inside the conversation: its error, then the
  // end with status 2, as outside one; the bytes after it are never taken
  // for requests.
  {
    // A child of its own, since this case ends the process while `format` is still needed below.
    Started other("qel-format-testformat");
    other->send(write_request(dir / "e", "{}", 1));
    other->send_batch(testing::sample_batch(testing::sample_schema(3), 0, 1));
    // The plugin ends once it has read the bad frame, so what follows goes
    // in the same write: sent after it, it could meet a closed pipe.
    io::MemorySink rest;
    {
      io::BufferedWriter out(rest);
      // A frame of length 2 whose type byte is `Z`, 0x5a, neither of the known `A` and `J`.
      ASSERT_TRUE(out.write(std::string_view("\0\0\0\x02Zx", 6)));
      // Well-formed messages behind the bad frame: none of them may be carried out or answered.
      for (const auto& request : {Request{Request::ResultSetEnd{}}, Request{Request::Finish{}}, Request{Request::Describe{}}})
        ASSERT_TRUE(frame::write_json(out, request));
    }
    other->send_raw(rest.bytes());
    EXPECT_EQ(next(*other), error_reply("malformed frame: unknown frame type byte 0x5a"));
    // The next read meets the same failure again instead of going on with the bytes behind it.
    EXPECT_EQ(next(*other), error_reply("malformed frame: unknown frame type byte 0x5a"));
    EXPECT_EQ(other->wait(), 2);
    EXPECT_EQ(other->stderr_text(), "malformed frame: unknown frame type byte 0x5a\n");
  }
  // The input ends inside the conversation.
  format->send(write_request(dir / "d", "{}", 1));
  // The input ends between frames, but inside the write. The write reports it as an error, and the
  // loop then sees a regular end and leaves with 0.
  format->close_input();
  EXPECT_EQ(next(*format), error_reply("core closed the connection"));
  EXPECT_EQ(format->wait(), 0);
}

TEST(Serve, Delivers) {
  TempDir dir;
  const std::string file = dir / "report.csv";
  // The temporary stream is destroyed at the end of the statement, so the file is written and
  // closed before the plugin opens it.
  std::ofstream(file) << "a,b\n";
  std::filesystem::create_directories(dir / "root");
  const Json connection{{"root", dir / "root"}};
  Started destination("qel-destination-testdest");
  struct Case {
    Request::Deliver request;
    std::string want;
  };
  // One local file under two remote names, the first of them in a subdirectory.
  const std::vector<msg::DeliveryFile> two{{file, "x/one.csv"}, {file, "two.csv"}};
  // The first two cases succeed and leave the files checked at the end. Giving both a path and
  // files is refused, and so is giving neither: a remote path alone names nothing to send. Other
  // errors come from the destination itself, as for a name that leaves the root or a second file
  // where one is allowed.
  const Case cases[] = {
      {{file, std::nullopt, {}, connection, parse(R"({"single":true})")}, compact(Json{{"type", "delivered"}, {"location", "testdest:" + (dir / "root")}})},
      {{std::nullopt, std::nullopt, two, connection, parse(R"({"prefix":"p-"})")},
       compact(Json{{"type", "delivered"}, {"location", "testdest:" + (dir / "root") + " (2 files)"}})},
      {{file, std::nullopt, two, connection, Json::object()}, error_reply("`deliver` needs exactly one of `local_path` or `files`")},
      {{std::nullopt, "r", {}, connection, Json::object()}, error_reply("`deliver` needs exactly one of `local_path` or `files`")},
      {{std::nullopt, std::nullopt, two, connection, parse(R"({"single":true})")}, error_reply("this destination takes one file per delivery")},
      {{std::nullopt, std::nullopt, {{file, "../escape.csv"}}, connection, Json::object()},
       error_reply("remote path `../escape.csv` must stay inside the root")},
      {{file, std::nullopt, {}, Json::object(), parse(R"({"single":true})")}, error_reply("the profile output needs a `root` field")},
      // Refused by the serve loop before the destination runs, whatever it is.
      {{std::nullopt, std::nullopt, {{file, std::string("nul\0x.csv", 9)}}, connection, Json::object()},
       error_reply("the remote path `nul\\x00x.csv` holds a control character (\\x00)")},
      {{dir / "bell\a.csv", "r.csv", {}, connection, parse(R"({"single":true})")},
       error_reply("the file name `bell\\x07.csv` holds a control character (\\x07)")},
      {{file, std::nullopt, {}, connection, parse(R"({"fail":1,"x":2})")},
       error_reply("unknown option `x` for destination `testdest`; expected one of prefix, fail, single; `fail` must be a string")},
  };
  // One child takes all deliveries, so the refused ones are seen to leave it serving.
  for (const auto& c : cases) {
    SCOPED_TRACE(Request{c.request}.to_json());
    destination->send(Request{c.request});
    EXPECT_EQ(next(*destination), c.want);
  }
  // The first delivery gave no remote path, and the file arrived under its own name.
  EXPECT_EQ(read_file(dir / "root/report.csv"), "a,b\n");
  // The prefix goes in front of the whole remote path: `p-` and `x/one.csv` make a file in the
  // directory `p-x`.
  EXPECT_EQ(read_file(dir / "root/p-x/one.csv"), "a,b\n");
  EXPECT_EQ(read_file(dir / "root/p-two.csv"), "a,b\n");
}

}  // namespace
}  // namespace qel_protocol::plugin
