#pragma once
// Where a delivery goes: the bucket (an Azure container) and object key a
// rendered destination path names, by the store's path rules.
//
//   auto t = resolve_target(Backend::S3, "s3://reports/2026/q1", connection);
//   t->bucket     // "reports"
//   t->key        // "2026/q1"
//   t->location   // "s3://reports/2026/q1", the delivery's reply
//
// A path with the store's prefix names its bucket; a bare key goes to the
// connection's default bucket, leading "/" removed. The object path a
// store addresses is the key's segments without empty ones. Keys that
// would address the bucket itself (no segment left) or climb between
// folders ("." or ".." segments, which HTTP stacks collapse) are refused.

#include <optional>
#include <string>

#include "plugins/destination-object-store/backend.h"
#include "qel-protocol/json.h"
#include "result/result.h"

namespace qel_destination_object_store {

struct Target {
  std::string bucket;
  std::string key;          // as the path gave it
  std::string object_path;  // the key's non-empty segments joined by "/"
  std::string location;     // "{scheme}://{bucket}/{key}"
};

[[nodiscard]] result::Result<Target> resolve_target(Backend backend, const std::optional<std::string>& remote_path,
                                                    const qel_protocol::Json& connection);

}  // namespace qel_destination_object_store
