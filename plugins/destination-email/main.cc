/*
 * Hands one Email object and its metadata to the plugin server.
 */
#include "plugins/destination-email/email.h"

int main() {
  destination_email::Email email;
  qel_protocol::plugin::serve_destination(destination_email::meta(), email);
}
