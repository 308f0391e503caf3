#pragma once
// Where one delivery goes: a channel (an ID, or "#" and a name) or a
// direct message to a user, from the report's options or the profile.

#include <string>
#include <vector>

#include "qel-protocol/json.h"
#include "result/result.h"

namespace destination_slack::target {

struct Target {
  enum class Kind { Channel, User };
  Kind kind = Kind::Channel;
  std::string text;  // trimmed; a channel name keeps its "#"

  bool is_user() const { return kind == Kind::User; }
  bool is_channel_name() const { return kind == Kind::Channel && text.starts_with('#'); }
  /// "channel {}" or "user {}", for error texts.
  std::string description() const;
};

/// The target of a delivery: the option `channel` or `user` (never both),
/// else the profile's `channel`.
[[nodiscard]] result::Result<Target> from(const qel_protocol::Json& options, const qel_protocol::Json& connection);

/// The one option problem this plugin checks itself: `channel` and `user`
/// both given.
std::vector<std::string> validate(const qel_protocol::Json& options);

}  // namespace destination_slack::target
