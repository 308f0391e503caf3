#pragma once
// Test helpers: the real `qel-format-fixed_width` program driven through the
// main program's plugin host, and the sample rows the tests write.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "columnar/batch.h"
#include "columnar/builder.h"
#include "qel-protocol/host/process.h"

namespace qel_format_fixed_width::testing {

using qel_protocol::Json;
using qel_protocol::host::PluginProcess;

inline std::string program() { return std::string(QEL_BINARY_DIR) + "/plugins/format-fixed_width/qel-format-fixed_width"; }

/// One sample row: an order.
struct Row {
  int64_t id = 0;
  std::optional<std::string> name;
  int64_t amount_cents = 0;  // Decimal128(9, 2)
  double balance = 0;
  int32_t day = 19723;       // Date32: 2024-01-01
  int64_t at_us = 0;         // Timestamp(Microsecond, None)
};

inline columnar::RecordBatch batch(const std::vector<Row>& rows) {
  auto schema = columnar::schema({columnar::field("id", columnar::int64()),
                                  columnar::field("name", columnar::utf8()),
                                  columnar::field("amount", columnar::decimal128(9, 2)),
                                  columnar::field("balance", columnar::float64()),
                                  columnar::field("day", columnar::date32()),
                                  columnar::field("at", columnar::timestamp(columnar::TimeUnit::Microsecond))});
  columnar::Int64Builder id;
  columnar::StringBuilder name;
  columnar::Decimal128Builder amount(schema->field(2)->type());
  columnar::DoubleBuilder balance;
  columnar::Date32Builder day;
  columnar::TimestampBuilder at(schema->field(5)->type());
  for (const auto& r : rows) {
    id.append(r.id);
    r.name ? name.append(*r.name) : name.append_null();
    amount.append(columnar::Decimal128(r.amount_cents));
    balance.append(r.balance);
    day.append(r.day);
    at.append(r.at_us);
  }
  return *columnar::RecordBatch::make(schema, static_cast<int64_t>(rows.size()),
                                      {id.finish(), name.finish(), amount.finish(), balance.finish(), day.finish(),
                                       at.finish()});
}

/// What a write came to: the error text, or the warnings of the written reply.
struct Outcome {
  std::optional<std::string> error;
  std::vector<std::string> warnings;
};

/// A started plugin, closed at the end of the scope.
class Session {
 public:
  Session() {
    auto started = PluginProcess::start(program(), nullptr);
    if (!started) throw std::runtime_error(started.error().to_string());
    plugin_.emplace(std::move(*started));
  }
  ~Session() { plugin_->close(); }
  PluginProcess& plugin() { return *plugin_; }

  /// Writes `batches` as the sets of one request (`sets` announced, each
  /// sent the same batches).
  Outcome write(const std::string& path, const Json& options, const std::vector<columnar::RecordBatch>& batches,
                int sets = 1) {
    std::vector<qel_protocol::msg::ResultSetMeta> meta;
    for (int i = 1; i <= sets; ++i) meta.push_back({"Sheet1", "orders", static_cast<uint64_t>(i), {}, {}});
    if (auto begun = plugin_->write_begin(path, "fixed_width", options, meta, std::nullopt); !begun) {
      return {begun.error().to_string(), {}};
    }
    // A plugin that failed early has answered already; what it is sent
    // then is skipped, and the host may stop sending.
    for (int i = 0; i < sets; ++i) {
      for (const auto& b : batches) (void)plugin_->send_batch(b);
      (void)plugin_->send(qel_protocol::msg::Request{qel_protocol::msg::Request::ResultSetEnd{}});
    }
    auto written = plugin_->write_finish_with_warnings();
    if (!written) return {written.error().to_string(), {}};
    EXPECT_EQ(written->files, std::vector<std::string>{path});
    return {std::nullopt, written->warnings};
  }

 private:
  std::optional<PluginProcess> plugin_;
};

}  // namespace qel_format_fixed_width::testing
