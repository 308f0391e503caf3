/*
 * Drives `PluginProcess` against small fake executables and compares error texts, the requests the
 * child saw and elapsed times. A scripted fake takes its behaviour from a JSON array in
 * `FAKE_SCRIPT`, one step per request it receives, so a script that goes through `start` begins
 * with the answer to `hello`. `start` includes the handshake, while `spawn` leaves it to the test,
 * which can then choose its own versions or time limit or skip it. Error texts are compared whole,
 * so rewording a message means changing it here too. Lower time bounds prove that a grace period
 * was really given; upper bounds are loose, to allow for slow machines.
 */
#include "qel-protocol/host/process.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "qel-protocol/host/channel.h"
#include "qel-protocol/host/tests/fakes.h"

namespace qel_protocol::host {
namespace {

using namespace std::chrono_literals;
using testing::fake;
using testing::ScopedEnv;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Adds nothing to the fixture; the derived name gives these tests their own suite name.
class Process : public testing::FakePlugins {};

TEST(HostError, Texts) {
  struct Case {
    HostError error;
    std::string_view want;
  };
  // `incompatible` takes the host's range first and the plugin's second, though the text names the
  // plugin's first. The advice follows from which side is behind: a plugin at 1..=1 against a host
  // at 0..=0 means QEL must be updated, while 2..=3 against 5..=6 means the plugin must. A
  // `plugin` error is the plugin's own text with no prefix, and log lines are appended after a
  // semicolon only when there are some.
  const Case cases[] = {
      {HostError::spawn("qel-source-pg", "No such file or directory"),
       "can't start plugin `qel-source-pg`: No such file or directory"},
      {HostError::crashed("p", "exit status: 3", {}), "plugin `p` exited unexpectedly (exit status: 3)"},
      {HostError::crashed("p", "exit status: 3", {"a", "b"}),
       "plugin `p` exited unexpectedly (exit status: 3); its last log lines:\n  a\n  b"},
      {HostError::crashed("p", std::nullopt, {}), "plugin `p` closed its output unexpectedly"},
      {HostError::crashed("p", std::nullopt, {"x"}), "plugin `p` closed its output unexpectedly; its last log lines:\n  x"},
      {HostError::protocol("p", "nothing to deliver"), "plugin `p` broke the protocol: nothing to deliver"},
      {HostError::incompatible("p", 0, 0, 1, 1),
       "plugin `p` speaks protocol versions 1..=1, but this QEL core speaks 0..=0; update QEL"},
      {HostError::incompatible("p", 5, 6, 2, 3),
       "plugin `p` speaks protocol versions 2..=3, but this QEL core speaks 5..=6; update the plugin"},
      {HostError::timeout("p", "the hello reply"), "plugin `p` didn't answer in time (waiting for the hello reply)"},
      {HostError::unexpected("p", "`Written`", "a describe reply"),
       "plugin `p` sent `Written` where a describe reply was expected"},
      {HostError::plugin("p", "relation \"x\" does not exist"), "relation \"x\" does not exist"},
      {HostError::invalid_arrow("p", "truncated"), "plugin `p` sent invalid Arrow data: truncated"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.want);
}

TEST(HandshakeTimeLimit, ReadsMillisecondsOrFallsBackTo30Seconds) {
  struct Case {
    const char* value;
    std::chrono::milliseconds want;
  };
  // Null stands for an unset variable. 18446744073709551616 is 2^64, one more than an unsigned
  // 64-bit number can hold, so it falls back to 30 s like any other malformed text. "0" is a valid
  // limit of zero, not a request for the default.
  const Case cases[] = {
      {nullptr, 30s},         {"", 30s},   {"250", 250ms}, {"+250", 250ms}, {"+", 30s},
      {"-5", 30s},            {"5s", 30s}, {" 5", 30s},    {"0", 0ms},      {"18446744073709551616", 30s},
      {"++5", 30s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    EXPECT_EQ(handshake_time_limit(c.value), c.want);
  }
  // The largest value is accepted; waits that long are only ever cut short.
  EXPECT_GT(handshake_time_limit("18446744073709551615"), std::chrono::hours(24 * 365));
}

// Covers the two promises the reader thread depends on: a sender blocks once the capacity is used
// up, and closing ends both sending and receiving instead of leaving a thread waiting.
TEST(Channel, BoundsWhatWaitsAndWakesOnClose) {
  Channel<int> channel(2);
  ASSERT_TRUE(channel.send(1));
  ASSERT_TRUE(channel.send(2));
  std::atomic<bool> third_sent = false;
  std::thread producer([&] {
    channel.send(3);
    third_sent = true;
  });
  // Gives the producer time to reach its blocked `send`. If the thread starts late the check below
  // still passes, so a slow machine can't cause a false failure.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(third_sent) << "a full channel must hold its sender";
  // Taking 1 frees one of the two slots, which lets the blocked `send(3)` finish. Without this
  // receive the `join` below would wait forever.
  EXPECT_EQ(channel.receive(), 1);
  producer.join();
  EXPECT_TRUE(third_sent);

  // An empty result alone doesn't say why nothing came; `status` tells a time limit that ran out
  // from a closed channel.
  Channel<int>::Status status;
  // A limit of 0 ms still hands over items already waiting. After the join these are 2 and 3, in
  // the order sent.
  EXPECT_EQ(channel.receive_for(0ms, status), 2);
  EXPECT_EQ(channel.receive_for(0ms, status), 3);
  EXPECT_EQ(channel.receive_for(10ms, status), std::nullopt);
  EXPECT_EQ(status, Channel<int>::Status::Timeout);
  channel.close();
  EXPECT_FALSE(channel.send(4));
  // The status must be Closed although a full second was allowed: on a closed, empty channel the
  // receive reports the closing, not a timeout.
  EXPECT_EQ(channel.receive_for(1s, status), std::nullopt);
  EXPECT_EQ(status, Channel<int>::Status::Closed);
}

TEST_F(Process, HandshakeStoresWhatThePluginSaid) {
  auto plugin = start("qel-source-scripted", Json::array({hello({"load", "multi_file"})}));
  ASSERT_TRUE(plugin) << plugin.error().to_string();
  // The handle's name comes from the executable's file name, while `info().name` is what the
  // plugin called itself in its hello reply. Error texts use the former, so the two must not be
  // mixed up.
  EXPECT_EQ(plugin->name(), "qel-source-scripted");
  EXPECT_EQ(plugin->info().name, "fake");
  EXPECT_EQ(plugin->info().version, "0.1.0");
  EXPECT_EQ(plugin->info().kind, Kind::Source);
  EXPECT_TRUE(plugin->has("multi_file"));
  EXPECT_FALSE(plugin->has("MULTI_FILE"));
  plugin->close();
  // Read after `close`, so the list also shows that the `close` request reached the child. The
  // hello line pins the version range that `start` offers, 0 to 0.
  EXPECT_EQ(received(), (std::vector<std::string>{
                            R"({"type":"hello","min_version":0,"max_version":0,"core_version":"0.0.1-alpha-6"})",
                            R"({"type":"close"})"}));
}

TEST_F(Process, StartReportsAnExecutableThatCantRun) {
  auto missing = PluginProcess::start(dir_ / "qel-source-missing", nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "can't start plugin `qel-source-missing`: No such file or directory");

  // A stream creates the file without execute permission, so starting it fails even though it
  // exists. The temporary stream is closed at the end of this statement, before the start is
  // tried.
  std::ofstream(dir_ / "qel-source-plain") << "#!/bin/sh\n";
  auto plain = PluginProcess::start(dir_ / "qel-source-plain", nullptr);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().to_string(), "can't start plugin `qel-source-plain`: Permission denied");

  // A path without a file name leaves the name empty.
  auto directory = PluginProcess::start(dir_.string() + "/", nullptr);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().to_string(), "can't start plugin ``: Permission denied");
}

TEST_F(Process, HandshakeFailures) {
  // Wraps one message as a script of a single step: the plugin's answer to `hello`.
  const auto reply = [](Json message) { return Json::array({replies({std::move(message)})}); };
  struct Case {
    std::string_view name;
    Json script;
    std::string want;
  };
  // Raw frames are hex: four big-endian length bytes, then the type byte, which the length
  // includes. 00000002 41 ff is thus a complete Arrow frame with one payload byte, and 0000000a
  // followed by just two bytes is a 10-byte frame cut short by the exit. A hello reply with
  // protocol version 1 is reported as the range 1..=1, the same way as an explicit mismatch.
  const Case cases[] = {
      {"newer plugin",
       reply({{"type", "hello"}, {"protocol_version", 1}, {"kind", "source"}, {"name", "f"}, {"version", "1"}}),
       "plugin `qel-source-scripted` speaks protocol versions 1..=1, but this QEL core speaks 0..=0; update QEL"},
      {"version mismatch", reply({{"type", "version_mismatch"}, {"min_version", 2}, {"max_version", 3}}),
       "plugin `qel-source-scripted` speaks protocol versions 2..=3, but this QEL core speaks 0..=0; update QEL"},
      {"refusal", reply({{"type", "error"}, {"message", "licence expired"}}), "licence expired"},
      {"wrong reply", reply({{"type", "ok"}}),
       "plugin `qel-source-scripted` sent `Ok` where a hello reply was expected"},
      {"unknown message", reply({{"type", "bogus"}, {"x", 1}}),
       "plugin `qel-source-scripted` broke the protocol: unknown message {\"type\":\"bogus\",\"x\":1}: unknown variant "
       "`bogus`, expected one of `hello`, `version_mismatch`, `describe`, `validated`, `ok`, `result`, `result_end`, "
       "`no_result`, `written`, `delivered`, `loaded`, `error`"},
      {"missing field", reply({{"type", "version_mismatch"}, {"min_version", 2}}),
       "plugin `qel-source-scripted` broke the protocol: unknown message "
       "{\"type\":\"version_mismatch\",\"min_version\":2}: missing field `max_version`"},
      {"Arrow data", Json::array({Json{{"send", {"raw:0000000241ff"}}}}),
       "plugin `qel-source-scripted` sent Arrow data where a hello reply was expected"},
      {"unknown frame type", Json::array({Json{{"send", {"raw:000000025aff"}}}}),
       "plugin `qel-source-scripted` broke the protocol: unknown frame type byte 0x5a"},
      {"ended inside a frame", Json::array({Json{{"send", {"raw:0000000a4a7b"}}, {"exit", 0}}}),
       "plugin `qel-source-scripted` broke the protocol: stream ended inside a 10-byte frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plugin = start("qel-source-scripted", c.script);
    ASSERT_FALSE(plugin);
    EXPECT_EQ(plugin.error().to_string(), c.want);
  }
  // `start` offers 0..=0, and no plugin can be older than that. Spawning without the handshake
  // lets the test offer 5..=6 and reach the "update the plugin" text.
  auto older = spawn("qel-source-scripted", reply({{"type", "version_mismatch"}, {"min_version", 0}, {"max_version", 1}}));
  auto done = older->handshake(5, 6, 10s);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().to_string(),
            "plugin `qel-source-scripted` speaks protocol versions 0..=1, but this QEL core speaks 5..=6; update the plugin");
}

// The length must be refused from the first four bytes alone: 0x54726163 is 1416782179. Were it
// accepted, the host would wait for over a gigabyte that never comes.
TEST_F(Process, GarbageOnTheOutputIsAProtocolError) {
  auto plugin = PluginProcess::start(fake("qel-source-garbage"), nullptr);
  ASSERT_FALSE(plugin);
  // "Trac" read as a big-endian length.
  EXPECT_EQ(plugin.error().to_string(), "plugin `qel-source-garbage` broke the protocol: frame length 1416782179 is out of range");
}

TEST_F(Process, CrashBeforeHelloShowsTheStatusAndTheLast20Lines) {
  Json lines = Json::array();
  for (int i = 1; i <= 25; ++i) lines.push_back(fmt::format("line {}", i));
  auto plugin = start("qel-source-scripted", Json::array({{{"log", lines}, {"exit", 3}}}));
  ASSERT_FALSE(plugin);
  std::string want = "plugin `qel-source-scripted` exited unexpectedly (exit status: 3); its last log lines:";
  for (int i = 6; i <= 25; ++i) want += fmt::format("\n  line {}", i);
  EXPECT_EQ(plugin.error().to_string(), want);

  // With nothing logged, the text ends after the status and has no log heading.
  auto quiet = start("qel-source-scripted", Json::array({{{"exit", 3}}}));
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().to_string(), "plugin `qel-source-scripted` exited unexpectedly (exit status: 3)");
}

// The end of the output normally means the child has ended, but this one keeps running. No exit
// status can be had, so the text must say that the output was closed, not that the plugin exited.
TEST_F(Process, ClosedOutputWhileRunning) {
  const auto began = Clock::now();
  auto plugin = start("qel-source-scripted", Json::array({{{"close_output", true}, {"hang", true}}}));
  ASSERT_FALSE(plugin);
  EXPECT_EQ(plugin.error().to_string(), "plugin `qel-source-scripted` closed its output unexpectedly");
  EXPECT_GE(Clock::now() - began, 1s);  // it was given a second to exit
}

TEST_F(Process, CrashMidStream) {
  auto plugin = PluginProcess::start(fake("qel-source-crashing"), nullptr);
  ASSERT_TRUE(plugin) << plugin.error().to_string();
  // The callback accepts every batch, so the error can come only from the crash and not from the
  // caller's side.
  auto run = plugin->execute("select 1", std::nullopt, [](const auto&, auto) -> result::Result<void> { return {}; });
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().to_string(),
            "plugin `qel-source-crashing` exited unexpectedly (exit status: 3); its last log lines:\n"
            "  connection reset by peer\n  giving up");
}

