#pragma once
// SIGINT and SIGTERM for the main program. `watch_signals` hands both to a
// thread of their own; when one comes, every plugin process still running
// is asked to end (SIGTERM) and killed two seconds later if it hasn't, and
// no new plugin starts. The owners of the handles then see their plugins
// gone, end their conversations as usual, and look at `interrupted` to stop
// taking on new work.
//
//   int main(...) {
//     host::watch_signals();        // first, before any other thread starts
//     ...
//     if (auto signal = host::interrupted()) return 128 + *signal;
//   }
//
// Thread-safe.

#include <sys/types.h>

#include <atomic>
#include <optional>

namespace qel_protocol::host {

/// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread
/// it starts afterwards) and starts the thread that waits for them. Call
/// once, from the main thread, before any other thread exists.
void watch_signals();

/// The signal that asked the program to stop, once one came.
std::optional<int> interrupted();

/// True once a signal came: for loops that look at it at every step, such
/// as the template renderer's. Lives as long as the program.
const std::atomic<bool>& stop_flag();

/// A descriptor that becomes readable once a signal came (and stays so),
/// for waits on other descriptors to end at once: poll it beside them.
/// -1 before `watch_signals`.
int wake_fd();

/// Keeps track of running plugin processes, for the signal thread. A child
/// registered after the signal is ended at once.
void child_started(pid_t pid);
void child_reaped(pid_t pid);

}  // namespace qel_protocol::host
