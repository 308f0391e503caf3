#include "qel-protocol/json.h"

namespace qel_protocol {

std::string compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace qel_protocol
