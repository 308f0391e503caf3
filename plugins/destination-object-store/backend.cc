#include "plugins/destination-object-store/backend.h"

namespace qel_destination_object_store {

using qel_protocol::msg::ConnectionField;

const BackendInfo& backend_info(Backend backend) {
  static const BackendInfo s3{"s3", "s3", {"s3://"}, "bucket"};
  switch (backend) {
    case Backend::S3: return s3;
  }
  return s3;
}

std::vector<ConnectionField> connection_fields(Backend backend) {
  std::vector<ConnectionField> fields;
  const auto add = [&](std::string name, std::string description, bool secret) {
    fields.emplace_back(std::move(name), std::move(description));
    fields.back().secret = secret;
  };
  switch (backend) {
    case Backend::S3:
      add("bucket", "default bucket (or use s3://bucket/... paths)", false);
      add("region", "AWS region, e.g. ap-southeast-2", false);
      add("access_key_id", "access key id (leave empty to use the ambient credential chain)", true);
      add("secret_access_key", "secret access key", true);
      break;
  }
  return fields;
}

}  // namespace qel_destination_object_store
