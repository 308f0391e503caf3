// Drives the real `qel-format-csv` and `qel-format-delimited` programs over
// pipes, frame by frame, and checks the files they write byte for byte.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "columnar/builder.h"
#include "testsupport/temp_dir.h"
#include "qel-protocol/host/process.h"
#include "qel-protocol/tests/plugin_session.h"

namespace qel_format_csv {
namespace {

using qel_protocol::Json;
using qel_protocol::testing::PluginSession;
using testsupport::read_file;
using testsupport::TempDir;

std::string program(std::string_view name) {
  return std::string(QEL_BINARY_DIR) + "/plugins/format-csv/qel-format-" + std::string(name);
}

/// A started plugin that has answered `hello`; closed at the end.
class Plugin : public PluginSession {
 public:
  explicit Plugin(std::string_view name) : PluginSession(program(name)) {}
  ~Plugin() { close(); }
};

// The sets differ only in `result_index`, which counts from 1. `format` says "csv" even when the
// request goes to the `delimited` program, which accepts it.
Json write_request(const std::string& path, const Json& options, int sets = 1) {
  Json result_sets = Json::array();
  for (int i = 1; i <= sets; ++i) {
    result_sets.push_back({{"name", "Sheet"}, {"query", "q"}, {"result_index", i}});
  }
  return {{"type", "write"},  {"path", path},          {"format", "csv"},
          {"options", options}, {"result_sets", result_sets}};
}

// Makes `rows` rows with ids counting up from `first`, so that batches can continue one another:
// `sample(1, 3)` and `sample(4, 2)` give ids 1 to 5. With no rows the loop is skipped and an empty
// batch of the same schema comes out.
columnar::RecordBatch sample(int64_t first, int64_t rows, int32_t day_of_last = 19723) {
  auto schema = columnar::schema({columnar::field("id", columnar::int64()),
                                  columnar::field("name", columnar::utf8()),
                                  columnar::field("day", columnar::date32()),
                                  columnar::field("price", columnar::decimal128(10, 2))});
  columnar::Int64Builder id;
  columnar::StringBuilder name;
  columnar::Date32Builder day;
  columnar::Decimal128Builder price(schema->field(3)->type());
  for (int64_t r = first; r < first + rows; ++r) {
    id.append(r);
    // Odd ids get a name holding both the default delimiter and the default quote, even ids a
    // null, so two neighbouring rows cover quoting and null text.
    r % 2 ? name.append("say \"hi\", " + std::to_string(r)) : name.append_null();
    // Day 19723 since 1970 is 2024-01-01; only the batch's last row takes `day_of_last`.
    day.append(r == first + rows - 1 ? day_of_last : 19723);
    // The decimal is given unscaled: with two places, row 3 has 315, written as 3.15.
    price.append(r * 105);
  }
  return *columnar::RecordBatch::make(schema, rows, {id.finish(), name.finish(), day.finish(), price.finish()});
}

/// A `written` reply naming `path` alone and carrying no warnings.
::testing::AssertionResult is_written(const Json& reply, const std::string& path) {
  // A reply without a `warnings` key counts as one with none.
  const auto warnings = reply.value("warnings", Json::array());
  if (reply["type"] == "written" && reply["files"] == Json{path} && warnings.empty()) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << reply.dump();
}

/// Sends a write conversation of one set made of `batches`; returns the
/// reply after `finish` (or the error that came before it).
Json write(Plugin& plugin, const std::string& path, const Json& options,
           const std::vector<columnar::RecordBatch>& batches) {
  // The whole conversation is sent before a reply is read. After an early failure the plugin must
  // therefore take in the remaining batches, `result_set_end` and `finish` without answering them,
  // or the next conversation would read a stale reply.
  plugin.child().send(write_request(path, options));
  for (const auto& b : batches) plugin.child().send_batch(b);
  plugin.child().send(Json{{"type", "result_set_end"}});
  plugin.child().send(Json{{"type", "finish"}});
  return plugin.reply();
}

TEST(Plugin, AnswersHelloAndDescribe) {
  for (std::string_view name : {"csv", "delimited"}) {
    SCOPED_TRACE(name);
    Plugin plugin(name);
    // In the format string `{{` and `}}` come out as single braces; only the lone `{}` takes the
    // name.
    EXPECT_EQ(plugin.hello(), Json::parse(fmt::format(R"({{"type":"hello","protocol_version":0,
        "kind":"format","name":"{}","version":"0.0.1-alpha-6","capabilities":["validate"]}})", name)));
    const auto described = plugin.request({{"type", "describe"}});
    // Arrays compare element by element, so the order of the options is checked too.
    EXPECT_EQ(described["option_fields"], Json::parse(R"([
      {"name":"delimiter","type":"char","description":"separates fields","required":false,"default":","},
      {"name":"quote","type":"char","description":"wraps quoted fields; doubled inside them","required":false,"default":"\""},
      {"name":"quoting","type":"string","description":"which fields are quoted: only where needed, all, text columns, or none","required":false,"default":"minimal","choices":["minimal","all","strings","none"]},
      {"name":"header","type":"boolean","description":"write the column names first","required":false,"default":true},
      {"name":"line_ending","type":"string","description":"ends each line","required":false,"default":"\r\n","choices":["\n","\r\n"]},
      {"name":"encoding","type":"string","description":"text encoding, e.g. utf-8, latin1, windows-1252","required":false,"default":"utf-8"},
      {"name":"null","type":"string","description":"written for a null value","required":false,"default":""},
      {"name":"byte_order_mark","type":"boolean","description":"start a UTF-8 file with a byte order mark","required":false,"default":false}
    ])"));
  }
}

TEST(Plugin, ValidatesOptions) {
  Plugin plugin("csv");
  struct Case {
    Json options;
    Json errors;
  };
  // An empty list means the options pass. Errors are compared in order: a bad `delimiter` is named
  // before a bad `quoting`, and a bad `encoding` before a clash of delimiter and quote.
  const Case cases[] = {
      {Json::object(), Json::array()},
      {{{"encoding", "Latin1"}, {"delimiter", ";"}}, Json::array()},
      {{{"encoding", "utf-16le"}}, {"unknown or unsupported `encoding` \"utf-16le\""}},
      {{{"encoding", "replacement"}}, {"unknown or unsupported `encoding` \"replacement\""}},
      {{{"encoding", "latin-9x"}}, {"unknown or unsupported `encoding` \"latin-9x\""}},
      // Template text is rendered before the write and checked then.
      {{{"encoding", "{{ var('enc') }}"}}, Json::array()},
      {{{"delimiter", ";;"}, {"quoting", "some"}},
       {"`delimiter` must be a single character", "`quoting` must be one of `minimal`, `all`, `strings`, `none`"}},
      {{{"line_ending", "\r"}}, {"`line_ending` must be \"\\n\" or \"\\r\\n\""}},
      // Delimiter and quote a reader couldn't tell apart, or line breaks.
      {{{"quote", ","}},
       {"`delimiter` and `quote` are both \",\": a reader couldn't tell a field's end from a quoted one"}},
      {{{"delimiter", "'"}, {"quote", "'"}, {"encoding", "latin-9x"}},
       {"unknown or unsupported `encoding` \"latin-9x\"",
        "`delimiter` and `quote` are both \"'\": a reader couldn't tell a field's end from a quoted one"}},
      {{{"delimiter", "\n"}, {"quote", "\r"}},
       {"`delimiter` can't be a line break: it would end the line",
        "`quote` can't be a line break: it would end the line"}},
      {{{"delimiter", "{{ var('sep') }}"}, {"quote", ","}}, Json::array()},
  };
  // In the last case the quote equals the default delimiter, yet nothing is reported: the
  // delimiter is template text whose value isn't known yet. With no delimiter given, the same
  // quote is refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.dump());
    const auto reply = plugin.request({{"type", "validate"}, {"options", c.options}});
    // The extra parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ(reply, (Json{{"type", "validated"}, {"errors", c.errors}}));
  }
}

TEST(Plugin, CsvAndDelimitedWriteIdenticalFiles) {
  TempDir dir;
  // An empty batch sits between two full ones: it must add no line and not disturb the rows that
  // follow.
  const std::vector<columnar::RecordBatch> batches = {sample(1, 3), sample(4, 0), sample(4, 2)};
  const Json option_sets[] = {
      Json::object(),
      {{"quoting", "strings"}, {"delimiter", "\t"}, {"line_ending", "\n"}, {"null", "NULL"}},
      {{"quoting", "all"}, {"quote", "'"}, {"header", false}, {"encoding", "windows-1252"}},
      {{"byte_order_mark", true}},
  };
  for (const auto& options : option_sets) {
    SCOPED_TRACE(options.dump());
    std::string files[2];
    int i = 0;
    for (std::string_view name : {"csv", "delimited"}) {
      Plugin plugin(name);
      const auto path = dir.file(std::string(name) + ".csv");
      EXPECT_TRUE(is_written(write(plugin, path, options, batches), path));
      files[i++] = read_file(path);
    }
    EXPECT_EQ(files[0], files[1]);
    // Two empty files would be equal as well, so equality alone proves too little.
    EXPECT_FALSE(files[0].empty());
  }
  Plugin plugin("delimited");
  const auto path = dir.file("default.csv");
  write(plugin, path, Json::object(), batches);
  // The header appears once for the three batches. Names holding a comma and quotes are wrapped
  // and their quotes doubled, while the nulls of rows 2 and 4 leave nothing between the commas.
  EXPECT_EQ(read_file(path),
            "id,name,day,price\r\n"
            "1,\"say \"\"hi\"\", 1\",2024-01-01,1.05\r\n"
            "2,,2024-01-01,2.10\r\n"
            "3,\"say \"\"hi\"\", 3\",2024-01-01,3.15\r\n"
            "4,,2024-01-01,4.20\r\n"
            "5,\"say \"\"hi\"\", 5\",2024-01-01,5.25\r\n");
}

TEST(Plugin, PythonReadsTheWrittenFile) {
  TempDir dir;
  const auto path = dir.file("out.csv");
  {
    Plugin plugin("csv");
    // The null text is a backslash and N, which lets the reader below tell a null from an empty
    // name.
    write(plugin, path, {{"null", "\\N"}, {"byte_order_mark", true}}, {sample(1, 4)});
  }
  // `newline=''` leaves the line endings to the csv reader, and `utf-8-sig` drops the byte order
  // mark, which would otherwise stick to the first column name. The stream is a temporary, closed
  // at the end of the statement, so the script is complete before Python starts.
  std::ofstream(dir.file("read.py")) << "import csv,json,sys\n"
                                        "with open(sys.argv[1], newline='', encoding='utf-8-sig') as f:\n"
                                        "    print(json.dumps(list(csv.reader(f))))\n";
  FILE* pipe = ::popen(("/usr/bin/python3 " + dir.file("read.py") + " " + path).c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  // A script that raises ends with a non-zero status and fails here, before its output is parsed.
  ASSERT_EQ(::pclose(pipe), 0);
  // CSV carries no types, so the numbers and dates come back as strings.
  EXPECT_EQ(Json::parse(out), Json::parse(R"([["id","name","day","price"],
      ["1","say \"hi\", 1","2024-01-01","1.05"], ["2","\\N","2024-01-01","2.10"],
      ["3","say \"hi\", 3","2024-01-01","3.15"], ["4","\\N","2024-01-01","4.20"]])"));
}

TEST(Plugin, FailuresAreErrorRepliesAndServingGoesOn) {
  TempDir dir;
  // One process serves all the conversations below, so each also checks that the failure before it
  // left the protocol in step.
  Plugin plugin("csv");
  const auto path = dir.file("out.csv");

  // Two result sets announced: refused before anything is written.
  plugin.child().send(write_request(path, Json::object(), 2));
  // This reply is read before any batch has been sent: the request alone is enough to refuse it.
  EXPECT_EQ(plugin.reply(),
            (Json{{"type", "error"}, {"message", "`csv` writes exactly one result set per file, got 2"}}));
  // The rest of the refused conversation is still sent, both sets and `finish`, and no reply is
  // awaited; the next reply read belongs to the next write.
  for (int i = 0; i < 2; ++i) {
    plugin.child().send_batch(sample(1, 1));
    plugin.child().send(Json{{"type", "result_set_end"}});
  }
  plugin.child().send(Json{{"type", "finish"}});

  // The last day of a 32-bit date is written, not refused.
  EXPECT_TRUE(is_written(write(plugin, path, {{"header", false}}, {sample(1, 1, 2147483647)}), path));
  // The batch's single row is also its last and takes the given day. Years beyond four digits are
  // written with a plus sign.
  EXPECT_EQ(read_file(path), "1,\"say \"\"hi\"\", 1\",+5881580-07-11,1.05\r\n");

  // A delimiter equal to the quote is refused by the write too (its options
  // arrive rendered); the file isn't touched.
  EXPECT_EQ(write(plugin, path, {{"delimiter", "|"}, {"quote", "|"}}, {sample(1, 1)}),
            (Json{{"type", "error"},
                  {"message", "`delimiter` and `quote` are both \"|\": a reader couldn't tell a field's end from a "
                              "quoted one"}}));
  // The content of the write before is still there, so the options are checked before the file is
  // truncated.
  EXPECT_EQ(read_file(path), "1,\"say \"\"hi\"\", 1\",+5881580-07-11,1.05\r\n");

  // `write` refuses the label with the same text that `validate` gives for its kind.
  EXPECT_EQ(write(plugin, path, {{"encoding", "utf-16be"}}, {sample(1, 1)}),
            (Json{{"type", "error"}, {"message", "unknown or unsupported `encoding` \"utf-16be\""}}));

  // The missing directory isn't created; the error is the one `Encoder::create` makes.
  EXPECT_EQ(write(plugin, dir.file("missing/out.csv"), Json::object(), {sample(1, 1)}),
            (Json{{"type", "error"},
                  {"message", "can't create " + dir.file("missing/out.csv") + ": No such file or directory"}}));

  // The header line passes, as no column name needs quotes, so the failure names row 1, whose name
  // holds a comma and quotes.
  EXPECT_EQ(write(plugin, path, {{"quoting", "none"}}, {sample(1, 1)}),
            (Json{{"type", "error"},
                  {"message", "row 1, column `name`: the value contains the delimiter, quote or a line break, "
                              "which `quoting: none` can't represent"}}));

  // Still serving.
  EXPECT_TRUE(is_written(write(plugin, path, {{"header", false}}, {sample(2, 1)}), path));
  // Only the new row is there: the file was truncated, and nothing of the failed write remains.
  EXPECT_EQ(read_file(path), "2,,2024-01-01,2.10\r\n");
}

// The main program's own plugin host drives the program as a run does.
TEST(Plugin, WorksWithThePluginHost) {
  using qel_protocol::host::PluginProcess;
  TempDir dir;
  auto plugin = PluginProcess::start(program("delimited"), nullptr);
  ASSERT_TRUE(plugin) << plugin.error().to_string();
  EXPECT_EQ(plugin->info().name, "delimited");

  auto errors = plugin->validate({{"encoding", "utf-16"}, {"spacing", 2}});
  ASSERT_TRUE(errors) << errors.error().to_string();
  // One text comes back for the two options given: the unknown `spacing`, followed by the known
  // names in the order `describe` lists them.
  EXPECT_EQ(*errors, (std::vector<std::string>{
                         "unknown option `spacing` for format `delimited`; expected one of delimiter, quote, "
                         "quoting, header, line_ending, encoding, null, byte_order_mark"}));

  const auto path = dir.file("report.csv");
  const qel_protocol::msg::ResultSetMeta set{"Sheet1", "orders", 1, std::nullopt, std::nullopt};
  // The calls go in protocol order: begin, the set's batches, its end, then finish, which returns
  // the reply.
  ASSERT_TRUE(plugin->write_begin(path, "delimited", {{"delimiter", ";"}}, {set}, std::nullopt));
  ASSERT_TRUE(plugin->send_batch(sample(1, 2)));
  // A second batch of the same set continues the rows, with no second header.
  ASSERT_TRUE(plugin->send_batch(sample(3, 1)));
  ASSERT_TRUE(plugin->send(qel_protocol::msg::Request{qel_protocol::msg::Request::ResultSetEnd{}}));
  auto written = plugin->write_finish_with_warnings();
  ASSERT_TRUE(written) << written.error().to_string();
  EXPECT_EQ(written->files, std::vector<std::string>{path});
  EXPECT_TRUE(written->warnings.empty());
  // The comma in the names is an ordinary character under ";", but they are still wrapped for the
  // quotes they hold.
  EXPECT_EQ(read_file(path),
            "id;name;day;price\r\n1;\"say \"\"hi\"\", 1\";2024-01-01;1.05\r\n2;;2024-01-01;2.10\r\n"
            "3;\"say \"\"hi\"\", 3\";2024-01-01;3.15\r\n");

  // A failed write reaches the host as the plugin's own message.
  ASSERT_TRUE(plugin->write_begin(path, "delimited", {{"quoting", "none"}}, {set}, std::nullopt));
  // Sending succeeds although the batch holds a value that can't be written; the failure comes out
  // of `write_finish_with_warnings`.
  ASSERT_TRUE(plugin->send_batch(sample(1, 1)));
  ASSERT_TRUE(plugin->send(qel_protocol::msg::Request{qel_protocol::msg::Request::ResultSetEnd{}}));
  written = plugin->write_finish_with_warnings();
  ASSERT_FALSE(written);
  // The text is the plugin's message alone, with nothing put before it by the host.
  EXPECT_EQ(written.error().to_string(),
            "row 1, column `name`: the value contains the delimiter, quote or a line break, which "
            "`quoting: none` can't represent");
  plugin->close();
}

}  // namespace
}  // namespace qel_format_csv