TEST_F(Process, HandshakeTimeLimitFromTheEnvironment) {
  {
    // The plus sign also checks that the variable goes through the same parsing as
    // `handshake_time_limit`. The variable is set just for this block, so it can't affect the
    // handshake below.
    ScopedEnv limit("QEL_PLUGIN_HANDSHAKE_TIMEOUT_MS", "+200");
    const auto began = Clock::now();
    auto plugin = PluginProcess::start(fake("qel-source-silent"), nullptr);
    ASSERT_FALSE(plugin);
    EXPECT_EQ(plugin.error().to_string(), "plugin `qel-source-silent` didn't answer in time (waiting for the hello reply)");
    // 200 ms, then the drop's 250 ms and the kill; far below the 30 s the
    // limit would be without the variable, with room for a loaded machine.
    EXPECT_LT(Clock::now() - began, 10s);
  }
  // 0 accepts only a reply that is already waiting. A plugin that answers
  // at all could have answered by the time the host looks, so this one
  // never does.
  auto plugin = spawn("qel-source-silent", Json::array());
  auto done = plugin->handshake(0, 0, 0ms);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().to_string(), "plugin `qel-source-silent` didn't answer in time (waiting for the hello reply)");
}

TEST_F(Process, InteractiveFlagReachesTheChild) {
  // The script answers the `describe` request with an `error` reply whose text is the child's
  // value of the variable. The failed request is therefore the expected path, and the value is
  // read from its error.
  const auto echoed = [&](const char* value) {
    ScopedEnv interactive("QEL_INTERACTIVE", value);
    auto plugin = start("qel-source-scripted", Json::array({hello(), {{"echo_env", "QEL_INTERACTIVE"}}}));
    auto got = plugin->describe();
    plugin->close();
    return got.error().to_string();
  };
  EXPECT_EQ(echoed("yes please"), "yes please");
  // A variable set to nothing still counts as set and is passed on as it is; the host fills in its
  // own value only when the variable is absent.
  EXPECT_EQ(echoed(""), "");
  // The tests run with standard error on a pipe or file, not a terminal.
  if (!::isatty(STDERR_FILENO)) {
    EXPECT_EQ(echoed(nullptr), "0");
  }
}

