// The host against the real test plugins on the serve loop.

#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "qel-protocol/host/process.h"
#include "qel-protocol/host/tests/fakes.h"

namespace qel_protocol::host {
namespace {

namespace fs = std::filesystem;

fs::path test_plugin(const std::string& name) { return fs::path(QEL_BINARY_DIR) / "test-plugins" / name; }

class TestPlugins : public testing::FakePlugins {
 protected:
  // Hides the scripted `start` of FakePlugins, so the tests here run the real plugins from the
  // build tree. `dir_` is the per-test temporary directory that TearDown removes.
  PluginProcess start(const std::string& name, LogSink log = nullptr) {
    auto plugin = PluginProcess::start_in(test_plugin(name), std::move(log), dir_);
    EXPECT_TRUE(plugin) << plugin.error().to_string();
    return std::move(*plugin);
  }
  // Returns a plugin that is already open, so that a test can go straight to execute, check or
  // load. Tests that look at `open` itself use `start`.
  PluginProcess source() {
    auto p = start("qel-source-testsource");
    EXPECT_TRUE(p.open({{"host", "h"}}, true));
    return p;
  }
  // A batch handler that drops what it gets and reports success, so an error from `execute` can't
  // have come from the handler.
  static result::Result<void> ignore(const columnar::SchemaPtr&, columnar::RecordBatch) { return {}; }
};

TEST_F(TestPlugins, HandshakeAndDescribe) {
  auto p = start("qel-source-testsource");
  EXPECT_EQ(p.info().kind, Kind::Source);
  EXPECT_TRUE(p.has("load"));
  auto fields = p.describe();
  ASSERT_TRUE(fields);
  ASSERT_EQ(fields->size(), 3u);
  EXPECT_TRUE((*fields)[0].required);
  EXPECT_EQ((*fields)[1].default_value, Json(5432));
  EXPECT_TRUE((*fields)[2].secret);
  // A refused open comes back as an error value and leaves the handle usable: `close` is still
  // called on it below.
  auto refused = p.open({{"host", "unreachable"}}, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "can't connect to `unreachable`");
  p.close();
}

TEST_F(TestPlugins, ExecuteOutcomes) {
  auto p = source();
  std::vector<std::int64_t> sizes;
  // Three batches are asked for, but the handler runs only for those of 3 and 5 rows. The row
  // total is 3 + 0 + 5 = 8 either way, so `sizes` is what shows that the empty one was not
  // delivered.
  auto rows = p.execute("batches 3 0 5", std::nullopt, [&](const auto&, columnar::RecordBatch b) -> result::Result<void> {
    sizes.push_back(b.num_rows());
    return {};
  });
  ASSERT_TRUE(rows) << rows.error().to_string();
  EXPECT_EQ(std::get<Execution::Rows>(rows->value).rows, 8u);
  EXPECT_EQ(sizes, (std::vector<std::int64_t>{3, 5}));  // the serve loop sends no empty batch

  auto none = p.execute("none 3", std::nullopt, ignore);
  ASSERT_TRUE(none);
  EXPECT_EQ(std::get<Execution::NoResult>(none->value).rows_affected, 3u);

  // These failures run one after another on the same process. The successful check after them
  // shows that a failed statement doesn't end the session.
  EXPECT_EQ(p.execute("fail boom", std::nullopt, ignore).error().to_string(), "boom");
  EXPECT_EQ(p.execute("fail-after 4 late", std::nullopt, ignore).error().to_string(), "late");
  EXPECT_EQ(p.check("bad sql").error().to_string(), "syntax error near `bad`");
  EXPECT_TRUE(p.check("select 1"));
  p.close();
}

TEST_F(TestPlugins, CrashAndExitAreReportedWithTheirLogLines) {
  auto p = source();
  // The serve loop reports a panic as an error reply before it exits.
  auto crash = p.execute("crash", std::nullopt, ignore);
  ASSERT_FALSE(crash);
  EXPECT_EQ(crash.error().to_string(), "plugin panicked: crash requested");
  // The crash shows in two steps: `execute` gets the error reply, and only the next call finds the
  // process gone. The text after the exit status is left open, hence `starts_with`.
  auto after = p.check("select 1");
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().to_string().starts_with("plugin `qel-source-testsource` exited unexpectedly (exit status: 101)"))
      << after.error().to_string();

  // A second process is needed because the first has exited. Here no error reply comes first, so
  // `execute` itself reports the exit, and the full comparison also requires that nothing follows
  // the status.
  auto q = source();
  EXPECT_EQ(q.execute("exit 7", std::nullopt, ignore).error().to_string(),
            "plugin `qel-source-testsource` exited unexpectedly (exit status: 7)");
}

TEST_F(TestPlugins, LogLinesReachTheSink) {
  // The sink captures `mutex` and `lines` by reference, so both are declared before `p` and are
  // destroyed after it.
  std::mutex mutex;
  std::vector<std::string> lines;
  auto p = start("qel-source-testsource", [&](std::string_view, std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  });
  ASSERT_TRUE(p.open({{"host", "h"}}, true));
  ASSERT_TRUE(p.execute("log hello there", std::nullopt, ignore));
  // Close before taking the lock: a sink call made during the close needs the same mutex and would
  // be held up by the test.
  p.close();
  std::lock_guard lock(mutex);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "hello there"), lines.end());
}

