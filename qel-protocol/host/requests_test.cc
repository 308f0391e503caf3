/*
 * Runs the host's request operations against a scripted fake plugin and checks both sides: what
 * the caller gets back and which messages the plugin recorded. A test lists the fake's steps, one
 * for each JSON request it will get; Arrow frames use up no step. Tests that inspect the record
 * close the plugin first and then call received(), where entry 0 belongs to start-up and the first
 * request is entry 1. A test that starts a second plugin and reads its record removes the old file
 * in between.
 */
#include <thread>

#include <gtest/gtest.h>

#include "qel-protocol/host/process.h"
#include "qel-protocol/host/tests/fakes.h"

namespace qel_protocol::host {
namespace {

using namespace std::chrono_literals;

class Requests : public testing::FakePlugins {
 protected:
  // Starts the scripted fake with a hello step, then `steps`.
  PluginProcess plugin(std::vector<Json> steps, std::vector<std::string> capabilities = {}) {
    // The hello step comes first because start-up uses it; its capabilities are what the host
    // later consults, as deliver_files does for `multi_file`.
    Json script = Json::array({hello(std::move(capabilities))});
    for (auto& step : steps) script.push_back(std::move(step));
    auto started = start("qel-source-scripted", script);
    EXPECT_TRUE(started) << started.error().to_string();
    return std::move(*started);
  }
  // The column `n` matches the one testing::numbers uses unless told otherwise.
  static Json result() { return {{"type", "result"}, {"columns", {"n"}}}; }
  // The count is whatever the test passes, so it can disagree with the batches and show which of
  // the two the host reports.
  static Json result_end(int rows) { return {{"type", "result_end"}, {"rows", rows}}; }
};

// A callback that accepts every batch. Its schema check also shows that the schema is already set
// when the first batch is handed over.
struct Collected {
  std::vector<std::int64_t> sizes;
  result::Result<void> operator()(const columnar::SchemaPtr& schema, columnar::RecordBatch batch) {
    EXPECT_EQ(schema->field(0)->name(), "n");
    sizes.push_back(batch.num_rows());
    return {};
  }
};

TEST_F(Requests, ExecuteStreamsEveryBatchAndCountsRows) {
  // The batches hold 4 + 5 = 9 rows while result_end claims 10, so the count checked below can
  // only come from the batches.
  auto p = plugin({replies({result(), arrow(testing::numbers(4)), arrow(testing::numbers(5, 4)), result_end(10)})});
  std::vector<columnar::RecordBatch> seen;
  auto run = p.execute("select n", 100, [&](const columnar::SchemaPtr&, columnar::RecordBatch batch) -> result::Result<void> {
    seen.push_back(std::move(batch));
    return {};
  });
  ASSERT_TRUE(run) << run.error().to_string();
  const auto& rows = std::get<Execution::Rows>(run->value);
  EXPECT_EQ(rows.rows, 9u);  // counted, not taken from result_end
  EXPECT_EQ(rows.schema->field(0)->name(), "n");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].equals(testing::numbers(4)));
  EXPECT_TRUE(seen[1].equals(testing::numbers(5, 4)));
  // Closing comes before received(), so the record is read after the conversation is over.
  p.close();
  EXPECT_EQ(received()[1], R"({"type":"execute","sql":"select n","row_limit":100})");
}

