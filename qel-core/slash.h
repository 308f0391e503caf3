#pragma once
// The text form of a file-system path in messages, plans and stored results:
// forward slashes on every platform, and always valid UTF-8.
//
//   diag.file = qel_core::slash(relative);   // "reports/sales/q1.sql"

#include <filesystem>
#include <string>

namespace qel_core {

/// `path` as UTF-8 text with every backslash turned into "/". Invalid bytes
/// become U+FFFD by the rule of `utf8::lossy`; nothing else changes (no normalising of
/// "." or ".." or doubled separators). Never fails; safe from any thread.
[[nodiscard]] std::string slash(const std::filesystem::path& path);

}  // namespace qel_core
