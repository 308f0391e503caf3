#pragma once
// A destination plugin program driven over pipes, for the destination
// plugins' tests: hello on start, `deliver` requests, and the checks of
// their replies.
//
//   testing::DestinationChild plugin(path_to_program);
//   EXPECT_TRUE(testing::delivered(plugin.deliver(local, "r.csv", connection), "ftp://..."));
//   std::string warnings = plugin.finish();

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "qel-protocol/json.h"
#include "qel-protocol/tests/plugin_session.h"

namespace qel_protocol::testing {

/// A destination program that has answered `hello`, delivering one file at
/// a time.
class DestinationChild : public PluginSession {
 public:
  explicit DestinationChild(const std::string& path) : PluginSession(path) {}

  Json deliver(const std::string& local, const std::optional<std::string>& remote, const Json& connection) {
    start_delivery(local, remote, connection);
    return reply();
  }
  /// Sends the `deliver` request only: the test acts while it runs, then
  /// reads the answer with `reply`.
  void start_delivery(const std::string& local, const std::optional<std::string>& remote, const Json& connection) {
    Json message{{"type", "deliver"}, {"local_path", local}};
    if (remote) message["remote_path"] = *remote;
    message["connection"] = connection;
    message["options"] = Json::object();
    child().send(message);
  }
  /// Sends `close` and ends the program without waiting for its answer;
  /// returns what it wrote to standard error.
  std::string finish() {
    child().send(Json{{"type", "close"}});
    return PluginSession::finish();
  }
};

/// A `delivered` reply with this location.
inline ::testing::AssertionResult delivered(const Json& reply, const std::string& location) {
  if (reply.value("type", "") == "delivered" && reply.value("location", "") == location)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << reply.dump();
}
/// An `error` reply with exactly this message.
inline ::testing::AssertionResult failed(const Json& reply, const std::string& message) {
  if (reply.value("type", "") == "error" && reply.value("message", "") == message)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << reply.dump() << "\n  expected error: " << message;
}
/// An `error` reply whose message starts with `prefix`.
inline ::testing::AssertionResult failed_with(const Json& reply, const std::string& prefix) {
  if (reply.value("type", "") == "error" && reply.value("message", "").starts_with(prefix))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << reply.dump() << "\n  expected an error starting: " << prefix;
}

}  // namespace qel_protocol::testing