TEST_F(Process, ChildRunsInTheGivenWorkingDirectory) {
  // `spawn_in` takes the working directory as an argument, and the script travels in the extra
  // environment.
  auto plugin = PluginProcess::spawn_in(fake("qel-source-scripted"), nullptr,
                                        {{"FAKE_SCRIPT", Json::array({hello(), {{"echo_cwd", true}}}).dump()}}, dir_);
  ASSERT_TRUE(plugin);
  ASSERT_TRUE(plugin->handshake(0, 0, 10s));
  // The child reports its directory with symbolic links resolved, so the expected path is made
  // canonical before comparing.
  EXPECT_EQ(plugin->describe().error().to_string(), fs::canonical(dir_).string());
  plugin->close();
}

TEST_F(Process, StandardErrorLinesReachTheSinkInOrder) {
  // Both are declared before the plugin and so destroyed after it: the sink holds references to
  // them and runs on the stderr thread until the handle has ended.
  std::mutex mutex;
  std::vector<std::string> lines;
  auto sink = [&](std::string_view plugin, std::string_view line) {
    std::lock_guard lock(mutex);
    EXPECT_EQ(plugin, "qel-source-scripted");
    lines.emplace_back(line);
  };
  // The raw text covers the line splitting: a carriage return before the line feed is dropped, an
  // empty line is kept, and text left without a line feed at the end still counts as a line.
  auto plugin = start("qel-source-scripted",
                      Json::array({hello(), {{"stderr_raw", "crlf\r\nplain\n\nlast without feed"}, {"exit", 0}}}), sink);
  ASSERT_TRUE(plugin);
  // Exit status 0 is still an unexpected exit when a reply was due. The error must carry the same
  // four lines as the sink received.
  auto run = plugin->check("select 1");
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().to_string(),
            "plugin `qel-source-scripted` exited unexpectedly (exit status: 0); its last log lines:\n"
            "  crlf\n  plain\n  \n  last without feed");
  std::lock_guard lock(mutex);
  EXPECT_EQ(lines, (std::vector<std::string>{"crlf", "plain", "", "last without feed"}));
}