TEST_F(Requests, ExecuteOutcomes) {
  struct Case {
    std::string_view name;
    std::vector<Json> replies;
    std::string want;  // the error text, or "rows N" / "affected N" / "affected none"
  };
  // A frame with a schema and zero rows: enough to make the result valid, so its case ends in
  // "rows 0" instead of the missing-schema error.
  auto schema_only = arrow(testing::numbers(0));
  auto four = arrow(testing::numbers(4));
  auto other_schema = arrow(testing::numbers(2, 0, "m"));
  // Same type of data under the column name `m`, which is enough for the schemas to differ. In its
  // case a matching frame follows, and the error is still the one reported at result_end.
  const Case cases[] = {
      {"no result with a count", {{{"type", "no_result"}, {"rows_affected", 3}}}, "affected 3"},
      {"no result without a count", {{{"type", "no_result"}}}, "affected none"},
      {"no result with a null count", {{{"type", "no_result"}, {"rows_affected", nullptr}}}, "affected none"},
      {"schema and no batch", {result(), schema_only, result_end(0)}, "rows 0"},
      {"no Arrow frame", {result(), result_end(0)},
       "plugin `qel-source-scripted` broke the protocol: a result ended without any Arrow frame carrying its schema"},
      {"refused", {{{"type", "error"}, {"message", "syntax error at or near \"selec\""}}},
       "syntax error at or near \"selec\""},
      {"error mid-result", {result(), four, {{"type", "error"}, {"message", "canceled"}}}, "canceled"},
      {"wrong first reply", {{{"type", "ok"}}}, "plugin `qel-source-scripted` sent `Ok` where an execute reply was expected"},
      {"second result", {result(), four, result()},
       "plugin `qel-source-scripted` sent `Result` where result data was expected"},
      {"Arrow data first", {four}, "plugin `qel-source-scripted` sent Arrow data where an execute reply was expected"},
      {"schema changes midway", {result(), four, other_schema, four, result_end(10)},
       "plugin `qel-source-scripted` broke the protocol: an Arrow frame of a result carries a schema other than the "
       "result's first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh plugin, since several of them leave the conversation broken off in
    // the middle.
    auto p = plugin({replies(c.replies)});
    Collected collect;
    // std::ref keeps `collect` itself as the callback's target instead of a copy.
    auto run = p.execute("x", std::nullopt, std::ref(collect));
    std::string got;
    if (!run) got = run.error().to_string();
    else if (auto* rows = std::get_if<Execution::Rows>(&run->value)) got = fmt::format("rows {}", rows->rows);
    else if (auto n = std::get<Execution::NoResult>(run->value).rows_affected) got = fmt::format("affected {}", *n);
    else got = "affected none";
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(Requests, InvalidArrowEndsTheExecute) {
  // No result_end is scripted: data that can't be read ends the execute at once, without waiting
  // for the rest.
  auto p = plugin({replies({result(), "raw:0000000541deadbeef"})});
  auto run = p.execute("x", std::nullopt, Collected{});
  ASSERT_FALSE(run);
  // Only the start of the message is compared, because what follows is the Arrow reader's own
  // wording.
  EXPECT_TRUE(run.error().to_string().starts_with("plugin `qel-source-scripted` sent invalid Arrow data: "))
      << run.error().to_string();
  EXPECT_EQ(run.error().kind, HostError::Case::InvalidArrow);
}

TEST_F(Requests, AFailingCallbackStopsTheCallsButTheResultIsDrained) {
  std::vector<Json> frames{result()};
  for (int i = 0; i < 5; ++i) frames.push_back(arrow(testing::numbers(2)));
  frames.push_back(result_end(10));
  // The second step answers the check at the end. If the host stopped reading at the failure, that
  // check would meet a leftover Arrow frame instead of this `ok`.
  auto p = plugin({replies(frames), replies({{{"type", "ok"}}})});
  int calls = 0;
  auto run = p.execute("x", std::nullopt, [&](const auto&, columnar::RecordBatch) -> result::Result<void> {
    // Five frames arrive and the second call fails, so `calls` must stay at 2 while frames three
    // to five are read and dropped.
    if (++calls == 2) return result::fail("disk full writing the spool file");
    return {};
  });
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().to_string(), "disk full writing the spool file");
  EXPECT_EQ(calls, 2);
  // Still in step: the next request gets its own reply.
  EXPECT_TRUE(p.check("select 1"));
}

TEST_F(Requests, ExecuteFramesHandsOverEachPayloadUndecoded) {
  const auto batch = testing::numbers(1000);
  const auto file = arrow(batch);
  // The same frame goes out twice, each time with its own schema, which must compare equal for the
  // second to be handed over.
  auto p = plugin({replies({result(), file, file, result_end(2000)})});
  std::vector<std::string> payloads;
  auto run = p.execute_frames("x", std::nullopt, [&](const columnar::SchemaPtr& schema, const columnar::Buffer& payload) -> result::Result<void> {
    EXPECT_EQ(schema->field(0)->name(), "n");
    // Copies the bytes, since the payload is only lent for the length of the call.
    payloads.emplace_back(payload.as_string_view());
    return {};
  });
  ASSERT_TRUE(run) << run.error().to_string();
  // Taken from result_end: the raw form doesn't count the 2 x 1000 rows itself.
  EXPECT_EQ(std::get<Execution::Rows>(run->value).rows, 2000u);
  // Comparing with a freshly written stream shows that the callback gets the whole payload, schema
  // included, byte for byte.
  const auto expected = columnar::ipc::write_stream(batch);
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(payloads[0], expected->as_string_view());
  EXPECT_EQ(payloads[1], expected->as_string_view());
}

TEST_F(Requests, ExecuteFramesChecksEveryFramesSchema) {
  // Only the first frame reaches the callback. The second renames the column to `m`, and the
  // resulting error is returned once result_end has been read.
  auto p = plugin({replies({result(), arrow(testing::numbers(3)), arrow(testing::numbers(3, 0, "m")), result_end(6)})});
  int calls = 0;
  auto run = p.execute_frames("x", std::nullopt, [&](const auto&, const auto&) -> result::Result<void> {
    ++calls;
    return {};
  });
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().kind, HostError::Case::Protocol);
  EXPECT_EQ(calls, 1);
}

TEST_F(Requests, ASlowCallerHoldsThePluginBack) {
  // 40 frames of 800 KB each are far more than the pipe and the channel hold:
  // while the caller sleeps on the first batch, the plugin can't have sent them all.
  const auto marker = dir_ / "all-sent";
  std::vector<Json> frames{result()};
  const auto big = arrow(testing::numbers(100000));
  for (int i = 0; i < 40; ++i) frames.push_back(big);
  frames.push_back(result_end(4000000));
  // The marker is touched after the last frame is sent, so its existence means the plugin got
  // everything out.
  auto p = plugin({{{"send", frames}, {"touch", marker.string()}}});
  bool first = true;
  bool finished_early = false;
  auto run = p.execute_frames("x", std::nullopt, [&](const auto&, const auto&) -> result::Result<void> {
    // Only the first call sleeps. The marker is looked for right after the sleep, when 39 frames
    // are still to be handed over; finding it would mean the plugin was never held back.
    if (first) {
      first = false;
      std::this_thread::sleep_for(500ms);
      finished_early = std::filesystem::exists(marker);
    }
    return {};
  });
  ASSERT_TRUE(run) << run.error().to_string();
  EXPECT_FALSE(finished_early) << "the plugin wrote everything while the caller was behind";
  // 40 frames of 100000 rows make 4000000, the number scripted in result_end.
  EXPECT_EQ(std::get<Execution::Rows>(run->value).rows, 4000000u);
}

TEST_F(Requests, LoadSendsTheBatchesOrAnEmptyOne) {
  // The fake answers each `result_set_end`; nothing is due before it.
  auto p = plugin({Json::object(), replies({{{"type", "loaded"}, {"relation", "pg_temp.rates"}, {"rows", 7}}}),
                   Json::object(),
                   replies({{{"type", "loaded"}, {"relation", "pg_temp.empty"}, {"rows", 0}, {"warning", "no rows"}}})});
  const auto a = testing::numbers(3), b = testing::numbers(4);
  auto loaded = p.load("rates", a.schema(), {a, b});
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(loaded->relation, "pg_temp.rates");
  EXPECT_FALSE(loaded->warning);
  // With no batches the schema argument is what counts: it gives the empty batch its columns.
  auto empty = p.load("empty", a.schema(), {});
  ASSERT_TRUE(empty) << empty.error().to_string();
  EXPECT_EQ(empty->warning, "no rows");
  p.close();
  const auto got = received();
  // The fake records an Arrow frame as "A" and its size in bytes, so the expected lines are built
  // by writing the same batches here.
  const std::string one = fmt::format("A {}", columnar::ipc::write_stream(a)->size());
  const std::string two = fmt::format("A {}", columnar::ipc::write_stream(b)->size());
  const std::string none = fmt::format("A {}", columnar::ipc::write_stream(testing::numbers(0))->size());
  // The order is the point: the request, its batches, then the end marker. The empty load still
  // shows one frame, as large as a stream of zero rows.
  EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end()),
            (std::vector<std::string>{R"({"type":"load","name":"rates"})", one, two, R"({"type":"result_set_end"})",
                                      R"({"type":"load","name":"empty"})", none, R"({"type":"result_set_end"})",
                                      R"({"type":"close"})"}));
}

