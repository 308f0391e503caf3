#pragma once
// The object stores this code base delivers to, and what each program
// built from it declares: plugin name, URL scheme, accepted path prefixes
// and the connection setting that names the default bucket.
//
//   const auto& s3 = backend_info(Backend::S3);
//   s3.scheme             // "s3"
//   connection_fields(Backend::S3)

#include <string_view>
#include <vector>

#include "qel-protocol/msg.h"

namespace qel_destination_object_store {

/// By the number a program's `main` passes to `serve`.
enum class Backend { S3 = 0, Gcs = 1, AzureBlob = 2 };

struct BackendInfo {
  std::string_view plugin_name;
  std::string_view scheme;
  std::vector<std::string_view> prefixes;  // tried in this order
  std::string_view bucket_key;             // the connection's default bucket
};

const BackendInfo& backend_info(Backend backend);

/// The connection settings the backend declares, in order.
std::vector<qel_protocol::msg::ConnectionField> connection_fields(Backend backend);

}  // namespace qel_destination_object_store
