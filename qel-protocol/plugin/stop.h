#pragma once
// SIGTERM and SIGINT in a plugin program. The host ends a run by sending
// its plugins SIGTERM and kills them two seconds later; a delivery that
// can clean up after itself (remove a partial remote file) asks for the
// signal instead of dying at once:
//
//   result::Result<std::string> deliver(...) {
//     plugin::stop::Watch watch;              // from here on, SIGTERM only asks
//     for (...) {
//       if (auto signal = plugin::stop::requested()) return fail_and_clean_up(*signal);
//       ...
//     }
//   }
//
// Outside a `Watch` the signals keep their default action, so a plugin
// that doesn't look ends at once as before. The serve loop ends the
// program (status 128 + the signal) once the reply to the interrupted
// request is out. Waits inside a `Watch` must wake often enough to look
// (poll in slices): a blocking call is not woken. Thread-safe.

#include <optional>

namespace qel_protocol::plugin::stop {

/// Installs the handlers; the serve loop calls it before serving. A signal
/// that is ignored, or that the program already handles, is left alone.
void install();

/// The signal that asked the program to stop while a `Watch` was alive.
std::optional<int> requested();

/// While one exists, SIGTERM and SIGINT only set `requested`.
class Watch {
 public:
  Watch();
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
};

}  // namespace qel_protocol::plugin::stop
