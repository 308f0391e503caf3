#pragma once
// A statement outlives its client on the server until the server is asked
// to stop it: a plugin ended by SIGTERM (qel interrupted, or qel gone) or
// SIGINT (Ctrl-C at the terminal) would leave it running there, holding a
// connection. With `install`, either signal first sends a cancel request
// for the statement of the open session, then ends the plugin by the
// signal as before; the connection closes with the process.
//
//   int main() {
//     cancel::install();
//     ...
//   }
//   cancel::Watch watch(conn);  // while `conn` is open
//
// Thread-safe.

#include <libpq-fe.h>

namespace source_postgres::cancel {

/// Sets the handlers of SIGTERM and SIGINT, unless the signal is ignored.
void install();

/// Makes `conn` the connection whose statement a signal cancels, for as
/// long as it lives; the newest of several wins.
class Watch {
 public:
  explicit Watch(PGconn* conn);
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

 private:
  PGcancel* cancel_;
};

}  // namespace source_postgres::cancel
