/*
 * Reads a file buffer by buffer and hands it to an `ObjectWriter`, either as one put or as
 * numbered parts, each sent from its own thread. The calling thread does all the reading and
 * settles parts oldest first, which bounds the memory and fixes which error is reported. Settings
 * for transfers and cleanup, and the pool that lends HTTP clients to concurrent requests, complete
 * it.
 */
#include "plugins/destination-object-store/upload.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <future>
#include <optional>

#include "plugins/destination-object-store/local_file.h"
#include "qel-protocol/plugin/idle_limit.h"
#include "qel-protocol/plugin/stop.h"

namespace qel_destination_object_store {

namespace {

/// A part on its way: its buffer stays alive until the request is done.
struct InFlight {
  // Has to stand before `done`: members are destroyed in reverse, and the future of `std::async`
  // waits for its thread when destroyed, so the buffer outlives the request that reads it.
  std::unique_ptr<std::string> buffer;
  std::future<result::Result<void>> done;
};

}  // namespace

result::Result<void> upload_file(const std::string& local_path, ObjectWriter& writer, const std::string& location,
                                 std::size_t buffer_bytes, int parts_in_flight) {
  LocalFile file(local_path);
  if (!file.ok()) return result::fail("can't read {}: {}", local_path, std::strerror(errno));
  const auto failed = [&](const std::string& why) { return result::fail("upload to {} failed: {}", location, why); };

  auto buffer = std::make_unique<std::string>(buffer_bytes, '\0');
  long n = file.fill(*buffer);
  if (n < 0) return failed(std::strerror(static_cast<int>(-n)));
  // A short fill means the file has ended. A file of exactly the buffer's size takes the multipart
  // way.
  if (static_cast<std::size_t>(n) < buffer_bytes) {
    auto put = writer.put(std::string_view(buffer->data(), static_cast<std::size_t>(n)));
    if (!put) return failed(put.error().message);
    return {};
  }

  // A failed `begin` returns without `abort`, as no upload was opened.
  if (auto begun = writer.begin(); !begun) return failed(begun.error().message);
  std::deque<InFlight> flight;
  std::vector<std::unique_ptr<std::string>> spare;
  std::optional<std::string> error;  // the first failure, in part order
  // Waits for the oldest part; its buffer becomes spare.
  const auto settle_oldest = [&] {
    auto done = flight.front().done.get();
    // Later failures are dropped, so the error kept is that of the lowest failing part.
    if (!done && !error) error = done.error().message;
    spare.push_back(std::move(flight.front().buffer));
    flight.pop_front();
  };
  int number = 1;
  while (!error) {
    // Taken before the buffer moves into `flight`. Moving the unique_ptr leaves the string where
    // it is, so the view stays valid.
    const std::string_view data(buffer->data(), static_cast<std::size_t>(n));
    const int this_part = number++;
    flight.push_back({std::move(buffer), std::async(std::launch::async, [&writer, this_part, data] {
                        return writer.part(this_part, data);
                      })});
    if (static_cast<std::size_t>(n) < buffer_bytes) break;
    // Settling before the next read keeps the buffers at `parts_in_flight` in number; with 1,
    // parts run strictly one after another.
    if (static_cast<int>(flight.size()) >= parts_in_flight) settle_oldest();
    if (error) break;
    if (!spare.empty()) {
      buffer = std::move(spare.back());
      spare.pop_back();
    } else {
      buffer = std::make_unique<std::string>(buffer_bytes, '\0');
    }
    n = file.fill(*buffer);
    if (n < 0) error = std::strerror(static_cast<int>(-n));
    // A file that is a whole multiple of the buffer ends here, without an empty last part.
    if (n == 0) break;
  }
  while (!flight.empty()) settle_oldest();
  // The flight is empty by now, so neither `complete` nor `abort` overlaps a running part.
  if (!error) {
    if (auto done = writer.complete(); !done) error = done.error().message;
  }
  if (error) {
    writer.abort();
    return failed(*error);
  }
  return {};
}

bool stopping() { return qel_protocol::plugin::stop::requested().has_value(); }

http::Settings transfer_settings() {
  // The HTTP layer's window and deadline, through the runtime's idle limit
  // so that the test suite can shorten them as it does every other wait.
  const http::Settings standard;
  // Rounded up, so that a limit of 200 ms becomes 1 s and not 0.
  const auto limit = [](std::chrono::seconds value) {
    return std::chrono::ceil<std::chrono::seconds>(qel_protocol::plugin::idle_limit(value));
  };
  return http::Settings{.low_speed_time = limit(standard.low_speed_time),
                        .small_request_timeout = limit(standard.small_request_timeout),
                        .stop = stopping};
}

http::Settings cleanup_settings() {
  if (!stopping()) return {};
  return http::Settings{.connect_timeout = std::chrono::milliseconds(700),
                        .total_timeout = std::chrono::milliseconds(700)};
}

ClientPool::Lease ClientPool::lease() {
  std::unique_ptr<http::Client> client;
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      client = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  // Created outside the lock, so other borrowers don't wait for it.
  if (!client) client = std::make_unique<http::Client>(settings_);
  // `Lease` can't be copied; returning it works because it is built directly in the caller's
  // place. The pool has to outlive it.
  return Lease(*this, std::move(client));
}

void ClientPool::give_back(std::unique_ptr<http::Client> client) {
  if (!client) return;
  std::lock_guard lock(mutex_);
  idle_.push_back(std::move(client));
}

}  // namespace qel_destination_object_store
