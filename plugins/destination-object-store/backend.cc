/*
 * Holds the fixed facts about each object store: backend_info gives its names and path prefixes,
 * connection_fields the settings a user fills in. The two must agree, as each bucket_key is also
 * the name of a field declared below.
 */
#include "plugins/destination-object-store/backend.h"

namespace qel_destination_object_store {

using qel_protocol::msg::ConnectionField;

// The entries are function-local statics, so the returned reference stays valid for later use. The
// return after the switch is reached only by a value outside the enumerators, such as a cast from
// 7, which is treated as S3.
const BackendInfo& backend_info(Backend backend) {
  static const BackendInfo s3{"s3", "s3", {"s3://"}, "bucket"};
  static const BackendInfo gcs{"gcs", "gs", {"gs://"}, "bucket"};
  static const BackendInfo azure{"azure_blob", "az", {"az://", "azure://"}, "container"};
  switch (backend) {
    case Backend::S3: return s3;
    case Backend::Gcs: return gcs;
    case Backend::AzureBlob: return azure;
  }
  return s3;
}

std::vector<ConnectionField> connection_fields(Backend backend) {
  std::vector<ConnectionField> fields;
  // Flags are set on the element just appended; a field is optional unless the last argument says
  // otherwise.
  const auto add = [&](std::string name, std::string description, bool secret, bool required = false) {
    fields.emplace_back(std::move(name), std::move(description));
    fields.back().secret = secret;
    fields.back().required = required;
  };
  switch (backend) {
    case Backend::S3:
      add("bucket", "default bucket (or use s3://bucket/... paths)", false);
      add("region", "AWS region, e.g. ap-southeast-2", false);
      add("access_key_id", "access key id (leave empty to use the ambient credential chain)", true);
      add("secret_access_key", "secret access key", true);
      break;
    case Backend::Gcs:
      add("bucket", "default bucket (or use gs://bucket/... paths)", false);
      // Not secret, because the setting holds a path and not the key itself.
      add("service_account_key_path", "service-account key file (empty: application default credentials)", false);
      break;
    case Backend::AzureBlob:
      add("account_name", "storage account name", false, true);
      add("container", "default container (or use az://container/... paths)", false);
      add("connection_string", "connection string (or set sas_token / access_key)", true);
      break;
  }
  return fields;
}

}  // namespace qel_destination_object_store
