#include "http/transport.h"

#include <cstdlib>
#include <mutex>

namespace http {

namespace {

int check_stop(void* settings, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Settings*>(settings)->stop() ? 1 : 0;
}

}  // namespace

void init_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void apply_transport(CURL* curl, const Settings& settings) {
  curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, settings.low_speed_bytes);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings.low_speed_time.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                   settings.total_timeout ? static_cast<long>(settings.total_timeout->count()) : 0L);
  if (settings.stop != nullptr) {
    // libcurl calls this at least once a second, also while nothing moves.
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, check_stop);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &settings);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  }
  // OpenSSL's own variable: a CA bundle that replaces the system's.
  if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle != nullptr && *bundle != '\0')
    curl_easy_setopt(curl, CURLOPT_CAINFO, bundle);
}

std::string transfer_error(CURLcode code, const char* error_buffer) {
  if (code == CURLE_ABORTED_BY_CALLBACK) return "stopped";
  return error_buffer != nullptr && *error_buffer != '\0' ? error_buffer : curl_easy_strerror(code);
}

}  // namespace http