TEST_F(Requests, WriteConversationAndItsEarlyErrorLook) {
  // The two empty steps cover `write` and `result_set_end`, neither of which is answered; the
  // third replies to `finish`.
  auto ok = plugin({Json::object(), Json::object(), replies({{{"type", "written"}, {"files", {"out.csv"}}}})});
  ASSERT_TRUE(ok.write_begin("out.csv", "csv", {{"delimiter", ";"}}, {msg::ResultSetMeta{"Sales", "sales", 1, {}, false}}, std::nullopt));
  ASSERT_TRUE(ok.send_batch(testing::numbers(2)));
  // The end of each result set is the caller's to send; write_finish_with_warnings sends only
  // `finish`.
  ASSERT_TRUE(ok.send(msg::Request{msg::Request::ResultSetEnd{}}));
  auto written = ok.write_finish_with_warnings();
  ASSERT_TRUE(written) << written.error().to_string();
  EXPECT_EQ(written->files, std::vector<std::string>{"out.csv"});
  EXPECT_TRUE(written->warnings.empty());
  ok.close();
  EXPECT_EQ(received()[1],
            R"({"type":"write","path":"out.csv","format":"csv","options":{"delimiter":";"},"result_sets":[{"name":"Sales","query":"sales","result_index":1,"header":false}]})");

  // A refusal of `write` stops the batches with its message and stays queued
  // for the finish.
  std::filesystem::remove(record_path());
  const auto refusal_sent = dir_ / "refusal-sent";
  auto refused = plugin({{{"send", {{{"type", "error"}, {"message", "unknown option `delimter`"}}}},
                          {"touch", refusal_sent.string()}}});
  ASSERT_TRUE(refused.write_begin("out.csv", "csv", Json::object(), {}, std::nullopt));
  // Once sent, the refusal is a pipe read away from the host.
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(refusal_sent); }));
  std::this_thread::sleep_for(300ms);
  auto batch = refused.send_batch(testing::numbers(2));
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().to_string(), "unknown option `delimter`");
  // The same message comes back a second time, so send_batch reported the refusal without using it
  // up.
  auto finish = refused.write_finish_with_warnings();
  ASSERT_FALSE(finish);
  EXPECT_EQ(finish.error().to_string(), "unknown option `delimter`");
  refused.close();
  const auto got = received();
  EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end()),
            (std::vector<std::string>{R"({"type":"write","path":"out.csv","format":"csv","options":{},"result_sets":[]})",
                                      R"({"type":"finish"})", R"({"type":"close"})"}))
      << "the batch must never be sent";
}

