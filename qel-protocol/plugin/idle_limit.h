#pragma once
// How long a plugin waits on a server that has stopped answering before it
// gives up. Each destination names its own limit (SFTP 300 s, FTP 120 s,
// e-mail 60 s); the test suite, which stops servers on purpose, shortens
// all of them at once through QEL_TEST_IDLE_LIMIT_MS instead of waiting
// minutes.
//
//   const auto limit = plugin::idle_limit(std::chrono::seconds(120));

#include <chrono>
#include <string>

namespace qel_protocol::plugin {

/// `standard`, or the milliseconds of QEL_TEST_IDLE_LIMIT_MS when that is
/// a positive decimal number.
std::chrono::milliseconds idle_limit(std::chrono::milliseconds standard);

/// "120 s", or "1.5 s" for a shortened limit: how messages name a limit.
std::string seconds_text(std::chrono::milliseconds limit);

}  // namespace qel_protocol::plugin
