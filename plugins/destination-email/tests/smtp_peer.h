#pragma once
// The SMTP test peer (scripts/peers/smtp) as the tests see it: its ports,
// its CA, and what it recorded for a message.

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "qel-protocol/json.h"
#include "testsupport/command.h"

namespace destination_email::testing {

/// A variable the peer script exported; a missing peer fails the test.
inline std::string peer_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) {
    throw std::runtime_error(std::string(name) + " isn't set: start the peer with `eval \"$(scripts/peers/smtp start)\"`");
  }
  return value;
}

inline int port(const char* kind) { return std::stoi(peer_env(("QEL_TEST_SMTP_" + std::string(kind) + "_PORT").c_str())); }

/// What the peer recorded for the message with this Message-ID, parsed by
/// Python's email parser (see inspect_message.py).
inline qel_protocol::Json received(const std::string& message_id) {
  const std::string command = std::string("/usr/bin/python3 ") + QEL_SOURCE_DIR +
                              "/plugins/destination-email/tests/inspect_message.py '" + peer_env("QEL_TEST_SMTP_DIR") +
                              "' '" + message_id + "'";
  const auto run = testsupport::run_command(command);
  if (!run.started) throw std::runtime_error("can't run " + command);
  if (run.status != 0) throw std::runtime_error("no message " + message_id + " recorded: " + run.out);
  return qel_protocol::Json::parse(run.out);
}

}  // namespace destination_email::testing
