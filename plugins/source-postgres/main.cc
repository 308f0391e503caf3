#include "plugins/source-postgres/postgres.h"

int main() {
  source_postgres::Postgres source;
  qel_protocol::plugin::serve_source(source_postgres::meta(), source);
}