// Were standard error left unread, its pipe would fill, the plugin would block while logging and
// never get to its replies.
TEST_F(Process, AFloodOfStandardErrorNeverStallsTheConversation) {
  std::atomic<int> count = 0;
  std::string last;
  auto plugin = PluginProcess::spawn_in(
      fake("qel-source-noisy"),
      [&](std::string_view, std::string_view line) {
        ++count;
        last = line;
      },
      {{"FAKE_SCRIPT", R"([{"send":[{"type":"ok"}]}])"}}, std::nullopt);
  ASSERT_TRUE(plugin);
  ASSERT_TRUE(plugin->handshake(0, 0, 20s));
  EXPECT_TRUE(plugin->open(Json::object(), true));
  plugin->close();
  // Checked after `close`, so it also requires that lines still on their way are passed on before
  // `close` returns, not dropped.
  EXPECT_EQ(count, 100000);
  EXPECT_EQ(last, "noise line 100000");
}

// The child is started in another directory. A relative path looked up after that change would no
// longer lead to the executable, so it must be resolved against the host's directory.
TEST_F(Process, ARelativePathIsFoundFromOurDirectoryNotTheChilds) {
  const auto relative = std::filesystem::relative(fake("qel-source-noisy"));
  ASSERT_TRUE(relative.is_relative());
  auto plugin = PluginProcess::spawn_in(relative, nullptr, {{"FAKE_SCRIPT", R"([{"send":[{"type":"ok"}]}])"}},
                                        std::filesystem::temp_directory_path());
  ASSERT_TRUE(plugin) << plugin.error().to_string();
  ASSERT_TRUE(plugin->handshake(0, 0, 20s));
  plugin->close();
}

