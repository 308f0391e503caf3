#pragma once
// The connection questions of one profile: a prompt per field the plugin
// declares, with the default it offers (the source profile's value, an
// env_var() reference for a secret, the declared default).
//
//   auto answers = connection(prompter, "warehouse", *fields, std::nullopt);
//   auto more = connection(prompter, "lake", *dest_fields, SourceContext{"postgres", "warehouse", &*answers});

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel-cli/init/profile_entry.h"
#include "qel-cli/init/prompter.h"
#include "qel-protocol/msg.h"
#include "result/result.h"

namespace qel_cli::init {

/// The source profile set up before a destination's questions.
struct SourceContext {
  std::string plugin;
  std::string profile;
  const Answers* answers = nullptr;
};

/// ASCII letters upper-cased, digits kept, every other character one "_":
/// "my-db/password" → "MY_DB_PASSWORD".
std::string env_name(std::string_view text);

/// Asks for every field in the plugin's order. A required field is asked
/// again until it has a value; an optional field left empty is left out.
[[nodiscard]] result::Result<Answers> connection(
    Prompter& prompter, std::string_view profile,
    const std::vector<qel_protocol::msg::ConnectionField>& fields,
    const std::optional<SourceContext>& source);

}  // namespace qel_cli::init
