#include "plugins/destination-object-store/azure_blob/azure_shared_key.h"

#include <algorithm>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "codec/base64.h"
#include "codec/digest.h"
#include "utf8/utf8.h"

namespace qel_destination_object_store::azure_blob {

using codec::digest::hmac_sha256;

namespace {

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return "";
  return std::string(text.substr(first, text.find_last_not_of(" \t") - first + 1));
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() + 0 && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string header(const http::Request& request, std::string_view name) {
  for (const auto& h : request.headers)
    if (utf8::ascii_lower(h.name) == name) return h.value;
  return "";
}

}  // namespace

namespace detail {

std::string shared_key_string_to_sign(const http::Request& request, const std::string& account) {
  const bool with_body = request.method == "PUT" || request.method == "POST" || request.method == "PATCH";
  const std::string length = with_body && !request.body.empty() ? std::to_string(request.body.size()) : "";
  std::string text = fmt::format("{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n", request.method,
                                 header(request, "content-encoding"), header(request, "content-language"), length,
                                 header(request, "content-md5"), header(request, "content-type"),
                                 header(request, "date"), header(request, "if-modified-since"),
                                 header(request, "if-match"), header(request, "if-none-match"),
                                 header(request, "if-unmodified-since"), header(request, "range"));
  std::map<std::string, std::string> ms;
  for (const auto& h : request.headers)
    if (utf8::ascii_lower(h.name).starts_with("x-ms-")) ms[utf8::ascii_lower(h.name)] = trim(h.value);
  for (const auto& [name, value] : ms) fmt::format_to(std::back_inserter(text), "{}:{}\n", name, value);

  const auto scheme_end = request.url.find("://");
  const auto path_start = request.url.find('/', scheme_end == std::string::npos ? 0 : scheme_end + 3);
  std::string path = path_start == std::string::npos ? "/" : request.url.substr(path_start);
  std::string query;
  if (const auto q = path.find('?'); q != std::string::npos) {
    query = path.substr(q + 1);
    path.resize(q);
  }
  fmt::format_to(std::back_inserter(text), "/{}{}", account, path);
  std::map<std::string, std::vector<std::string>> params;
  std::size_t start = 0;
  while (start < query.size()) {
    const std::size_t end = std::min(query.find('&', start), query.size());
    const std::string part = query.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    const auto eq = part.find('=');
    params[utf8::ascii_lower(percent_decode(part.substr(0, eq)))].push_back(
        eq == std::string::npos ? "" : percent_decode(part.substr(eq + 1)));
  }
  for (auto& [name, values] : params) {
    std::sort(values.begin(), values.end());
    std::string joined;
    for (const auto& v : values) joined += (joined.empty() ? "" : ",") + v;
    fmt::format_to(std::back_inserter(text), "\n{}:{}", name, joined);
  }
  return text;
}

}  // namespace detail

void sign_shared_key(http::Request& request, const std::string& account, const std::string& key) {
  const std::string signature =
      codec::base64::encode(hmac_sha256(key, detail::shared_key_string_to_sign(request, account)));
  request.headers.push_back({"Authorization", fmt::format("SharedKey {}:{}", account, signature)});
}

}  // namespace qel_destination_object_store::azure_blob
