#include "plugins/destination-object-store/azure_blob/azure_settings.h"

#include <gtest/gtest.h>

namespace qel_destination_object_store::azure_blob {
namespace {

using qel_protocol::Json;

TEST(AzureSettings, ConnectionStringParts) {
  const auto parts = parse_connection_string(
      " AccountName = acc ;ACCOUNTKEY=a2V5==;junk;BlobEndpoint=http://h/acc; accountname=later ;=nameless");
  EXPECT_EQ(parts, (std::map<std::string, std::string>{
                       {"accountname", "later"}, {"accountkey", "a2V5=="}, {"blobendpoint", "http://h/acc"}, {"", "nameless"}}));
}

TEST(AzureSettings, TheFirstCredentialChoiceWins) {
  const struct {
    std::string name;
    Json connection;
    std::string want;  // "account endpoint kind detail" or the error
  } cases[] = {
      {"connection string over everything",
       {{"account_name", "a"}, {"endpoint", "https://e/"}, {"sas_token", "sv=1"},
        {"connection_string", "AccountName=b;AccountKey=k==;BlobEndpoint=http://c/b/"}},
       "b http://c/b key k=="},
      {"connection string without key or signature", {{"account_name", "a"}, {"connection_string", "EndpointSuffix=x"}},
       "a https://a.blob.core.windows.net anonymous "},
      {"signature in a connection string", {{"account_name", "a"}, {"connection_string", "SharedAccessSignature=?sv=2"}},
       "a https://a.blob.core.windows.net sas ?sv=2"},
      {"sas token", {{"account_name", "a"}, {"sas_token", "??sv=1&sig=x"}, {"access_key", "k"}},
       "a https://a.blob.core.windows.net sas sv=1&sig=x"},
      {"access key", {{"account_name", "a"}, {"access_key", "k"}, {"use_managed_identity", true}},
       "a https://a.blob.core.windows.net key k"},
      {"managed identity", {{"account_name", "a"}, {"use_managed_identity", "1"}, {"use_azure_cli", true}},
       "a https://a.blob.core.windows.net managed "},
      {"azure cli", {{"account_name", "a"}, {"use_managed_identity", "Yes"}, {"use_azure_cli", "true"}},
       "a https://a.blob.core.windows.net cli "},
      {"nothing", {{"account_name", "a"}, {"use_azure_cli", false}},
       "azure_blob needs `connection_string`, `sas_token`, `access_key`, `use_managed_identity: true` or "
       "`use_azure_cli: true`"},
      {"no account", {{"access_key", "k"}}, "azure_blob needs `account_name` (or a connection string with AccountName)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = azure_settings(c.connection);
    if (!got) {
      EXPECT_EQ(got.error().message, c.want);
      continue;
    }
    std::string kind = std::visit(
        [](const auto& credential) -> std::string {
          using T = std::decay_t<decltype(credential)>;
          if constexpr (std::is_same_v<T, AccountKey>) return "key " + credential.key;
          else if constexpr (std::is_same_v<T, SharedAccessSignature>) return "sas " + credential.query;
          else if constexpr (std::is_same_v<T, ManagedIdentity>) return "managed ";
          else if constexpr (std::is_same_v<T, AzureCli>) return "cli ";
          else return "anonymous ";
        },
        got->credential);
    EXPECT_EQ(got->account + " " + got->endpoint + " " + kind, c.want);
  }
}

}  // namespace
}  // namespace qel_destination_object_store::azure_blob
