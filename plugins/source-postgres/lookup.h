#pragma once
// Lookup tables loaded into the session: rows from the host become a
// temporary table "qel_lookup_<name>" that later statements can join.
//
//   auto relation = lookup::relation_name("Sales_2024");    // qel_lookup_Sales_2024
//   auto columns = lookup::column_definitions(*rows.schema); // "\"code\" text, ..."
//   auto copied = lookup::fill(conn, *relation, *columns, rows);

#include <cstdint>
#include <string>
#include <string_view>

#include <libpq-fe.h>

#include "columnar/type.h"
#include "qel-protocol/plugin/result_sets.h"
#include "result/result.h"

namespace source_postgres::lookup {

/// `name` enclosed in double quotes, each double quote inside doubled.
std::string quote_ident(std::string_view name);

/// "qel_lookup_{name}", or "`{name}` isn't a valid table name" unless the
/// name is non-empty ASCII letters, digits and "_".
[[nodiscard]] result::Result<std::string> relation_name(std::string_view name);

/// The column definitions of a table for `schema`: quoted names with
/// boolean, bigint, double precision, date or text; any other Arrow type
/// fails with "can't load a column of type {}".
[[nodiscard]] result::Result<std::string> column_definitions(const columnar::Schema& schema);

/// (Re)creates the temporary table `relation` and copies every row of
/// `rows` into it; returns the number of rows copied. Server failures are
/// described; a failure of `rows` ends the copy and is returned as it is.
[[nodiscard]] result::Result<std::uint64_t> fill(PGconn* conn, const std::string& relation,
                                                 const std::string& columns, qel_protocol::plugin::ResultSet& rows);

}  // namespace source_postgres::lookup
