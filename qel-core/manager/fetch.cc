#include "qel-core/manager/fetch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include <curl/curl.h>
#include <fmt/format.h>

namespace qel_core::manager {

namespace {

constexpr std::string_view kDefaultRegistry = "https://registry.qel.dev/index.json";
constexpr std::string_view kDefaultGithubApi = "https://api.github.com";
constexpr std::string_view kGithubWeb = "https://github.com/";
constexpr int kMaxRedirects = 10;

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

/// Where a request goes: enough to decide what may be sent there.
struct Endpoint {
  std::string scheme;
  std::string host;
  std::string port;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

std::optional<Endpoint> endpoint_of(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  const auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(handle.get(), which, &text, flags) != CURLUE_OK) return std::nullopt;
    std::string copy(text);
    curl_free(text);
    return copy;
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  for (auto& c : *host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return Endpoint{*scheme, *host, *port};
}

size_t append_body(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

/// A request header value must not carry line breaks, or it would smuggle
/// further headers.
bool valid_header_value(std::string_view value) {
  return value.find_first_of("\r\n") == std::string_view::npos;
}

struct Hop {
  std::string body;
  std::optional<std::string> redirect;
};

result::Result<Hop> get_once(const std::string& url, const std::vector<std::string>& headers) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return result::fail("can't start the HTTP client");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list(nullptr, curl_slist_free_all);
  for (const auto& h : headers) list.reset(curl_slist_append(list.release(), h.c_str()));

  Hop hop;
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 0L);  // each hop is checked here
  curl_easy_setopt(curl.get(), CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, "qel");
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &hop.body);
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  // SSL_CERT_FILE, OpenSSL's own variable, names a CA bundle that replaces
  // the system's: how a private registry's certificate authority is trusted.
  if (auto bundle = env_text("SSL_CERT_FILE")) curl_easy_setopt(curl.get(), CURLOPT_CAINFO, bundle->c_str());

  if (const CURLcode code = curl_easy_perform(curl.get()); code != CURLE_OK)
    return result::fail("{}", *error != '\0' ? error : curl_easy_strerror(code));
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  char* location = nullptr;
  if (status >= 300 && status < 400 && curl_easy_getinfo(curl.get(), CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
      location != nullptr)
    hop.redirect = location;
  return hop;
}

result::Result<std::string> download(const std::string& url) {
  init_curl_once();
  const auto failed = [&](std::string_view why) { return result::fail("can't download {}: {}", url, why); };

  const auto origin = endpoint_of(url);
  if (!origin) return failed("not a valid URL");
  const std::string api = github_api();
  const bool github = starts_with(url, kGithubWeb) || starts_with(url, api + "/");
  std::vector<std::string> headers;
  std::optional<std::string> authorization;
  if (github) {
    headers.push_back(url.find("/releases/assets/") != std::string::npos ? "Accept: application/octet-stream"
                                                                         : "Accept: application/vnd.github+json");
    if (auto token = env_text("GITHUB_TOKEN")) {
      if (!valid_header_value(*token)) return failed("GITHUB_TOKEN isn't a valid header value");
      authorization = "Authorization: Bearer " + *token;
    }
  }

  std::string current = url;
  for (int hops = 0; hops <= kMaxRedirects; ++hops) {
    const auto here = hops == 0 ? origin : endpoint_of(current);
    if (!here) return failed(fmt::format("redirected to an invalid URL {}", current));
    if (here->scheme != "https" && !(here->scheme == "http" && detail::is_loopback_host(here->host)))
      return failed(fmt::format("{} isn't https; plain http is only allowed to this machine's loopback address",
                                hops == 0 ? "the URL" : "the redirect to " + current));
    // The token goes only to the host it was meant for, and only encrypted.
    auto sent = headers;
    if (authorization && here->scheme == "https" && *here == *origin) sent.push_back(*authorization);
    auto hop = get_once(current, sent);
    if (!hop) return failed(hop.error().message);
    if (!hop->redirect) return std::move(hop->body);
    current = *hop->redirect;
  }
  return failed(fmt::format("more than {} redirects", kMaxRedirects));
}

}  // namespace

std::string registry_url() { return env_text("QEL_REGISTRY_URL").value_or(std::string(kDefaultRegistry)); }

std::string github_api() {
  std::string base = env_text("QEL_GITHUB_API_URL").value_or(std::string(kDefaultGithubApi));
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

result::Result<std::string> fetch(std::string_view location) {
  if (starts_with(location, "http://") || starts_with(location, "https://")) return download(std::string(location));
  const std::string path(starts_with(location, "file://") ? location.substr(7) : location);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return result::fail("can't read {}: {}", path, std::strerror(errno));
  std::string content;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return result::fail("can't read {}: {}", path, std::strerror(error));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

namespace detail {

bool is_loopback_host(std::string_view host) {
  if (host == "localhost") return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace detail

}  // namespace qel_core::manager
