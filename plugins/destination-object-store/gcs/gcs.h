#pragma once
// The Google Cloud Storage backend: a resumable upload over the JSON API.
// One POST opens a session, then the file goes up in 8 MiB chunks, each
// PUT announcing its byte range; a 308 answer says how much the service
// holds (its `Range` header) and the next chunk starts there.
//
//   auto location = deliver_gcs(target, "/tmp/out.csv", connection);   // "gs://b/k"
//
// The session URL is a capability (it holds the upload id): it is kept out
// of error texts, and the bearer token goes to it only when its scheme,
// host and port are the base URL's. A failed upload cancels its session
// (DELETE) where it can.

#include <string>

#include "http/client.h"
#include "plugins/destination-object-store/target.h"
#include "plugins/destination-object-store/upload.h"
#include "qel-protocol/json.h"
#include "result/result.h"

namespace qel_destination_object_store::gcs {

/// `settings` is for tests (short time-outs); deliveries use those of
/// every delivery request, ended by a stop.
[[nodiscard]] result::Result<std::string> deliver_gcs(const Target& target, const std::string& local_path,
                                                      const qel_protocol::Json& connection,
                                                      const http::Settings& settings = transfer_settings());

/// The base URL: `endpoint`, else the key file's `gcs_base_url`, else the
/// public one; trailing "/" removed.
std::string gcs_base_url(const qel_protocol::Json& connection);

}  // namespace qel_destination_object_store::gcs
