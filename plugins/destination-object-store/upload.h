#pragma once
// Streams a local file into an object store through buffers of 8 MiB:
// a file smaller than one buffer goes up in one request; from the buffer's
// size on, as a multipart (block) upload in parts of the buffer's size,
// up to three parts in flight at once, aborted when anything fails so that
// nothing half-written stays visible. The file is never held whole: memory
// stays at the buffers in flight.
//
//   S3Writer writer(...);                                  // an ObjectWriter
//   auto done = upload_file("/tmp/out.csv", writer, "s3://b/k");
//   // errors: "can't read {path}: {why}", "upload to {location} failed: {why}"

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "http/client.h"
#include "result/result.h"

namespace qel_destination_object_store {

inline constexpr std::size_t kBufferBytes = 8 * 1024 * 1024;
inline constexpr int kPartsInFlight = 3;

/// One object store's requests for writing one object. Error texts are
/// the cause alone; `upload_file` puts the location before them.
class ObjectWriter {
 public:
  virtual ~ObjectWriter() = default;
  /// The whole object in one request.
  [[nodiscard]] virtual result::Result<void> put(std::string_view data) = 0;
  /// A multipart upload: `begin`, then `part` for each buffer (numbered
  /// from 1; several may run at once, from different threads), then
  /// `complete`; `abort` after any failure, once no part runs any more.
  [[nodiscard]] virtual result::Result<void> begin() = 0;
  [[nodiscard]] virtual result::Result<void> part(int number, std::string_view data) = 0;
  [[nodiscard]] virtual result::Result<void> complete() = 0;
  /// Best effort: its outcome is not reported.
  virtual void abort() = 0;
};

/// Uploads the file at `local_path`; `location` names the object in texts.
/// `buffer_bytes` and `parts_in_flight` are for tests.
[[nodiscard]] result::Result<void> upload_file(const std::string& local_path, ObjectWriter& writer,
                                               const std::string& location, std::size_t buffer_bytes = kBufferBytes,
                                               int parts_in_flight = kPartsInFlight);

/// Whether a signal asked the program to stop during a delivery.
bool stopping();

/// The settings of a delivery's requests (credentials and upload alike):
/// the HTTP layer's limits (QEL_TEST_IDLE_LIMIT_MS shortens its rate window
/// and deadline in tests), and an end as soon as the program is asked to
/// stop (SIGTERM).
http::Settings transfer_settings();

/// The settings of a request that removes what a failed upload created.
/// When the program is stopping, 700 ms in all and no stop check, so that it
/// still goes out: seeing the stop can take a second while a transfer
/// waits, and the host kills a plugin two seconds after SIGTERM.
http::Settings cleanup_settings();

/// HTTP clients for requests that run at once, each keeping its connection
/// open for the next borrower. Thread-safe.
class ClientPool {
 public:
  /// A client for the caller's request, given back when the lease ends.
  class Lease {
   public:
    Lease(ClientPool& pool, std::unique_ptr<http::Client> client) : pool_(pool), client_(std::move(client)) {}
    ~Lease() { pool_.give_back(std::move(client_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    http::Client& operator*() { return *client_; }
    http::Client* operator->() { return client_.get(); }

   private:
    ClientPool& pool_;
    std::unique_ptr<http::Client> client_;
  };

  explicit ClientPool(http::Settings settings = transfer_settings()) : settings_(settings) {}
  Lease lease();

 private:
  void give_back(std::unique_ptr<http::Client> client);
  http::Settings settings_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<http::Client>> idle_;
};

}  // namespace qel_destination_object_store
