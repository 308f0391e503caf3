#pragma once
// The one transport for everything the plugin installer reads: registry
// indexes, GitHub release lists, checksum files and plugin artifacts.
//
//   auto bytes = manager::fetch("https://example.com/index.json");   // or a file path
//   if (!bytes) return tl::unexpected(bytes.error());                // "can't download ...: ..."
//
// Downloads run plugin code on this machine later, so the transport is kept
// narrow: plain http only to loopback addresses, redirects only to https (or
// loopback http), and the GitHub token only to the host it was meant for,
// over https. Environment variables are read at every call. Blocking; safe
// from any thread. Requests go through the shared HTTP layer (libs/http).

#include <string>
#include <string_view>

#include "result/result.h"

namespace qel_core::manager {

/// `QEL_REGISTRY_URL` when set and not empty, else the public registry's index.
std::string registry_url();

/// `QEL_GITHUB_API_URL` when set and not empty, else the public GitHub API;
/// without trailing slashes.
std::string github_api();

/// The whole content at `location`: an http(s) URL (one GET, redirects
/// followed) or a file path, optionally prefixed "file://". Errors:
/// "can't read {path}: {why}", "can't download {url}: {why}".
[[nodiscard]] result::Result<std::string> fetch(std::string_view location);

}  // namespace qel_core::manager
