#pragma once
// Whole-file reads and replacing writes of the small text files that `init`
// and `new` keep for the user (profiles.yml).
//
//   auto text = read_text(path);            // "" when there is no file yet
//   auto done = write_text(path, *text + more);

#include <filesystem>
#include <string>
#include <string_view>

#include "result/result.h"

namespace qel_cli::init {

/// The file's bytes; the empty text when it doesn't exist. A file that
/// exists but can't be read fails with "can't read {}: {}", so that it is
/// never taken for an empty one and overwritten.
[[nodiscard]] result::Result<std::string> read_text(const std::filesystem::path& path);

/// Replaces the file with `text` through a temporary file in the same folder,
/// flushed and renamed, so the file is whole before and after. A symbolic
/// link is written through to the file it names. An existing file keeps its
/// mode; a new one gets 0600 and missing folders 0700, since the file holds
/// connection settings. Fails with the folder's error text alone, or "can't
/// write {}: {}".
[[nodiscard]] result::Result<void> write_text(const std::filesystem::path& path,
                                              std::string_view text);

}  // namespace qel_cli::init
