/*
 * Calls the cancel install step before serving a single Postgres source object.
 */
#include "plugins/source-postgres/cancel.h"
#include "plugins/source-postgres/postgres.h"

int main() {
  source_postgres::cancel::install();
  source_postgres::Postgres source;
  qel_protocol::plugin::serve_source(source_postgres::meta(), source);
}
