#pragma once
// Reading a plugin executable out of a downloaded gzip-compressed tar
// archive, in memory. Nothing is extracted to disk, so entry paths never
// become file names here.
//
//   auto exe = archive::executable(bytes, "qel-source-postgres");
//
// Plain functions on the caller's thread.

#include <string>
#include <string_view>

#include "result/result.h"

namespace qel_core::manager::archive {

/// The content of the first entry whose last path component is `file_name`.
/// Errors: the reader's text for a damaged archive, or "the archive doesn't
/// contain `{}`".
[[nodiscard]] result::Result<std::string> executable(std::string_view tar_gz, std::string_view file_name);

}  // namespace qel_core::manager::archive
