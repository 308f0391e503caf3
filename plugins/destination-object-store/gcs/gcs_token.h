#pragma once
// A bearer token for Google Cloud Storage (scope devstorage.read_write):
//
// - a service-account key (the file `service_account_key_path`, else the
//   JSON text `service_account_key`): a JWT signed RS256 with the key's
//   private key (iss = client_email, aud = token_uri, one hour), exchanged
//   at the key's `token_uri`;
// - else the application default credentials: the key file named by
//   GOOGLE_APPLICATION_CREDENTIALS (a service account, or `authorized_user`
//   with a refresh token), else gcloud's well-known file
//   (`$CLOUDSDK_CONFIG` or ~/.config/gcloud, application_default_credentials.json),
//   else the metadata server at GCE_METADATA_HOST (default
//   169.254.169.254), plain http there only to loopback or link-local hosts.
//
// Plain http to a token endpoint only where the key file writes it so.
// Errors are the cause alone; the caller puts "GCS credentials: " before it.

#include <optional>
#include <string>

#include "http/client.h"
#include "plugins/destination-object-store/upload.h"
#include "result/result.h"

namespace qel_destination_object_store::gcs {

struct GcsKeySource {
  std::optional<std::string> key_path;  // service_account_key_path
  std::optional<std::string> key_json;  // service_account_key, used only without a path
};

[[nodiscard]] result::Result<std::string> gcs_token(const GcsKeySource& source,
                                                   const http::Settings& settings = transfer_settings());

namespace detail {
/// The signed JWT assertion for a service-account key's JSON object.
result::Result<std::string> service_account_assertion(const std::string& client_email, const std::string& private_key_pem,
                                                      const std::string& token_uri, std::time_t now);
}  // namespace detail

}  // namespace qel_destination_object_store::gcs
