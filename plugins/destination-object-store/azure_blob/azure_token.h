#pragma once
// Bearer tokens for Azure Storage (resource https://storage.azure.com/).
//
// Managed identity, first that applies:
//   1. IDENTITY_ENDPOINT with IDENTITY_HEADER (App Service, Container Apps,
//      Arc): GET {IDENTITY_ENDPOINT}?api-version=2019-08-01&resource=...;
//   2. workload identity: AZURE_FEDERATED_TOKEN_FILE, AZURE_CLIENT_ID and
//      AZURE_TENANT_ID, exchanged at AZURE_AUTHORITY_HOST (default
//      https://login.microsoftonline.com);
//   3. the instance metadata service at AZURE_POD_IDENTITY_AUTHORITY_HOST
//      (default http://169.254.169.254), AZURE_CLIENT_ID naming a
//      user-assigned identity; 1-second time-out.
// Plain http only to loopback or link-local addresses.
//
// Azure CLI: `az account get-access-token --resource https://storage.azure.com/ -o json`,
// run from an argument vector through PATH; neither its output nor its
// standard error is ever shown.

#include <string>

#include "result/result.h"

namespace qel_destination_object_store::azure_blob {

[[nodiscard]] result::Result<std::string> managed_identity_token();
[[nodiscard]] result::Result<std::string> azure_cli_token();

}  // namespace qel_destination_object_store::azure_blob
