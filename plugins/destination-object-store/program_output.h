#pragma once
// Runs a helper program that prints credentials (`credential_process`,
// `az`) and collects its standard output. Its standard error goes to
// /dev/null: helpers print secrets and tokens there too, and nothing of
// it may reach a log.
//
//   auto out = program_output({"/bin/sh", "-c", command});
//   // errors: "the command exited with status {}", "the command was killed",
//   //         "can't run `{}`: {why}"

#include <string>
#include <vector>

#include "result/result.h"

namespace qel_destination_object_store {

/// `argv[0]` is looked up in PATH when it holds no "/".
[[nodiscard]] result::Result<std::string> program_output(const std::vector<std::string>& argv);

}  // namespace qel_destination_object_store