TEST_F(TestPlugins, LoadThenReadBack) {
  auto p = source();
  const auto batch = testing::numbers(6);
  auto loaded = p.load("rates", batch.schema(), {batch, batch});
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(loaded->relation, "temp.rates");
  // An empty batch list is a valid load, and a warning arrives in a successful result, not as an
  // error.
  auto warned = p.load("warn", batch.schema(), {});
  ASSERT_TRUE(warned) << warned.error().to_string();
  EXPECT_EQ(warned->warning, "loaded with a warning");
  EXPECT_EQ(p.load("fail", batch.schema(), {batch}).error().to_string(), "load failed");
  // The read-back gives one row per successful load, not the rows loaded: `rates` took 2 × 6 = 12
  // rows yet counts once, and the failed load adds nothing.
  std::uint64_t rows = 0;
  ASSERT_TRUE(p.execute("loaded", std::nullopt, [&](const auto&, columnar::RecordBatch b) -> result::Result<void> {
    rows += b.num_rows();
    return {};
  }));
  EXPECT_EQ(rows, 2u);  // rates and warn
  p.close();
}

TEST_F(TestPlugins, WriteThroughTheFormat) {
  auto p = start("qel-format-testformat");
  const auto out = (dir_ / "out.txt").string();
  // A write goes in a fixed order: begin with the metadata of the result sets, then the batches
  // and a ResultSetEnd for the set, then finish. One ResultSetMeta is announced here, so one end
  // is sent.
  ASSERT_TRUE(p.write_begin(out, "txt", {{"cells", true}}, {msg::ResultSetMeta{"Sales", "sales", 1, {}, {}}}, std::nullopt));
  ASSERT_TRUE(p.send_batch(testing::numbers(2)));
  ASSERT_TRUE(p.send(msg::Request{msg::Request::ResultSetEnd{}}));
  auto written = p.write_finish_with_warnings();
  ASSERT_TRUE(written) << written.error().to_string();
  EXPECT_EQ(written->files, std::vector<std::string>{out});
  std::ifstream in(out);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  // The line joins both sources: name, query and index come from the metadata, while column `n`
  // and the 2 rows come from the batch.
  EXPECT_NE(text.find("set Sales query sales index 1 columns n rows 2"), std::string::npos) << text;

  // The failure is requested in the options, yet begin and both sends succeed. The error surfaces
  // at finish, so a caller must check that result even when all the sends went well.
  auto failing = p.write_begin(out, "txt", {{"fail", "no space left"}}, {msg::ResultSetMeta{"S", "s", 1, {}, {}}}, std::nullopt);
  ASSERT_TRUE(failing);
  ASSERT_TRUE(p.send_batch(testing::numbers(2)));
  ASSERT_TRUE(p.send(msg::Request{msg::Request::ResultSetEnd{}}));
  EXPECT_EQ(p.write_finish_with_warnings().error().to_string(), "no space left");
  // Rejected options are a list inside a successful result. The call also shows that the plugin
  // still answers after a failed write.
  EXPECT_EQ(*p.validate({{"reject", "bad options"}}), std::vector<std::string>{"bad options"});
  p.close();
}

TEST_F(TestPlugins, DeliverOneAndSeveralFiles) {
  auto p = start("qel-destination-testdest");
  const auto root = dir_ / "root";
  fs::create_directories(root);
  // Each temporary stream closes at the end of its statement, so the content is on disk before the
  // plugin reads the file.
  std::ofstream(dir_ / "a.csv") << "a";
  std::ofstream(dir_ / "b.csv") << "b";
  const Json connection = {{"root", root.string()}};
  // Only `root` exists at this point, so the delivery has to create the directory `x` of the
  // remote path as well.
  auto one = p.deliver_files({{(dir_ / "a.csv").string(), "x/a.csv"}}, connection, Json::object());
  ASSERT_TRUE(one) << one.error().to_string();
  EXPECT_TRUE(one->starts_with("testdest:" + root.string())) << *one;
  EXPECT_TRUE(fs::exists(root / "x/a.csv"));
  // Without a remote path a file lands in the root under its own name, as the check for `b.csv`
  // shows.
  auto two = p.deliver_files({{(dir_ / "a.csv").string(), std::nullopt}, {(dir_ / "b.csv").string(), std::nullopt}},
                             connection, Json::object());
  ASSERT_TRUE(two) << two.error().to_string();
  EXPECT_EQ(*two, "testdest:" + root.string() + " (2 files)");
  EXPECT_TRUE(fs::exists(root / "b.csv"));
  p.close();
}

TEST_F(TestPlugins, ALargeResultStreamsThroughBothPaths) {
  auto p = source();
  std::uint64_t rows = 0;
  auto decoded = p.execute("rows 300000 cols 3 batch 8192", std::nullopt,
                           [&](const auto&, columnar::RecordBatch b) -> result::Result<void> {
                             rows += b.num_rows();
                             return {};
                           });
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(rows, 300000u);
  // The same query again, now handing over undecoded payloads. The handler counts frames, and
  // decodes each one only to prove that it is readable; the row total comes from the execution
  // result.
  std::size_t frames = 0;
  auto raw = p.execute_frames("rows 300000 cols 3 batch 8192", std::nullopt,
                              [&](const auto&, const columnar::Buffer& payload) -> result::Result<void> {
                                ++frames;
                                return frame::decode_batches(payload).has_value() ? result::Result<void>{}
                                                                                   : result::fail("bad payload");
                              });
  ASSERT_TRUE(raw) << raw.error().to_string();
  EXPECT_EQ(std::get<Execution::Rows>(raw->value).rows, 300000u);
  // 36 full batches hold 294912 rows, and the 37th carries the remaining 5088.
  EXPECT_EQ(frames, 37u);  // 300000 / 8192, rounded up
  p.close();
}

}  // namespace
}  // namespace qel_protocol::host