TEST_F(Process, ASinkIsNeverCalledAfterItsHandleIsGone) {
  // Shared with the sink by value: the stderr thread may outlive the handle, and a reference to a
  // local counter could then dangle.
  auto lines = std::make_shared<std::atomic<int>>(0);
  {
    auto plugin = PluginProcess::start(fake("qel-source-forking"), [lines](std::string_view, std::string_view) { ++*lines; });
    ASSERT_TRUE(plugin) << plugin.error().to_string();
    // The drop waits 2 s for the stderr thread, which the left-behind
    // process keeps busy, and then leaves it running.
  }
  const int at_drop = *lines;
  // Proves that the sink was in use; without it the comparison below would also hold for a sink
  // that was never called.
  EXPECT_GT(at_drop, 0);
  // The left-behind process goes on writing during this wait, so an unchanged count shows that the
  // sink was cut off when the handle went.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(*lines, at_drop);
}

// The pipe reaches its end only when every process holding it lets go, so waiting for that would
// hide the plugin's exit. The host must also watch the child itself, as `receive_while_running`
// does.
TEST_F(Process, APluginThatExitsWhileItsChildHoldsItsOutputIsNoticed) {
  const auto release = dir_ / "release";
  ScopedEnv env("FAKE_RELEASE", release.c_str());
  auto plugin = PluginProcess::start(fake("qel-source-orphaning"), nullptr);
  ASSERT_TRUE(plugin) << plugin.error().to_string();
  const auto began = Clock::now();
  auto opened = plugin->open(Json::object(), true);
  // Answered while the left-behind process still holds the pipe (it would
  // for 30 s), not when it lets go.
  EXPECT_LT(Clock::now() - began, 20s);
  // Creating the file tells the left-behind process to let go. It comes before the assertion that
  // could leave the test early, so that process isn't kept waiting after a failure.
  std::ofstream(release).close();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().to_string(), "plugin `qel-source-orphaning` exited unexpectedly (exit status: 0)");
}

