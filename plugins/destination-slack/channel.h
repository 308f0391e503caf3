#pragma once
// The channel ID a delivery's files are shared into: a direct-message
// channel opened for a user, a channel looked up by name, or the ID given.

#include <string>

#include "plugins/destination-slack/api.h"
#include "plugins/destination-slack/target.h"
#include "result/result.h"

namespace destination_slack::channel {

/// Pages of `conversations.list` read at most while looking up a name; a
/// workspace with more conversations than this needs the channel ID.
inline constexpr int kMaxPages = 1000;

[[nodiscard]] result::Result<std::string> resolve(api::Api& slack, const target::Target& target);

}  // namespace destination_slack::channel
