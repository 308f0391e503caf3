#pragma once
// The serve loop: what a plugin program's `main` hands itself over to.
//
//   int main() {
//     MySource source;
//     qel_protocol::plugin::serve_source({"mydb", "0.0.1-alpha-6", {"check", "sessions"}}, source);
//   }
//
// It reads requests from standard input, answers on standard output,
// turns every failed operation into an `error` reply and keeps serving,
// and ends the process itself: 0 after `close` or at the end of input,
// 1 when a reply can't be written or the host speaks another protocol
// version, 2 when an incoming frame can't be read, 101 after an internal
// fault (an exception escaping plugin code: "plugin panicked: {}"), and
// 128 + the signal after a request that stopped on SIGTERM or SIGINT
// (stop.h). Before a delivery, remote paths and file names are checked
// (remote_name.h).

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qel-protocol/json.h"
#include "qel-protocol/kind.h"
#include "qel-protocol/plugin/interfaces.h"

namespace qel_protocol::plugin {

struct PluginMeta {
  std::string name;                       // as in `qel-<kind>-<name>`
  std::string version;                    // sent in the hello reply
  std::vector<std::string> capabilities;  // "validate" is added by the loop
};

/// The served plugin object and its kind; borrows the object.
class Handler {
 public:
  using Object = std::variant<Source*, Format*, Destination*>;
  explicit Handler(Source& source) : object_(&source) {}
  explicit Handler(Format& format) : object_(&format) {}
  explicit Handler(Destination& destination) : object_(&destination) {}

  Kind kind() const;
  const Object& object() const { return object_; }

  /// The option check of validate, write and deliver: the schema check
  /// first, then the plugin's own `validate` when that found nothing.
  std::vector<std::string> check(std::string_view plugin_name, const Json& options) const;

 private:
  Object object_;
};

[[noreturn]] void serve_source(const PluginMeta& meta, Source& source);
[[noreturn]] void serve_format(const PluginMeta& meta, Format& format);
[[noreturn]] void serve_destination(const PluginMeta& meta, Destination& destination);

/// Serves standard input and output; never returns.
[[noreturn]] void serve(const PluginMeta& meta, const Handler& handler);

}  // namespace qel_protocol::plugin
