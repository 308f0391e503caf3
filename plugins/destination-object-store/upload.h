#pragma once
// Streams a local file into an object store through a buffer of 8 MiB:
// a file smaller than the buffer goes up in one request; from the buffer's
// size on, as a multipart (block) upload in parts of the buffer's size,
// aborted when anything fails so that nothing half-written stays visible.
// The file is never held whole: memory stays at one buffer.
//
//   S3Writer writer(...);                                  // an ObjectWriter
//   auto done = upload_file("/tmp/out.csv", writer, "s3://b/k");
//   // errors: "can't read {path}: {why}", "upload to {location} failed: {why}"

#include <cstddef>
#include <string>
#include <string_view>

#include "result/result.h"

namespace qel_destination_object_store {

inline constexpr std::size_t kBufferBytes = 8 * 1024 * 1024;

/// One object store's requests for writing one object. Error texts are
/// the cause alone; `upload_file` puts the location before them.
class ObjectWriter {
 public:
  virtual ~ObjectWriter() = default;
  /// The whole object in one request.
  [[nodiscard]] virtual result::Result<void> put(std::string_view data) = 0;
  /// A multipart upload: `begin`, then `part` for each buffer in order
  /// (numbered from 1), then `complete`; `abort` after any failure.
  [[nodiscard]] virtual result::Result<void> begin() = 0;
  [[nodiscard]] virtual result::Result<void> part(int number, std::string_view data) = 0;
  [[nodiscard]] virtual result::Result<void> complete() = 0;
  /// Best effort: its outcome is not reported.
  virtual void abort() = 0;
};

/// Uploads the file at `local_path`; `location` names the object in texts.
/// `buffer_bytes` is for tests; deliveries use kBufferBytes.
[[nodiscard]] result::Result<void> upload_file(const std::string& local_path, ObjectWriter& writer,
                                               const std::string& location, std::size_t buffer_bytes = kBufferBytes);

}  // namespace qel_destination_object_store
