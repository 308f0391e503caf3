#pragma once
// What a destination may be asked to name on the far side: a remote path,
// an object key, a file or attachment name. A control character in one
// (NUL above all) is cut or read differently by the other end, so a
// delivery could create `nul` and report `nul\0evil.csv` as delivered; the
// serve loop refuses such names before a destination connects anywhere.
//
//   check_remote_name("out/r.csv", "remote path");        // fine
//   check_remote_name("nul\0evil", "remote path");        // refused

#include <string_view>

#include "result/result.h"

namespace qel_protocol::plugin {

/// Fails with "the {what} `{}` holds a control character ({})" for C0
/// controls, DEL and (UTF-8 encoded) C1 controls; each shown as \xNN or
/// \u0080 in the message.
[[nodiscard]] result::Result<void> check_remote_name(std::string_view name, std::string_view what);

}  // namespace qel_protocol::plugin
