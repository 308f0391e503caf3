#pragma once
// Azure Storage's SharedKey request signing: an HMAC-SHA256, under the
// account key, of the method, the standard headers, the x-ms-* headers and
// the canonical resource ("/{account}{path}", then each query parameter
// on its own line). Against a path-style endpoint such as the emulator's
// (http://127.0.0.1:10000/devstoreaccount1/...) the path holds the account
// again, so the resource names it twice.
//
//   sign_shared_key(request, "devstoreaccount1", key_bytes);  // adds Authorization

#include <string>

#include "http/client.h"

namespace qel_destination_object_store::azure_blob {

/// Adds "Authorization: SharedKey {account}:{signature}". The request
/// must already carry its x-ms-date and x-ms-version headers; `key` is the
/// decoded account key.
void sign_shared_key(http::Request& request, const std::string& account, const std::string& key);

namespace detail {
std::string shared_key_string_to_sign(const http::Request& request, const std::string& account);
}  // namespace detail

}  // namespace qel_destination_object_store::azure_blob
