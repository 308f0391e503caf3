#include "plugins/destination-object-store/azure_blob/azure_settings.h"

#include "qel-protocol/plugin/interfaces.h"

namespace qel_destination_object_store::azure_blob {

namespace {

using qel_protocol::plugin::conn_bool;
using qel_protocol::plugin::conn_str;

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

std::map<std::string, std::string> parse_connection_string(std::string_view text) {
  std::map<std::string, std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(';', start), text.size());
    const std::string_view part = text.substr(start, end - start);
    start = end + 1;
    const auto eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(trim(part.substr(0, eq)));
    for (auto& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    parts[name] = std::string(trim(part.substr(eq + 1)));
  }
  return parts;
}

result::Result<AzureSettings> azure_settings(const qel_protocol::Json& connection) {
  std::optional<std::string> account = conn_str(connection, "account_name");
  std::optional<std::string> endpoint = conn_str(connection, "endpoint");
  AzureCredential credential = Anonymous{};
  if (auto text = conn_str(connection, "connection_string")) {
    const auto parts = parse_connection_string(*text);
    const auto part = [&](const char* name) -> std::optional<std::string> {
      const auto found = parts.find(name);
      if (found == parts.end()) return std::nullopt;
      return found->second;
    };
    if (auto name = part("accountname")) account = *name;
    if (auto blob = part("blobendpoint")) endpoint = *blob;
    if (auto key = part("accountkey")) credential = AccountKey{*key};
    else if (auto sas = part("sharedaccesssignature")) credential = SharedAccessSignature{*sas};
  } else if (auto sas = conn_str(connection, "sas_token")) {
    credential = SharedAccessSignature{sas->substr(std::min(sas->find_first_not_of('?'), sas->size()))};
  } else if (auto key = conn_str(connection, "access_key")) {
    credential = AccountKey{*key};
  } else if (conn_bool(connection, "use_managed_identity").value_or(false)) {
    credential = ManagedIdentity{};
  } else if (conn_bool(connection, "use_azure_cli").value_or(false)) {
    credential = AzureCli{};
  } else {
    return result::fail(
        "azure_blob needs `connection_string`, `sas_token`, `access_key`, `use_managed_identity: true` or "
        "`use_azure_cli: true`");
  }
  if (!account || account->empty())
    return result::fail("azure_blob needs `account_name` (or a connection string with AccountName)");
  AzureSettings settings{*account, endpoint.value_or("https://" + *account + ".blob.core.windows.net"),
                         std::move(credential)};
  while (!settings.endpoint.empty() && settings.endpoint.back() == '/') settings.endpoint.pop_back();
  return settings;
}

}  // namespace qel_destination_object_store::azure_blob
