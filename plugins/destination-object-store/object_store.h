#pragma once
// The object-store destination: one plugin object for every store, told
// its backend by the program's `main`.
//
//   int main() { qel_destination_object_store::serve(0); }   // qel-destination-s3

#include <optional>
#include <string>
#include <vector>

#include "plugins/destination-object-store/backend.h"
#include "qel-protocol/plugin/interfaces.h"

namespace qel_destination_object_store {

class ObjectStoreDestination : public qel_protocol::plugin::Destination {
 public:
  explicit ObjectStoreDestination(Backend backend) : backend_(backend) {}

  std::vector<qel_protocol::msg::ConnectionField> connection_fields() override;
  result::Result<std::string> deliver(const std::string& local_path, const std::optional<std::string>& remote_path,
                                      const qel_protocol::Json& connection) override;

 private:
  Backend backend_;
};

/// The entry of every program of this code base: serves the backend
/// numbered `backend_number` (0 S3, 1 GCS, 2 Azure Blob) and never returns.
[[noreturn]] void serve(int backend_number);

}  // namespace qel_destination_object_store
