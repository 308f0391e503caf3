/*
 * Hands one stack-allocated Slack object to the destination serve loop.
 */
#include "plugins/destination-slack/slack.h"

int main() {
  destination_slack::Slack slack;
  qel_protocol::plugin::serve_destination(destination_slack::meta(), slack);
}
