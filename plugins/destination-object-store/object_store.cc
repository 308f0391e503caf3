#include "plugins/destination-object-store/object_store.h"

#include <cstdlib>

#include "http/secrets.h"
#include "plugins/destination-object-store/azure_blob/azure.h"
#include "plugins/destination-object-store/gcs/gcs.h"
#include "plugins/destination-object-store/s3/s3.h"
#include "plugins/destination-object-store/target.h"
#include "qel-protocol/plugin/serve.h"
#include "qel-protocol/plugin/stop.h"

namespace qel_destination_object_store {

std::vector<qel_protocol::msg::ConnectionField> ObjectStoreDestination::connection_fields() {
  return qel_destination_object_store::connection_fields(backend_);
}

result::Result<std::string> ObjectStoreDestination::deliver(const std::string& local_path,
                                                            const std::optional<std::string>& remote_path,
                                                            const qel_protocol::Json& connection) {
  auto target = resolve_target(backend_, remote_path, connection);
  if (!target) return tl::unexpected(target.error());
  // From here SIGTERM stops the transfer; the backend removes what the
  // upload created, and the serve loop ends the program after the reply.
  qel_protocol::plugin::stop::Watch watch;
  result::Result<std::string> delivered = result::fail("unknown object store");
  switch (backend_) {
    case Backend::S3: delivered = s3::deliver_s3(*target, local_path, connection); break;
    case Backend::Gcs: delivered = gcs::deliver_gcs(*target, local_path, connection); break;
    case Backend::AzureBlob: delivered = azure_blob::deliver_azure(*target, local_path, connection); break;
  }
  // Endpoints and token URLs may carry a password ("https://user:pass@host"):
  // whatever names them, the reply never shows it.
  if (!delivered) return result::fail(http::hide_user_info(delivered.error().message));
  return delivered;
}

void serve(int backend_number) {
  if (backend_number < 0 || backend_number > 2) std::abort();  // a programming error in a main
  const auto backend = static_cast<Backend>(backend_number);
  ObjectStoreDestination destination(backend);
  qel_protocol::plugin::serve_destination(
      {std::string(backend_info(backend).plugin_name), "0.0.1-alpha-6", {}}, destination);
}

}  // namespace qel_destination_object_store
