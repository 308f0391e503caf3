#pragma once
// Drives the real `qel-source-postgres` program over pipes, as the host
// does: hello first, then requests and their replies, record batches
// decoded from the A frames that follow a `result` reply. Skips the test
// when no test server runs.
//
//   TEST_F(PluginTest, Something) {
//     open();
//     auto r = execute("select 1 as a");
//     EXPECT_EQ(r.rows(), 1);
//   }

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/missing_peer.h"
#include "columnar/batch.h"
#include "plugins/source-postgres/connection.h"
#include "plugins/source-postgres/tests/server.h"
#include "qel-protocol/frame.h"
#include "qel-protocol/msg.h"
#include "qel-protocol/tests/plugin_child.h"

namespace source_postgres::testing {

using qel_protocol::Json;
using qel_protocol::msg::Request;
using qel_protocol::msg::Response;

inline std::string plugin_path() { return QEL_BINARY_DIR "/plugins/source-postgres/qel-source-postgres"; }

/// What one `execute` brought back.
struct Outcome {
  std::optional<std::vector<std::string>> columns;  // from `result`
  std::vector<columnar::RecordBatch> batches;
  std::optional<std::uint64_t> rows_sent;  // from `result_end`
  std::optional<std::uint64_t> no_result;  // rows affected
  std::optional<std::string> error;

  std::int64_t rows() const {
    std::int64_t n = 0;
    for (const auto& b : batches) n += b.num_rows();
    return n;
  }
};

class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = test_server::find();
    if (!found) QEL_PEER_MISSING(test_server::kMissing);
    server_ = *found;
    start();
  }

  void start() {
    child_ = std::make_unique<qel_protocol::testing::PluginChild>(plugin_path());
    auto hello = request(Request{Request::Hello{0, 0, "test"}});
    ASSERT_NE(hello.get<Response::Hello>(), nullptr) << hello.debug();
  }

  Response request(const Request& r) {
    child_->send(r);
    return child_->reply();
  }

  /// The error text of a reply, or "" when it is no error.
  static std::string error_of(const Response& r) {
    const auto* e = r.get<Response::Error>();
    return e ? e->message : "";
  }

  /// Opens a session with the test server's connection, changed by `edit`.
  Response open_with(const Json& connection, bool read_only = false) {
    return request(Request{Request::Open{connection, read_only}});
  }
  void open(bool read_only = false) {
    auto r = open_with(server_.connection(), read_only);
    ASSERT_NE(r.get<Response::Ok>(), nullptr) << r.debug();
  }

  Outcome execute(const std::string& sql, std::optional<std::uint64_t> row_limit = std::nullopt) {
    child_->send(Request{Request::Execute{sql, row_limit}});
    Outcome out;
    for (;;) {
      auto frame = child_->read();
      if (!frame) {
        out.error = "no reply: " + frame.error().to_string();
        return out;
      }
      if (auto* arrow = std::get_if<qel_protocol::frame::Frame::Arrow>(&frame->value)) {
        auto decoded = qel_protocol::frame::decode_batches(arrow->payload);
        EXPECT_TRUE(decoded) << decoded.error().message;
        if (decoded)
          for (auto& b : decoded->batches) out.batches.push_back(std::move(b));
        continue;
      }
      auto reply = Response::from_json(std::get<qel_protocol::frame::Frame::Json>(frame->value).value);
      EXPECT_TRUE(reply);
      if (!reply) return out;
      if (auto* result = reply->get<Response::Result>()) {
        out.columns = result->columns;
      } else if (auto* end = reply->get<Response::ResultEnd>()) {
        out.rows_sent = end->rows;
        return out;
      } else if (auto* none = reply->get<Response::NoResult>()) {
        out.no_result = none->rows_affected.value_or(0);
        return out;
      } else if (auto* error = reply->get<Response::Error>()) {
        out.error = error->message;
        return out;
      } else {
        ADD_FAILURE() << "unexpected reply " << reply->debug();
        return out;
      }
    }
  }

  /// Runs a statement that must succeed without rows.
  void run(const std::string& sql) {
    auto r = execute(sql);
    ASSERT_FALSE(r.error) << sql << ": " << *r.error;
  }

  /// A direct connection to the test server, for looking behind the plugin.
  connection::Connection direct() {
    connection::Connection conn(PQconnectdb(server_.conninfo().c_str()));
    EXPECT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
    return conn;
  }
  /// The first value of a query on `conn`, as text.
  static std::string scalar(PGconn* conn, const std::string& sql) {
    connection::Result res(PQexec(conn, sql.c_str()));
    EXPECT_EQ(PQresultStatus(res.get()), PGRES_TUPLES_OK) << PQerrorMessage(conn);
    return PQntuples(res.get()) > 0 ? PQgetvalue(res.get(), 0, 0) : "";
  }

  test_server::Server server_;
  std::unique_ptr<qel_protocol::testing::PluginChild> child_;
};

}  // namespace source_postgres::testing
