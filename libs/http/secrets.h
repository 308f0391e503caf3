#pragma once
// Keeps credentials out of error texts. Whatever a plugin puts into a
// failure message (a server's error body, a URL, libcurl's text) passes
// through `Secrets::scrub` first.
//
//   http::Secrets secrets;
//   secrets.add(secret_key);                  // every occurrence becomes "***"
//   secrets.add(session_url);                 // a URL that is itself a capability
//   return result::fail("upload failed: {}", secrets.scrub(body));
//
// Besides the texts added, the values of URL query parameters that carry
// a signature or a token ("sig", "X-Amz-Signature", "X-Amz-Credential",
// "X-Amz-Security-Token", "upload_id", "access_token"), the credential of
// an "Authorization" or "Bearer" text and the user information of a URL
// ("https://user:pass@host/" becomes "https://***@host/") are always
// replaced.

#include <string>
#include <string_view>
#include <vector>

namespace http {

/// `text` with the user information of every URL in it masked, and
/// nothing else changed: for texts that hold no other secret.
[[nodiscard]] std::string hide_user_info(std::string_view text);

class Secrets {
 public:
  /// Texts shorter than 4 bytes are ignored: scrubbing them would mangle
  /// ordinary words without protecting anything.
  void add(std::string secret);
  [[nodiscard]] std::string scrub(std::string_view text) const;

 private:
  std::vector<std::string> secrets_;
};

}  // namespace http