TEST_F(Requests, APluginThatTalksWhileItIsSentRowsEndsTheConversation) {
  // Plugins that answer `write` or `load` with frames nobody asked for, for
  // ever, and read nothing more. Each batch is more than the pipe holds, so
  // the host is writing when the frames pile up.
  const auto big = testing::numbers(300000);
  const Json arrow_frame = arrow(testing::numbers(1000));
  struct Case {
    const char* name;
    Json flood;
    std::string message;
  };
  // Unrequested replies and Arrow data are protocol errors that name what was sent, while an
  // `error` message is passed on in the plugin's own words.
  const Case cases[] = {
      {"replies", {{"type", "ok"}},
       "plugin `qel-source-scripted` broke the protocol: it sent `Ok` where no reply was expected"},
      {"Arrow data", arrow_frame,
       "plugin `qel-source-scripted` broke the protocol: it sent Arrow data where no reply was expected"},
      {"refusals", {{"type", "error"}, {"message", "no, thanks"}}, "no, thanks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto format = plugin({{{"flood", c.flood}}});
      ASSERT_TRUE(format.write_begin("out.csv", "csv", Json::object(), {msg::ResultSetMeta{"s", "s", 1, {}, false}},
                                     std::nullopt));
      // Starts out as success, so the loop runs. It stops at the first failed send, and allows up
      // to 20 because the flood need not be noticed on the first batch.
      HostResult<void> sent;
      for (int i = 0; i < 20 && sent; ++i) sent = format.send_batch(big);
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().to_string(), c.message);
    }
    {
      auto source = plugin({{{"flood", c.flood}}});
      // The same flood met from inside load, which returns the failed send_batch's error and never
      // gets as far as asking for its reply.
      auto loaded = source.load("rates", big.schema(), std::vector<columnar::RecordBatch>(20, big));
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().to_string(), c.message);
    }
  }
}

