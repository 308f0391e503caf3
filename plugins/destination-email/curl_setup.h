#pragma once
// The libcurl handle set-up the SMTP client shares with every other curl
// user: trust store, time-outs, no signals, no verbose output.

#include <memory>

#include <curl/curl.h>

#include "result/result.h"

namespace destination_email::curl_setup {

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

/// A new handle with the common settings: the system trust store (or the
/// bundle named by SSL_CERT_FILE), a connect time-out and a low-speed limit
/// of `timeout_s` seconds (a slow but moving transfer is never cut off).
[[nodiscard]] result::Result<CurlPtr> handle(long timeout_s);

/// The failure text of a transfer: libcurl's detail when it gave one.
std::string error_text(CURLcode code, const char* detail);

}  // namespace destination_email::curl_setup
