#include "http/secrets.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace http {

namespace {

constexpr std::string_view kMask = "***";

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

void replace_all(std::string& text, std::string_view what) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + kMask.size()))
    text.replace(at, what.size(), kMask);
}

/// Masks what follows `name` (matched without regard to case, and only at
/// a word start) up to the first byte in `stops`.
void mask_after(std::string& text, std::string_view name, std::string_view stops) {
  for (std::size_t at = 0; at + name.size() <= text.size(); ++at) {
    if (!iequals(std::string_view(text).substr(at, name.size()), name)) continue;
    if (at > 0 && (std::isalnum(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '_' ||
                   text[at - 1] == '-'))
      continue;
    const std::size_t start = at + name.size();
    std::size_t end = text.find_first_of(stops, start);
    if (end == std::string::npos) end = text.size();
    if (end == start || std::string_view(text).substr(start, end - start) == kMask) continue;
    text.replace(start, end - start, kMask);
    at = start + kMask.size() - 1;
  }
}

/// Masks the user information of every URL ("scheme://user:pass@host"):
/// whatever stands between "://" and an "@" before the host ends.
void mask_user_info(std::string& text) {
  for (auto at = text.find("://"); at != std::string::npos; at = text.find("://", at + 3)) {
    const std::size_t start = at + 3;
    std::size_t end = text.find_first_of("/?# \t\r\n\"'<>`", start);
    if (end == std::string::npos) end = text.size();
    const auto sign = text.rfind('@', end == 0 ? 0 : end - 1);
    if (sign == std::string::npos || sign < start) continue;
    if (std::string_view(text).substr(start, sign - start) == kMask) continue;
    text.replace(start, sign - start, kMask);
  }
}

}  // namespace

std::string hide_user_info(std::string_view text) {
  std::string out(text);
  mask_user_info(out);
  return out;
}

void Secrets::add(std::string secret) {
  if (secret.size() >= 4 && std::find(secrets_.begin(), secrets_.end(), secret) == secrets_.end())
    secrets_.push_back(std::move(secret));
  // Longest first, so a secret that contains another is masked whole.
  std::sort(secrets_.begin(), secrets_.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
}

std::string Secrets::scrub(std::string_view text) const {
  std::string out(text);
  for (const auto& secret : secrets_) replace_all(out, secret);
  static constexpr std::array kQueryNames = {"sig=",         "x-amz-signature=", "x-amz-credential=",
                                             "x-amz-security-token=", "upload_id=", "access_token="};
  for (std::string_view name : kQueryNames) mask_after(out, name, "&# \t\r\n\"'<>");
  mask_after(out, "bearer ", " \t\r\n\"'<>,");
  mask_after(out, "authorization: ", "\r\n");
  mask_user_info(out);
  return out;
}

}  // namespace http
