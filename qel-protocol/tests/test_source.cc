// qel-source-testsource: a source plugin driven by its query text, for
// testing hosts and run engines against the real serve loop. See README.md.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "columnar/builder.h"
#include "qel-protocol/plugin/serve.h"
#include "qel-protocol/tests/sample_data.h"

namespace {

using namespace qel_protocol;  // NOLINT: a test program
using plugin::ResultSink;

// Splits on any run of white space, so blank text gives an empty list.
std::vector<std::string> words_of(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Finds the first occurrence of word as plain text, not as a separate word, and skips the spaces
// after it: `fail  no disk` after `fail` gives `no disk`. Gives an empty string when word is
// absent.
std::string rest_after(const std::string& text, std::string_view word) {
  auto at = text.find(word);
  if (at == std::string::npos) return {};
  at += word.size();
  while (at < text.size() && text[at] == ' ') ++at;
  return text.substr(at);
}

// The first word of a query selects the behaviour, and later words supply its numbers or text. The
// object remembers the last accepted connection and the successful loads, which the `connection`
// and `loaded` queries send back as rows so a test can see what arrived.
class TestSource : public plugin::Source {
 public:
  std::vector<msg::ConnectionField> connection_fields() override {
    std::vector<msg::ConnectionField> fields{msg::ConnectionField("host", "the server to connect to"),
                                             msg::ConnectionField("port", "its port"),
                                             msg::ConnectionField("password", "the password")};
    fields[0].required = true;
    fields[1].default_value = 5432;
    fields[1].min = 1;
    fields[1].max = 65535;
    fields[2].secret = true;
    return fields;
  }

  // A refused host returns before anything is stored, so an earlier connection stays in place. The
  // read-only flag is only recorded for show_connection.
  result::Result<void> open(const Json& connection, bool read_only) override {
    if (plugin::conn_str(connection, "host") == "unreachable") return result::fail("can't connect to `unreachable`");
    connection_ = connection;
    read_only_ = read_only;
    return {};
  }

  result::Result<void> execute(const std::string& sql, std::optional<std::uint64_t> limit,
                               ResultSink& sink) override {
    // std::stoll and std::stoull report bad or out-of-range numbers with exceptions derived from
    // std::logic_error, so `rows x` becomes an ordinary failure. The std::runtime_error thrown for
    // `crash` isn't one of these and leaves this method.
    try {
      return run(sql, limit, sink);
    } catch (const std::logic_error&) {  // a number that doesn't parse
      return result::fail("the test source doesn't understand `{}`", sql);
    }
  }

  // The limit is left unnamed and unused: `rows 100` offers 100 rows whatever limit was given.
  result::Result<void> run(const std::string& sql, std::optional<std::uint64_t>, ResultSink& sink) {
    const auto words = words_of(sql);
    const std::string verb = words.empty() ? "" : words[0];
    // Reads the number after the first word equal to key. With `rows 100 cols 5`, `cols` gives 5
    // and `batch` gives its fallback, 8192. A key that is the last word also gets the fallback,
    // since nothing follows it.
    const auto number = [&](std::string_view key, std::int64_t fallback) {
      for (std::size_t i = 0; i + 1 < words.size(); ++i)
        if (words[i] == key) return static_cast<std::int64_t>(std::stoll(words[i + 1]));
      return fallback;
    };
    if (verb == "rows") {
      const bool same = std::find(words.begin(), words.end(), "same") != words.end();
      return stream(sink, number("rows", 0), static_cast<int>(number("cols", 3)), number("batch", 8192), same);
    }
    if (verb == "batches") {
      std::vector<std::int64_t> sizes;
      // Takes sizes up to `cols`: `batches 3 0 2 cols 4` sends batches of 3, 0 and 2 rows with
      // four columns.
      for (std::size_t i = 1; i < words.size() && words[i] != "cols"; ++i) sizes.push_back(std::stoll(words[i]));
      return send_batches(sink, sizes, static_cast<int>(number("cols", 3)));
    }
    if (verb == "none") {
      // A number after `none` is passed on as the count; without one the sink is told that there
      // is no count.
      if (words.size() > 1) return sink.no_result(std::stoull(words[1]));
      return sink.no_result(std::nullopt);
    }
    if (verb == "fail") return result::fail(rest_after(sql, "fail"));
    if (verb == "fail-after") {
      // `fail-after 10 disk full` sends one batch of 10 rows in three columns, then fails with
      // `disk full`. If sending itself fails, that error is returned instead.
      if (auto sent = send_batches(sink, {number("fail-after", 0)}, 3); !sent) return sent;
      return result::fail(rest_after(sql, words.size() > 1 ? words[1] : "fail-after"));
    }
    if (verb == "crash") throw std::runtime_error("crash requested");
    // Ends the process at once, without running destructors or exit handlers.
    if (verb == "exit") std::_Exit(static_cast<int>(number("exit", 0)));
    if (verb == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(number("sleep", 0)));
      return sink.no_result(std::nullopt);
    }
    // Reports success without having called the sink at all.
    if (verb == "silent") return {};
    if (verb == "twice") {
      // Begins a second result on the same sink and returns whatever the sink answers to that.
      if (auto begun = sink.begin(testing::sample_schema(1)); !begun) return begun;
      return sink.begin(testing::sample_schema(1));
    }
    if (verb == "log") {
      const std::string line = rest_after(sql, "log") + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
      return sink.no_result(std::nullopt);
    }
    if (verb == "connection") return show_connection(sink);
    if (verb == "loaded") return show_loaded(sink);
    return result::fail("the test source doesn't understand `{}`", sql);
  }

  // Looks only at the first three characters; a query that run would refuse still passes here.
  result::Result<void> check(const std::string& sql) override {
    if (sql.starts_with("bad")) return result::fail("syntax error near `bad`");
    return {};
  }

  // Reads the rows only to count them, and the name selects special behaviour. A name starting
  // with `first` stops after one batch, so the count covers that batch alone.
  result::Result<plugin::Loaded> load(const std::string& name, plugin::ResultSet& rows) override {
    std::uint64_t count = 0;
    for (;;) {
      auto batch = rows.next_batch();
      if (!batch) return tl::unexpected(batch.error());
      if (!*batch) break;
      count += static_cast<std::uint64_t>((*batch)->num_rows());
      if (name.starts_with("first")) break;  // leaves the rest to the serve loop
    }
    // Comes after reading but before recording, so a failed load doesn't show up in `loaded`.
    if (name == "fail") return result::fail("load failed");
    // Loading the same name again adds another entry rather than replacing the first.
    loaded_.emplace_back(name, count);
    std::optional<std::string> warning;
    if (name == "warn") warning = "loaded with a warning";
    return plugin::Loaded{"temp." + name, count, warning};
  }

 private:
  // `same`: every batch is the first one again (or a slice of it), so the
  // cost of making rows doesn't hide the cost of sending them.
  result::Result<void> stream(ResultSink& sink, std::int64_t rows, int cols, std::int64_t batch_rows, bool same) {
    const auto schema = testing::sample_schema(cols);
    if (auto begun = sink.begin(schema); !begun) return begun;
    std::optional<columnar::RecordBatch> reused;
    if (same) reused = testing::sample_batch(schema, 0, std::min(batch_rows, rows));
    for (std::int64_t first = 0; first < rows; first += batch_rows) {
      // The last batch takes what is left: 20000 rows in batches of 8192 go out as 8192, 8192 and
      // 3616.
      const std::int64_t n = std::min(batch_rows, rows - first);
      // The reused batch is already the largest size needed, so a slice from its start serves the
      // shorter last batch too.
      auto more = sink.batch(reused ? reused->slice(0, n) : testing::sample_batch(schema, first, n));
      if (!more) return tl::unexpected(more.error());
      // A false answer from the sink ends the stream early, and this counts as success.
      if (!*more) break;
    }
    return {};
  }

  // Row numbers run on across batches: sizes 3 and 2 give rows 0 to 2, then 3 and 4. Unlike
  // stream, it stops only on an error and doesn't act on a false answer.
  result::Result<void> send_batches(ResultSink& sink, const std::vector<std::int64_t>& sizes, int cols) {
    const auto schema = testing::sample_schema(cols);
    if (auto begun = sink.begin(schema); !begun) return begun;
    std::int64_t first = 0;
    for (const auto size : sizes) {
      auto more = sink.batch(testing::sample_batch(schema, first, size));
      if (!more) return tl::unexpected(more.error());
      first += size;
    }
    return {};
  }

  result::Result<void> show_connection(ResultSink& sink) {
    const auto schema = columnar::schema({columnar::field("connection", columnar::utf8()),
                                          columnar::field("read_only", columnar::boolean())});
    if (auto begun = sink.begin(schema); !begun) return begun;
    columnar::StringBuilder text;
    text.append(compact(connection_));
    columnar::BooleanBuilder flag;
    flag.append(read_only_);
    auto batch = columnar::RecordBatch::make(schema, 1, {text.finish(), flag.finish()});
    if (!batch) return tl::unexpected(batch.error());
    // The sink answers with a bool that has no use after the only batch; map drops it and keeps
    // any error.
    return sink.batch(*batch).map([](bool) {});
  }

  // Sends one row per successful load, in load order. With no loads yet it still sends a batch, of
  // zero rows.
  result::Result<void> show_loaded(ResultSink& sink) {
    const auto schema = columnar::schema({columnar::field("name", columnar::utf8()),
                                          columnar::field("rows", columnar::uint64())});
    if (auto begun = sink.begin(schema); !begun) return begun;
    columnar::StringBuilder names;
    columnar::UInt64Builder counts;
    for (const auto& [name, rows] : loaded_) {
      names.append(name);
      counts.append(rows);
    }
    auto batch = columnar::RecordBatch::make(schema, static_cast<std::int64_t>(loaded_.size()),
                                             {names.finish(), counts.finish()});
    if (!batch) return tl::unexpected(batch.error());
    return sink.batch(*batch).map([](bool) {});
  }

  Json connection_ = Json::object();
  bool read_only_ = false;
  std::vector<std::pair<std::string, std::uint64_t>> loaded_;
};

}  // namespace

int main() {
  TestSource source;
  plugin::serve_source({"testsource", "0.0.1-alpha-6", {"check", "sessions", "load", "read_only"}}, source);
}
