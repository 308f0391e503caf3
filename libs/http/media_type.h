#pragma once
// The media type of an output file, by its name's extension: what the
// object stores send as `Content-Type` and what the e-mail destination
// labels attachments with, from one table.
//
//   http::media_type("Sales.XLSX")    // "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"
//   http::media_type("data.tar.gz")   // "application/octet-stream"

#include <string_view>

namespace http {

/// The type for the text after the name's last "." in ASCII lower case:
/// csv, txt, tsv, dat, json, xlsx and parquet; "application/octet-stream"
/// for any other extension, an empty one, or none.
std::string_view media_type(std::string_view file_name);

}  // namespace http
