/*
 * Creates libcurl handles with shared settings and turns transfer failures into text. The global
 * start-up runs before the first handle is made, and a handle is returned only when all its
 * options were accepted.
 */
#include "plugins/destination-email/curl_setup.h"

#include <cstdlib>
#include <cstring>

namespace destination_email::curl_setup {

result::Result<CurlPtr> handle(long timeout_s) {
  // A static local runs the global initialisation once, even with concurrent first calls; a
  // failure is remembered and returned by later calls too.
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) return result::fail("can't start libcurl: {}", curl_easy_strerror(global));
  CurlPtr curl(curl_easy_init());
  if (!curl) return result::fail("can't start libcurl");
  CURL* c = curl.get();
  CURLcode set = CURLE_OK;
  // Keeps the first error, so a later success can't hide it.
  auto apply = [&](CURLcode code) {
    if (set == CURLE_OK) set = code;
  };
  apply(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L));
  apply(curl_easy_setopt(c, CURLOPT_VERBOSE, 0L));
  apply(curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, timeout_s));
  // Aborts when the speed stays below 1 byte per second for `timeout_s` seconds.
  apply(curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L));
  apply(curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, timeout_s));
  // OpenSSL reads SSL_CERT_FILE only for its default paths; libcurl sets
  // its own bundle, so the variable is passed on here.
  if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle && *bundle) {
    // libcurl copies string options, so the environment's pointer needn't outlive this call.
    apply(curl_easy_setopt(c, CURLOPT_CAINFO, bundle));
  }
  if (set != CURLE_OK) return result::fail("can't set up libcurl: {}", curl_easy_strerror(set));
  return curl;
}

std::string error_text(CURLcode code, const char* detail) {
  if (detail && *detail) {
    std::string text(detail);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }
  return curl_easy_strerror(code);
}

}  // namespace destination_email::curl_setup
