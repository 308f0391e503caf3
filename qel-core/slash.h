#pragma once
// The text form of a file-system path in messages, plans and stored results:
// forward slashes on every platform, and always valid UTF-8.
//
//   diag.file = qel_core::slash(relative);   // "reports/sales/q1.sql"
//
// The project directory is made absolute once at start-up, so that plugins,
// which run inside it, get paths that don't depend on qel's own working
// directory. Users read paths under it as they wrote the directory:
//
//   set_shown_root("/srv/reports", ".");
//   shown("/srv/reports/profiles.yml");      // "./profiles.yml"

#include <filesystem>
#include <string>

namespace qel_core {

/// `path` as UTF-8 text with every backslash turned into "/". Invalid bytes
/// become U+FFFD by the rule of `utf8::lossy`; nothing else changes (no normalising of
/// "." or ".." or doubled separators). Never fails; safe from any thread.
[[nodiscard]] std::string slash(const std::filesystem::path& path);

/// From now on `shown` writes paths below `absolute` under `written`, the
/// directory as the user gave it. Called once at start-up, before any thread
/// reads it; without a call `shown` is `slash`.
void set_shown_root(const std::filesystem::path& absolute, const std::filesystem::path& written);

/// `slash` of `path`, with the absolute project directory in front replaced
/// by the directory as written. Safe from any thread after start-up.
[[nodiscard]] std::string shown(const std::filesystem::path& path);

}  // namespace qel_core
