/*
 * Decides where a delivery goes from the report's options and the profile. Both entry points read
 * options through the same trimming helper, so validation and delivery agree on what counts as
 * given. Only delivery sees the profile and can therefore report that no target exists.
 */
#include "plugins/destination-slack/target.h"

#include <optional>

#include <fmt/format.h>

#include "qel-protocol/internal/utf8.h"
#include "qel-protocol/plugin/interfaces.h"

namespace destination_slack::target {
namespace {

using qel_protocol::Json;

constexpr std::string_view kBoth = "give the slack destination either `channel` or `user`, not both";

// A string option, trimmed; none when absent, null or blank.
std::optional<std::string> trimmed(const Json& options, const char* name) {
  const auto it = options.find(name);
  // A value of another type is treated as absent, not as an error.
  if (it == options.end() || !it->is_string()) return std::nullopt;
  const auto text = qel_protocol::detail::trim_white_space(it->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

}  // namespace

std::string Target::description() const { return fmt::format("{} {}", is_user() ? "user" : "channel", text); }

result::Result<Target> from(const Json& options, const Json& connection) {
  const auto channel = trimmed(options, "channel");
  const auto user = trimmed(options, "user");
  // The conflict is tested first, so neither option silently wins over the other.
  if (channel && user) return result::fail(std::string(kBoth));
  if (channel) return Target{Target::Kind::Channel, *channel};
  if (user) return Target{Target::Kind::User, *user};
  // Reached only when neither option is usable; a blank profile channel falls through to the
  // error.
  if (auto fallback = qel_protocol::plugin::conn_str(connection, "channel")) {
    const auto text = qel_protocol::detail::trim_white_space(*fallback);
    if (!text.empty()) return Target{Target::Kind::Channel, std::string(text)};
  }
  return result::fail("the slack destination needs `channel:` (or `user:`), or a default `channel` in the profile");
}

std::vector<std::string> validate(const Json& options) {
  if (trimmed(options, "channel") && trimmed(options, "user")) return {std::string(kBoth)};
  return {};
}

}  // namespace destination_slack::target
