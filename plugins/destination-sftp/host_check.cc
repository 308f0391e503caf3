/*
 * Decides whether a server's host key is accepted, by a pinned fingerprint or else by the entries
 * of a known_hosts file. The file is read once, at construction; its keys first shape the
 * algorithm order to ask the server for and later judge the key it presents. A check gives nothing
 * when the key is accepted and the reason when it is refused.
 */
#include "plugins/destination-sftp/host_check.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "plugins/destination-sftp/home.h"
#include "plugins/destination-sftp/wire.h"

namespace destination_sftp::host_check {
namespace {

// The order matters: it ranks the algorithms that no listed key has put further ahead.
const std::vector<std::string> kHostKeyAlgorithms = {
    "ssh-ed25519",  "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521",
    "rsa-sha2-512", "rsa-sha2-256",        "ssh-rsa"};

/// The host-key algorithms that present a key of this type.
std::vector<std::string> algorithms_for(const std::string& key_type) {
  // One RSA key can sign with three algorithms, so the key type stands for all of them, the SHA-2
  // ones first.
  if (key_type == "ssh-rsa") return {"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"};
  if (std::find(kHostKeyAlgorithms.begin(), kHostKeyAlgorithms.end(), key_type) != kHostKeyAlgorithms.end())
    return {key_type};
  return {};
}

}  // namespace

std::string home_known_hosts() {
  return (std::filesystem::path(home::directory()) / ".ssh" / "known_hosts").string();
}

// With a pin the file isn't read at all and the listing stays empty. The listing is built from
// `expected_`, which therefore has to be declared before it in the class.
HostCheck::HostCheck(Expectation expectation)
    : expected_(std::move(expectation)),
      listing_(expected_.pinned_fingerprint
                   ? result::Result<known_hosts::Listing>()
                   : known_hosts::read(expected_.known_hosts_path,
                                       known_hosts::host_name(expected_.host, expected_.port))) {}

// Algorithms of listed keys come first, so that the server tends to present a key the file can
// confirm. With only an ssh-rsa key listed the order begins
// "rsa-sha2-512,rsa-sha2-256,ssh-rsa,ssh-ed25519". Types in `passed_over` are left out with all
// their algorithms.
std::string HostCheck::host_key_algorithms(const std::vector<std::string>& passed_over) const {
  std::vector<std::string> order;
  std::vector<std::string> left_out;
  for (const auto& type : passed_over)
    for (const auto& algorithm : algorithms_for(type)) left_out.push_back(algorithm);
  // Skips what is already in the order, as the listed keys and the full list below overlap.
  const auto add = [&](const std::string& algorithm) {
    if (std::find(left_out.begin(), left_out.end(), algorithm) != left_out.end()) return;
    if (std::find(order.begin(), order.end(), algorithm) == order.end()) order.push_back(algorithm);
  };
  if (listing_)
    for (const auto& key : listing_->keys)
      for (const auto& algorithm : algorithms_for(key.type)) add(algorithm);
  for (const auto& algorithm : kHostKeyAlgorithms) add(algorithm);
  return fmt::format("{}", fmt::join(order, ","));
}

std::optional<std::string> HostCheck::check(std::string_view blob, bool certificate) {
  if (certificate) return "the server presented a certificate; QEL only checks plain host keys";
  return verdict(blob);
}

std::optional<std::string> HostCheck::verdict(std::string_view blob) {
  const std::string presented = wire::fingerprint(blob);
  if (const auto& pinned = expected_.pinned_fingerprint) {
    // The pin may be written with or without the "SHA256:" prefix.
    const std::string wanted = pinned->starts_with("SHA256:") ? *pinned : "SHA256:" + *pinned;
    if (presented == wanted) return std::nullopt;
    return fmt::format("the server's host key is {}, not the pinned `host_key_fingerprint` {}", presented, wanted);
  }

  const auto& path = expected_.known_hosts_path;
  const auto mismatch = [&](const std::string& why) {
    return fmt::format("the host key of {}:{} doesn't match {} ({}); refusing to connect — it may have changed or be "
                       "spoofed",
                       expected_.host, expected_.port, path, why);
  };
  // A file that couldn't be read refuses the key, even with `accept_unknown_host` on.
  if (!listing_) return mismatch(listing_.error().message);
  const auto type = wire::key_type(blob).value_or("");
  // Revoked keys are compared first, so a revocation wins over an entry that lists the same key.
  for (const auto& key : listing_->revoked)
    if (key.blob == blob) return mismatch(fmt::format("line {} revokes this key", key.line));
  for (const auto& key : listing_->keys) {
    // A key of another type says nothing about the one presented.
    if (key.type != type) continue;
    if (key.blob == blob) return std::nullopt;
    return mismatch(fmt::format("line {} holds a different {} key", key.line, type));
  }
  // A host the file mentions in any way isn't unknown: only a host it says
  // nothing about may be let in on trust.
  if (expected_.accept_unknown_host && !listing_->covered) {
    // Acceptance without proof isn't silent: the warning is stored while the result still says
    // accepted.
    warning_ = fmt::format("warning: {}:{} isn't in {}; accepting its host key {} because `accept_unknown_host` is on",
                           expected_.host, expected_.port, path, presented);
    return std::nullopt;
  }
  // Reached by hosts the file doesn't know when `accept_unknown_host` is off, and by hosts it
  // covers without a key of the presented type.
  return fmt::format("the host key of {0}:{1} ({2}) isn't in {3}; add it (ssh-keyscan) or pin `host_key_fingerprint: {2}`",
                     expected_.host, expected_.port, presented, path);
}

}  // namespace destination_sftp::host_check
