#pragma once
// SIGTERM for plugin programs whose work leaves something behind when cut
// short (an open multipart upload, a resumable session). Outside such work
// SIGTERM ends the program at once, as it always did. Inside a `StopScope`
// it only raises the stop flag: transfers that watch the flag end, the work
// removes what it created, and when the scope closes the program ends by
// the same signal, well within the two seconds the host waits before it
// kills a plugin.
//
//   plugin::stop_on_sigterm();            // once, before any thread starts
//   {
//     plugin::StopScope scope;            // SIGTERM now only raises the flag
//     http::Settings s{.stop = &plugin::stop_flag()};
//     ...                                 // on failure, remove what was created
//   }                                     // a SIGTERM that came ends the program here
//
// Thread-safe; the handler only touches lock-free atomics.

#include <atomic>

namespace qel_protocol::plugin {

/// Installs the SIGTERM handler.
void stop_on_sigterm();

/// True once SIGTERM came inside a `StopScope`.
const std::atomic<bool>& stop_flag();

class StopScope {
 public:
  StopScope();
  /// Ends the program by SIGTERM when the flag was raised.
  ~StopScope();
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;
};

}  // namespace qel_protocol::plugin
