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

#include <cstddef>
#include <string>
#include <string_view>

#include "result/result.h"

namespace qel_core::manager {

/// `QEL_REGISTRY_URL` when set and not empty, else the built-in registry:
/// the build setting QEL_DEFAULT_REGISTRY, a URL or a file path; a relative
/// path is taken from the folder of the running program, so an installed
/// tree finds the registry it was installed with wherever it was unpacked.
std::string registry_url();

/// Where `registry_url` came from, for messages: "QEL_REGISTRY_URL" or "the
/// built-in default".
std::string_view registry_origin();

/// `QEL_GITHUB_API_URL` when set and not empty, else the public GitHub API;
/// without trailing slashes.
std::string github_api();

/// Whether `location` is an http(s) URL rather than a file path.
bool is_url(std::string_view location);

/// A file location without its optional "file://" prefix.
std::string_view strip_file_scheme(std::string_view location);

/// The most `fetch` reads: of a registry index, a GitHub release list or a
/// checksum file, and of a plugin artifact.
inline constexpr std::size_t kMaxIndexBytes = std::size_t{16} << 20;
inline constexpr std::size_t kMaxArtifactBytes = std::size_t{512} << 20;

/// The whole content at `location`: an http(s) URL (one GET, redirects
/// followed) or a file path, optionally prefixed "file://", of at most
/// `max_bytes`. Errors: "can't read {path}: {why}", "can't download {url}:
/// {why}", "{path} is over the limit of {} bytes".
[[nodiscard]] result::Result<std::string> fetch(std::string_view location,
                                                std::size_t max_bytes = kMaxArtifactBytes);

}  // namespace qel_core::manager
