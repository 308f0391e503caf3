#pragma once
// Adds one source or destination profile to profiles.yml while keeping what
// the user wrote there: comments, order, blank lines and the other profiles.
// The file is read as text and the new entry spliced into its section.
//
//   auto added = add_profile(dir / "profiles.yml", Role::Source, "warehouse", "dev",
//                            "postgres", {{"host", "localhost"}, {"port", "5432"}});
//   if (!added) printer.error(added.error().message);

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel-core/profiles.h"
#include "result/result.h"

namespace qel_cli::init {

using qel_core::profiles::Role;

/// Field name to text, in the order the fields were answered.
using Answers = std::vector<std::pair<std::string, std::string>>;

/// Writes the profile `name` (its default target `target` of plugin `plugin`
/// with `answers`) under `sources:` or `destinations:`. Refuses a name the
/// file already has for the role, and a section written in a form the splice
/// can't extend without a second key of the same name. The file is replaced
/// through a temporary file, so it is either the old text or the new one; a
/// link is written through to its target.
[[nodiscard]] result::Result<void> add_profile(const std::filesystem::path& path, Role role,
                                               std::string_view name, std::string_view target,
                                               std::string_view plugin, const Answers& answers);

/// `add_profile`'s splice on the file's text: the new text, or why the text
/// can't take the entry. `path` is only named in messages.
[[nodiscard]] result::Result<std::string> splice_profile(std::string_view text,
                                                         const std::filesystem::path& path,
                                                         Role role, std::string_view name,
                                                         std::string_view target,
                                                         std::string_view plugin,
                                                         const Answers& answers);

}  // namespace qel_cli::init
