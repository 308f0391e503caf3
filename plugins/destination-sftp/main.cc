/*
 * Starts the plugin by handing one SFTP destination to `serve_destination`.
 */
#include "plugins/destination-sftp/sftp.h"

int main() {
  destination_sftp::Sftp destination;
  qel_protocol::plugin::serve_destination(destination_sftp::meta(), destination);
}
