#pragma once
// The Azure Blob store: Put Blob for a file under the buffer size, else
// Put Block for each 8 MiB part and Put Block List to commit them.
// Uncommitted blocks are invisible and expire on their own, so a failed
// upload leaves nothing to see and needs no abort request.
//
//   auto location = deliver_azure(target, "/tmp/out.csv", connection);

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/client.h"
#include "http/secrets.h"
#include "plugins/destination-object-store/azure_blob/azure_settings.h"
#include "plugins/destination-object-store/target.h"
#include "plugins/destination-object-store/upload.h"
#include "qel-protocol/json.h"
#include "result/result.h"

namespace qel_destination_object_store::azure_blob {

/// Writes one blob. Borrows everything it is given for its lifetime.
/// Blocks may be sent from several threads.
class AzureWriter : public ObjectWriter {
 public:
  /// `key` is the decoded account key (AccountKey); `bearer` the token
  /// (managed identity, Azure CLI).
  /// `content_type` labels the blob.
  AzureWriter(const AzureSettings& settings, std::string key, std::optional<std::string> bearer, const Target& target,
              std::string_view content_type, const http::Secrets& secrets);

  result::Result<void> put(std::string_view data) override;
  result::Result<void> begin() override;
  result::Result<void> part(int number, std::string_view data) override;
  result::Result<void> complete() override;
  void abort() override {}

 private:
  result::Result<void> send(const std::string& query, std::string_view body, std::vector<http::Header> headers);

  ClientPool clients_;
  const AzureSettings& settings_;
  std::string key_;
  std::optional<std::string> bearer_;
  std::string url_;
  std::string content_type_;
  const http::Secrets& secrets_;
  std::mutex mutex_;  // guards block_ids_
  std::vector<std::string> block_ids_;  // by block number - 1
};

[[nodiscard]] result::Result<std::string> deliver_azure(const Target& target, const std::string& local_path,
                                                        const qel_protocol::Json& connection);

}  // namespace qel_destination_object_store::azure_blob
