#pragma once
// A plugin program driven over pipes in JSON messages, for the plugins'
// tests: hello on start, requests and their replies, deliveries, and the two
// ways a conversation ends.
//
//   testing::PluginSession plugin(path_to_program);
//   Json described = plugin.request({{"type", "describe"}});
//   plugin.close();                 // `close`, its `ok`, then exit status 0

#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "qel-protocol/json.h"
#include "qel-protocol/tests/plugin_child.h"

namespace qel_protocol::testing {

class PluginSession {
 public:
  explicit PluginSession(const std::string& path) : child_(path) {
    hello_ = request({{"type", "hello"}, {"min_version", 0}, {"max_version", 0}, {"core_version", "test"}});
  }

  Json request(const Json& message) {
    child_.send(message);
    return reply();
  }
  /// The next frame, which must be a J frame.
  Json reply() {
    auto frame = child_.read();
    if (!frame) throw std::runtime_error("no reply: " + frame.error().to_string());
    return std::get<frame::Frame::Json>(frame->value).value;
  }
  /// The reply to one `deliver` of `files` (each sent as its local path).
  Json deliver(const std::vector<std::string>& files, const Json& connection, const Json& options = Json::object()) {
    Json list = Json::array();
    for (const auto& f : files) list.push_back({{"local_path", f}});
    return request({{"type", "deliver"}, {"files", list}, {"connection", connection}, {"options", options}});
  }

  /// Sends `close`, expects `ok`, then ends as `finish` does.
  void close() {
    child_.send(Json{{"type", "close"}});
    EXPECT_EQ(reply()["type"], "ok");
    finish();
  }
  /// Ends the program's input and expects exit status 0 (the first time);
  /// returns what the program wrote to standard error.
  std::string finish() {
    if (!finished_) {
      child_.close_input();
      EXPECT_EQ(child_.wait(), 0);
      finished_ = true;
    }
    return child_.stderr_text();
  }

  PluginChild& child() { return child_; }
  const Json& hello() const { return hello_; }

 private:
  PluginChild child_;
  Json hello_;
  bool finished_ = false;
};

}  // namespace qel_protocol::testing
