/*
 * Looks up one host in a known-hosts file and collects the keys, plain and revoked, that it lists.
 * Control runs from `read`, which splits each line into fields, to `match_patterns`, which tests
 * the host field by glob or by hash, and then to the decoding of the key field. The name passed in
 * must already have the form `host_name` gives, since a port other than 22 is part of the text
 * that is matched.
 */
#include "plugins/destination-sftp/known_hosts.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/core.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "codec/base64.h"
#include "plugins/destination-sftp/wire.h"
#include "utf8/utf8.h"

namespace destination_sftp::known_hosts {
namespace {

/// OpenSSH's glob: "*" any run of characters, "?" any one character.
bool glob(std::string_view pattern, std::string_view text) {
  // `star` is the last "*" seen and `resume` the place in the text where the pattern after it was
  // last tried. On a mismatch the star takes in one more character: "*.b" on "a.a.b" fails at the
  // second "a", then goes on until ".b" meets the end.
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p, ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

/// "|1|salt|hash": HMAC-SHA1 keyed with the salt over the name.
bool hashed_match(std::string_view entry, std::string_view name) {
  // Starts behind "|1|", so the caller must have checked that prefix.
  const auto bar = entry.find('|', 3);
  if (bar == std::string_view::npos) return false;
  const auto salt = codec::base64::decode(entry.substr(3, bar - 3));
  const auto hash = codec::base64::decode(entry.substr(bar + 1));
  if (!salt || !hash) return false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!HMAC(EVP_sha1(), salt->data(), static_cast<int>(salt->size()),
            reinterpret_cast<const unsigned char*>(name.data()), name.size(), digest, &size))
    return false;
  return std::string_view(reinterpret_cast<const char*>(digest), size) == *hash;
}

// The views point into `line` and are valid only while that string stays unchanged.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

}  // namespace

std::string host_name(std::string_view host, std::uint16_t port) {
  if (port == 22) return std::string(host);
  return fmt::format("[{}]:{}", host, port);
}

int match_patterns(std::string_view patterns, std::string_view name) {
  // ssh looks hosts up by their lower-case name; hashed entries made by
  // hand from a name as written still match it.
  const std::string folded = utf8::ascii_lower(name);
  if (patterns.starts_with("|1|")) return hashed_match(patterns, folded) || hashed_match(patterns, name) ? 1 : 0;
  int found = 0;
  std::size_t start = 0;
  while (start <= patterns.size()) {
    const std::size_t comma = std::min(patterns.find(',', start), patterns.size());
    std::string_view pattern = patterns.substr(start, comma - start);
    // Without a further comma this steps past the end and stops the loop: for "a,b" `start` goes
    // 0, 2, 4.
    start = comma + 1;
    const bool negated = pattern.starts_with('!');
    if (negated) pattern.remove_prefix(1);
    if (pattern.empty() || !glob(utf8::ascii_lower(pattern), folded)) continue;
    // A negation wins wherever it stands: "*,!h" has already set `found` for "h" and still gives
    // -1.
    if (negated) return -1;
    found = 1;
  }
  return found;
}

result::Result<Listing> read(const std::string& path, std::string_view name) {
  Listing listing;
  std::ifstream in(path);
  if (!in) return listing;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    // Has to come before the split, or a line without a comment would carry the "\r" into its
    // Base64 field.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto fields = fields_of(line);
    if (fields.empty() || fields[0].starts_with('#')) continue;
    bool revoked = false;
    if (fields[0].starts_with('@')) {
      // "@cert-authority" lines vouch for certificates, which we never accept.
      if (fields[0] != "@revoked") continue;
      revoked = true;
      fields.erase(fields.begin());
    }
    // A line too short to hold a key is dropped before matching, so it doesn't make the host
    // covered.
    if (fields.size() < 3) continue;
    const int match = match_patterns(fields[0], name);
    if (match == 0) continue;
    listing.covered = true;
    if (match < 0) continue;
    const auto blob = codec::base64::decode(fields[2]);
    // The type comes from the blob; the line's own type field isn't compared with it.
    const auto type = blob ? wire::key_type(*blob) : std::nullopt;
    if (!type) return result::fail("line {} holds a key that doesn't decode", number);
    (revoked ? listing.revoked : listing.keys).push_back(Key{*blob, *type, number});
  }
  // The loop ends on end of file and on a read error alike; only `bad` tells them apart.
  if (in.bad()) return result::fail("can't read it after line {}: {}", number, std::strerror(errno));
  return listing;
}

}  // namespace destination_sftp::known_hosts