TEST_F(Process, CloseAnsweredPluginIsQuick) {
  auto plugin = start("qel-source-scripted", Json::array({hello(), replies({{{"type", "ok"}}})}));
  ASSERT_TRUE(plugin);
  const auto began = Clock::now();
  plugin->close();
  // Well below the 5 s allowed for the reply and the 5 s for the exit, so both waits must end as
  // soon as the plugin has answered and gone.
  EXPECT_LT(Clock::now() - began, 1s);
}

TEST_F(Process, CloseAndDropKillAPluginThatNeverAnswers) {
  {
    // Spawned without a handshake, which this plugin would never answer.
    auto plugin = spawn("qel-source-silent", Json::array());
    ASSERT_TRUE(plugin);
    const auto began = Clock::now();
    plugin->close();  // 5 s for the reply, 5 s for the exit, then the kill
    const auto took = Clock::now() - began;
    EXPECT_GE(took, 10s);
    EXPECT_LT(took, 12s);
  }
  auto plugin = spawn("qel-source-silent", Json::array());
  const auto began = Clock::now();
  // Assigning an error to the result destroys the handle it held, so the destructor runs here,
  // inside the measured time, and not at the end of the test.
  plugin = tl::unexpected(HostError{});  // drops the handle: 250 ms, then the kill
  const auto took = Clock::now() - began;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 1s);
}

TEST_F(Process, AFailedWriteLooksForTheRefusal) {
  // The plugin refuses, stops reading and exits; the next write finds the
  // pipe closed and reports the refusal instead of a broken pipe.
  auto plugin = start("qel-source-scripted",
                      Json::array({hello(), {{"send", {{{"type", "error"}, {"message", "read-only plugin"}}}}, {"exit", 1}}}));
  ASSERT_TRUE(plugin);
  // `send` doesn't read replies, so it succeeds and the refusal stays waiting for the next
  // operation to find.
  ASSERT_TRUE(plugin->send(msg::Request{msg::Request::Validate{}}));
  // The pipe holds the whole request while the plugin lives.
  ASSERT_TRUE(testing::eventually([] { return testing::children(true).empty(); }));
  // The error must be the plugin's own text without a prefix: a refusal explains more than the
  // failed write it caused.
  auto sent = plugin->send(msg::Request{msg::Request::Check{std::string(100000, 'x')}});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().to_string(), "read-only plugin");

  // Without a refusal the write failure is a crash.
  auto silent = start("qel-source-scripted", Json::array({hello(), {{"exit", 4}}}));
  // This request sets off the step that exits with 4. Its write succeeds, because the plugin is
  // still there to read it; the failure shows at the next one.
  ASSERT_TRUE(silent->send(msg::Request{msg::Request::Describe{}}));
  ASSERT_TRUE(testing::eventually([] { return testing::children(true).empty(); }));
  auto again = silent->send(msg::Request{msg::Request::Check{std::string(100000, 'x')}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "plugin `qel-source-scripted` exited unexpectedly (exit status: 4)");
}

}  // namespace
}  // namespace qel_protocol::host
