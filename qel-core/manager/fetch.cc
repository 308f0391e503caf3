/*
 * Brings a URL or a file into memory under a byte limit, and works out from the environment which
 * registry and GitHub API to use. fetch picks the way: http(s) locations go to download, other
 * ones are opened as files. download follows redirects itself, so it can check the scheme of each
 * hop and decide anew whether the token goes along.
 */
#include "qel-core/manager/fetch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "http/client.h"
#include "http/status.h"
#include "http/url.h"

namespace qel_core::manager {

namespace {

constexpr std::string_view kDefaultGithubApi = "https://api.github.com";
constexpr std::string_view kGithubWeb = "https://github.com/";
constexpr int kMaxRedirects = 10;

// A variable that is set but empty counts as unset, so callers fall back to their defaults.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

/// A request header value must not carry line breaks, or it would smuggle
/// further headers.
bool valid_header_value(std::string_view value) {
  return value.find_first_of("\r\n") == std::string_view::npos;
}

result::Result<std::string> download(const std::string& url, std::size_t max_bytes) {
  const auto failed = [&](std::string_view why) { return result::fail("can't download {}: {}", url, why); };

  const auto origin = http::origin_of(url);
  if (!origin) return failed("not a valid URL");
  const std::string api = github_api();
  // The slash after the API base keeps out a host whose name merely begins with the API's host
  // name.
  const bool github = starts_with(url, kGithubWeb) || starts_with(url, api + "/");
  std::vector<http::Header> headers;
  // Kept apart from the other headers, because those go to each hop and this one doesn't.
  std::optional<http::Header> authorization;
  if (github) {
    // GitHub describes a release asset in JSON unless the request asks for octet-stream, which
    // gets the file itself.
    headers.push_back({"Accept", url.find("/releases/assets/") != std::string::npos ? "application/octet-stream"
                                                                                    : "application/vnd.github+json"});
    if (auto token = env_text("GITHUB_TOKEN")) {
      if (!valid_header_value(*token)) return failed("GITHUB_TOKEN isn't a valid header value");
      authorization = http::Header{"Authorization", "Bearer " + *token};
    }
  }

  http::Client client;
  std::string current = url;
  // Hop 0 is the first request, so at most 11 requests are sent: the tenth redirect is still
  // followed, and an eleventh ends in the error below the loop.
  for (int hops = 0; hops <= kMaxRedirects; ++hops) {
    const auto here = hops == 0 ? origin : http::origin_of(current);
    if (!here) return failed(fmt::format("redirected to an invalid URL {}", current));
    const bool loopback_http = here->scheme == "http" && http::is_loopback_host(here->host);
    if (here->scheme != "https" && !loopback_http)
      return failed(fmt::format("{} isn't https; plain http is only allowed to this machine's loopback address",
                                hops == 0 ? "the URL" : "the redirect to " + current));
    // A new request for each hop, so a token added for one hop isn't carried to the next.
    http::Request request;
    request.url = current;
    request.headers = headers;
    request.allow_http = loopback_http;
    request.max_reply_bytes = max_bytes;
    // The token goes only to the host it was meant for, and only encrypted.
    if (authorization && here->scheme == "https" && *here == *origin) request.headers.push_back(*authorization);
    auto hop = client.send(request);
    if (!hop) return failed(hop.error().message);
    if (hop->status >= 300 && hop->status < 400 && hop->redirect_url) {
      current = *hop->redirect_url;
      continue;
    }
    if (hop->status >= 400)
      return failed(fmt::format("the server answered {} {}", hop->status, http::reason_phrase(hop->status)));
    return std::move(hop->body);
  }
  return failed(fmt::format("more than {} redirects", kMaxRedirects));
}

}  // namespace

bool is_url(std::string_view location) {
  return starts_with(location, "http://") || starts_with(location, "https://");
}

std::string_view strip_file_scheme(std::string_view location) {
  return starts_with(location, "file://") ? location.substr(7) : location;
}

std::string registry_url() {
  if (auto url = env_text("QEL_REGISTRY_URL")) return *url;
  const std::filesystem::path built_in = QEL_DEFAULT_REGISTRY;
  if (is_url(built_in.native()) || built_in.is_absolute()) return built_in;
  std::error_code ec;
  // If the link can't be read, the path is empty and the built-in path stays relative. Otherwise a
  // program /opt/q/bin/q with ../share/r.json gives /opt/q/share/r.json.
  const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (program.parent_path() / built_in).lexically_normal();
}

std::string_view registry_origin() {
  return env_text("QEL_REGISTRY_URL") ? "QEL_REGISTRY_URL" : "the built-in default";
}

// Trailing slashes are dropped because callers append a path that starts with one.
std::string github_api() {
  std::string base = env_text("QEL_GITHUB_API_URL").value_or(std::string(kDefaultGithubApi));
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

result::Result<std::string> fetch(std::string_view location, std::size_t max_bytes) {
  if (is_url(location)) return download(std::string(location), max_bytes);
  const std::string path(strip_file_scheme(location));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return result::fail("can't read {}: {}", path, std::strerror(errno));
  std::string content;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal interrupted the read before it got data, so it's simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close may overwrite errno.
      const int error = errno;
      ::close(fd);
      return result::fail("can't read {}: {}", path, std::strerror(error));
    }
    if (n == 0) break;
    // content never grows past max_bytes, so the subtraction can't wrap, while a sum might. With a
    // limit of 5, five bytes pass and a sixth fails.
    if (static_cast<std::size_t>(n) > max_bytes - content.size()) {
      ::close(fd);
      return result::fail("{} is over the limit of {} bytes", path, max_bytes);
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace qel_core::manager
