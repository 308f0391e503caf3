#pragma once
// The template payload of a `write` request: which workbook to fill and
// where the results and values go. Read strictly, the way the host's
// serializer writes it: objects or positional arrays, listed keys only
// (others ignored), JSON null as absent for optional fields.
//
//   auto payload = templates::read_payload(*request.template_value);
//   if (!payload) return result::fail("invalid template payload: {}", payload.error().message);

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qel-protocol/json.h"
#include "result/result.h"

namespace qel_format_xlsx::templates {

/// Where one result or value goes. A binding with `cell` is a single-cell
/// binding (a value binding when `value` is present, else a query binding);
/// one without is a block.
struct Binding {
  std::string sheet;
  std::string query;                                // empty when absent
  std::uint64_t result_index = 1;
  std::optional<std::string> anchor;
  bool header = true;
  std::optional<std::vector<std::string>> columns;  // none: every column
  std::optional<std::string> cell;
  std::optional<std::string> value;                 // only its presence counts
  std::string column;
};

struct Payload {
  std::string file;
  std::vector<Binding> bindings;
  std::map<std::string, std::string> values;  // "Sheet!B2" → the rendered text
};

/// The payload, or the reader's description of what is wrong ("missing
/// field `file`", "invalid type: null, expected a string", ...).
[[nodiscard]] result::Result<Payload> read_payload(const qel_protocol::Json& value);

}  // namespace qel_format_xlsx::templates
