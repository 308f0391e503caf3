#pragma once
// Text helpers of the lookup readers: whole-file reads and Unicode trimming.

#include <filesystem>
#include <string>
#include <string_view>

#include "result/result.h"

namespace qel_core::lookups {

/// The file's bytes; the system's reason when it can't be read.
result::Result<std::string> read_file(const std::filesystem::path& path);
/// The file as UTF-8 text; fails also when it isn't valid UTF-8.
result::Result<std::string> read_utf8(const std::filesystem::path& path);

bool valid_utf8(std::string_view text);

/// `text` without Unicode White_Space at either end.
std::string_view trim(std::string_view text);

}  // namespace qel_core::lookups