TEST_F(Requests, DeliverFollowsTheMultiFileRule) {
  const msg::DeliveryFile a{"/tmp/a.csv", "in/a.csv"}, b{"/tmp/b.csv", std::nullopt}, c{"/tmp/c.csv", std::nullopt};
  const Json delivered = {{"type", "delivered"}, {"location", "sftp://host/in/"}};
  {
    // One reply is scripted for three calls. The first two fail before anything is sent, so the
    // reply is still there for the third, and the request recorded at entry 1 is that third one.
    auto single = plugin({replies({delivered})});
    EXPECT_EQ(single.deliver_files({}, Json::object(), Json::object()).error().to_string(),
              "plugin `qel-source-scripted` broke the protocol: nothing to deliver");
    EXPECT_EQ(single.deliver_files({a, b, c}, Json::object(), Json::object()).error().to_string(),
              "3 files in one delivery, but the plugin doesn't advertise `multi_file`");
    auto one = single.deliver_files({a}, {{"host", "h"}}, Json::object());
    ASSERT_TRUE(one) << one.error().to_string();
    EXPECT_EQ(*one, "sftp://host/in/");
    single.close();
    EXPECT_EQ(received()[1],
              R"({"type":"deliver","local_path":"/tmp/a.csv","remote_path":"in/a.csv","connection":{"host":"h"},"options":{}})");
  }
  std::filesystem::remove(record_path());
  auto multi = plugin({replies({delivered})}, {"multi_file"});
  ASSERT_TRUE(multi.deliver_files({a, b}, Json::object(), Json::object()));
  multi.close();
  // Two files travel as a `files` list with no top-level paths. The second has no remote path, so
  // its key is left out instead of being written as null.
  EXPECT_EQ(received()[1],
            R"({"type":"deliver","files":[{"local_path":"/tmp/a.csv","remote_path":"in/a.csv"},{"local_path":"/tmp/b.csv"}],"connection":{},"options":{}})");
}

TEST_F(Requests, SingleReplyRequests) {
  // The steps answer, in order, describe, describe_all, validate, open, check and describe again.
  // The check deliberately gets a `written` reply, and the last describe a field without a name.
  auto p = plugin({
      replies({{{"type", "describe"}, {"connection_fields", {{{"name", "host"}}, {{"name", "port"}, {"default", 5432}}}}}}),
      replies({{{"type", "describe"}, {"connection_fields", Json::array()}}}),
      replies({{{"type", "validated"}, {"errors", {"unknown option `x`"}}}}),
      replies({{{"type", "ok"}}}),
      replies({{{"type", "written"}, {"files", Json::array()}}}),
      replies({{{"type", "describe"}, {"connection_fields", {{{"description", "no name"}}}}}}),
  });
  auto fields = p.describe();
  ASSERT_TRUE(fields) << fields.error().to_string();
  ASSERT_EQ(fields->size(), 2u);
  EXPECT_EQ((*fields)[1].default_value, Json(5432));
  // The scripted field says nothing about `required`, and it reads as false.
  EXPECT_FALSE((*fields)[0].required);
  auto all = p.describe_all();
  ASSERT_TRUE(all);
  // The reply has no `option_fields` at all, which counts as an empty list, not an error.
  EXPECT_TRUE(all->option_fields.empty());
  EXPECT_EQ(*p.validate({{"x", 1}}), std::vector<std::string>{"unknown option `x`"});
  EXPECT_TRUE(p.open({{"host", "h"}}, true));
  // The wrong reply has been consumed along with the error, so the describe that follows still
  // gets the reply meant for it.
  EXPECT_EQ(p.check("select 1").error().to_string(),
            "plugin `qel-source-scripted` sent `Written` where a check reply was expected");
  EXPECT_EQ(p.describe().error().to_string(),
            "plugin `qel-source-scripted` broke the protocol: unknown message "
            R"({"type":"describe","connection_fields":[{"description":"no name"}]}: missing field `name`)");
  p.close();
  const auto got = received();
  // Entries 1 and 2 are the two describe requests, which puts validate at 3, open at 4 and check
  // at 5.
  EXPECT_EQ(got[3], R"({"type":"validate","options":{"x":1}})");
  EXPECT_EQ(got[4], R"({"type":"open","connection":{"host":"h"},"read_only":true})");
  EXPECT_EQ(got[5], R"({"type":"check","sql":"select 1"})");
}

}  // namespace
}  // namespace qel_protocol::host
