/*
 * Picks a media type by comparing a file name's lower-cased extension with a short fixed list.
 */
#include "http/media_type.h"

#include <algorithm>
#include <string>

namespace http {

std::string_view media_type(std::string_view file_name) {
  // Only the last dot counts, so "data.tar.gz" is looked up as "gz", which isn't listed.
  const auto dot = file_name.rfind('.');
  std::string extension = dot == std::string_view::npos ? "" : std::string(file_name.substr(dot + 1));
  // Lowered by hand rather than with tolower, so the result doesn't depend on the locale.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  if (extension == "csv") return "text/csv";
  if (extension == "txt" || extension == "tsv" || extension == "dat") return "text/plain";
  if (extension == "json") return "application/json";
  if (extension == "xlsx") return "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
  if (extension == "parquet") return "application/vnd.apache.parquet";
  return "application/octet-stream";
}

}  // namespace http
