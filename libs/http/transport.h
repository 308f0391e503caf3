#pragma once
// The libcurl set-up every transfer of the code base shares: `Client` uses
// it for HTTP, and programs that speak another protocol over libcurl (the
// e-mail destination's SMTP) use it on their own handle, so TLS checks,
// the trust store and time-outs are decided in one place.
//
//   http::init_curl();
//   CURL* curl = curl_easy_init();
//   http::apply_transport(curl, http::Settings{.connect_timeout = std::chrono::seconds(60)});
//   // then the protocol's own options, and curl_easy_perform

#include <string>

#include <curl/curl.h>

#include "http/client.h"

namespace http {

/// Initialises libcurl once per process (thread-safe).
void init_curl();

/// No signals, never libcurl's trace output, the TLS peer and its host name
/// checked against the system trust store or the bundle `SSL_CERT_FILE`
/// names, and the connect time-out, low-speed limit, total time-out and
/// stop check of `settings`; with a stop check, `settings` must outlive
/// the transfer.
void apply_transport(CURL* curl, const Settings& settings);

/// The text of a failed transfer: "stopped" for one the stop check ended,
/// else libcurl's error buffer or its text for `code`.
std::string transfer_error(CURLcode code, const char* error_buffer);

}  // namespace http
