/*
 * Runs the FTP destination as a plugin process.
 */
#include "plugins/destination-ftp/ftp.h"

int main() {
  destination_ftp::Ftp destination;
  qel_protocol::plugin::serve_destination(destination_ftp::meta(), destination);
}
