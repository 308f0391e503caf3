#pragma once
// An Azure Blob destination's settings: account, endpoint and the one
// credential the profile chooses, in this order: `connection_string`,
// `sas_token`, `access_key`, `use_managed_identity`, `use_azure_cli`.
//
//   auto s = azure_settings(connection);
//   std::get_if<AccountKey>(&s->credential)
//
// A connection string is "name=value" parts split at ";", each at its
// first "=" (values keep further "="), names trimmed and lower-cased,
// values trimmed, later parts winning; only AccountName, AccountKey,
// SharedAccessSignature and BlobEndpoint are read. One with neither key
// nor signature means anonymous access (a public container).

#include <map>
#include <optional>
#include <string>
#include <variant>

#include "qel-protocol/json.h"
#include "result/result.h"

namespace qel_destination_object_store::azure_blob {

struct AccountKey {
  std::string key;  // base64, as the portal shows it
};
struct SharedAccessSignature {
  std::string query;  // without a leading "?"
};
struct ManagedIdentity {};
struct AzureCli {};
struct Anonymous {};

using AzureCredential = std::variant<AccountKey, SharedAccessSignature, ManagedIdentity, AzureCli, Anonymous>;

struct AzureSettings {
  std::string account;
  std::string endpoint;  // without trailing "/"; the public one by default
  AzureCredential credential;
};

[[nodiscard]] result::Result<AzureSettings> azure_settings(const qel_protocol::Json& connection);

/// The parts of a connection string by lower-case name.
std::map<std::string, std::string> parse_connection_string(std::string_view text);

}  // namespace qel_destination_object_store::azure_blob
