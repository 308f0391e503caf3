#pragma once
// A destination plugin program driven over pipes, for the destination
// plugins' tests: hello on start, `deliver` requests, and the checks of
// their replies.
//
//   testing::DestinationChild plugin(path_to_program);
//   EXPECT_TRUE(testing::delivered(plugin.deliver(local, "r.csv", connection), "ftp://..."));
//   std::string warnings = plugin.finish();

#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "qel-protocol/json.h"
#include "qel-protocol/tests/plugin_child.h"

namespace qel_protocol::testing {

class DestinationChild {
 public:
  explicit DestinationChild(const std::string& path) : child_(path) {
    hello_ = request({{"type", "hello"}, {"min_version", 0}, {"max_version", 0}, {"core_version", "test"}});
  }

  Json request(const Json& message) {
    child_.send(message);
    auto frame = child_.read();
    if (!frame) throw std::runtime_error("no reply: " + frame.error().to_string());
    return std::get<frame::Frame::Json>(frame->value).value;
  }
  Json deliver(const std::string& local, const std::optional<std::string>& remote, const Json& connection) {
    Json message{{"type", "deliver"}, {"local_path", local}};
    if (remote) message["remote_path"] = *remote;
    message["connection"] = connection;
    message["options"] = Json::object();
    return request(message);
  }
  /// Ends the program; returns what it wrote to standard error.
  std::string finish() {
    child_.send(Json{{"type", "close"}});
    child_.close_input();
    EXPECT_EQ(child_.wait(), 0);
    return child_.stderr_text();
  }
  const Json& hello() const { return hello_; }

 private:
  PluginChild child_;
  Json hello_;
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
