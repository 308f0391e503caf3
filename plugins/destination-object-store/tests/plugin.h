#pragma once
// Test helpers: one of this folder's programs driven over pipes as the host
// would, and files to deliver.

#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qel-protocol/json.h"
#include "qel-protocol/tests/plugin_session.h"
#include "testsupport/peer.h"
#include "testsupport/temp_dir.h"

namespace qel_destination_object_store::testing {

using qel_protocol::Json;

/// A started program that has answered `hello`; closed at the end.
class Plugin : public qel_protocol::testing::PluginSession {
 public:
  explicit Plugin(const std::string& name)
      : PluginSession(std::string(QEL_BINARY_DIR) + "/plugins/destination-object-store/qel-destination-" + name) {}
  ~Plugin() { close(); }

  /// The location text of a delivered file, or the error text prefixed "error: ".
  std::string deliver(const std::string& local, const std::optional<std::string>& remote, const Json& connection) {
    Json message = {{"type", "deliver"}, {"local_path", local}, {"connection", connection}};
    if (remote) message["remote_path"] = *remote;
    const Json answer = request(message);
    if (answer["type"] == "delivered") return answer["location"];
    if (answer["type"] == "error") return "error: " + answer["message"].get<std::string>();
    throw std::runtime_error("unexpected reply: " + answer.dump());
  }

  /// The most memory the running program has held (VmHWM), in KiB.
  long peak_memory_kib() {
    std::ifstream status(fmt::format("/proc/{}/status", child().pid()));
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    throw std::runtime_error("no VmHWM for the plugin");
  }
};

/// A test peer's setting from the environment `scripts/test` prepared; a
/// missing one fails the test (it never skips).
inline std::string peer_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0')
    throw std::runtime_error(std::string(name) + " isn't set: start the test peers (scripts/test does)");
  return value;
}

/// `size` bytes of a pattern that differs from part to part.
inline std::string pattern(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + (i / 7 + i / 8191) % 26);
  return data;
}

using testsupport::TempDir;

/// tests/recording_proxy.py in front of `upstream`: what went out, and
/// requests made to fail (see the script for the modes).
class RecordingProxy {
 public:
  RecordingProxy(const std::string& upstream, const std::string& mode)
      : peer_({"/usr/bin/python3", "-u", QEL_SOURCE_DIR "/plugins/destination-object-store/tests/recording_proxy.py",
               upstream, (dir_.path() / "requests.log").string(), mode}),
        url_(fmt::format("http://127.0.0.1:{}", peer_.port())) {}
  const std::string& url() const { return url_; }
  /// "METHOD path?query" of each request, in order.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    std::ifstream log(dir_.path() / "requests.log");
    for (std::string line; std::getline(log, line);) {
      const auto entry = nlohmann::json::parse(line);
      out.push_back(entry["method"].get<std::string>() + " " + entry["path"].get<std::string>());
    }
    return out;
  }

 private:
  TempDir dir_;
  testsupport::Peer peer_;
  std::string url_;
};

}  // namespace qel_destination_object_store::testing
