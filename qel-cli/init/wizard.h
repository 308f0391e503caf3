#pragma once
// `qel init`: sets up a source connection and any number of destinations by
// question and answer, installing and describing each plugin from the
// registry, saving each profile to profiles.yml, and can write a starter
// project at the end. Questions go to standard error, results are console
// lines; what is done stays done when a later step fails.
//
//   return init::init(args.profiles_dir, printer);   // exit status

#include <filesystem>
#include <optional>
#include <vector>

#include "qel-cli/init/prompter.h"
#include "qel-cli/output/printer.h"
#include "qel-core/manager/index.h"
#include "qel-protocol/msg.h"
#include "result/result.h"

namespace qel_cli::init {

/// The wizard over standard input; 0 on success, 1 after a failure.
int init(const std::optional<std::filesystem::path>& profiles_dir, output::Printer& printer);

/// The wizard's steps over `prompter`; the error ends the command.
[[nodiscard]] result::Result<void> init_inner(Prompter& prompter,
                                              const std::optional<std::filesystem::path>& profiles_dir,
                                              output::Printer& printer);

/// Installs the plugin's best release into the plugins folder outside any
/// project (its published checksum checked) and asks it for its fields.
[[nodiscard]] result::Result<std::vector<qel_protocol::msg::ConnectionField>> install_and_describe(
    const qel_core::manager::IndexPlugin& plugin, output::Printer& printer);

}  // namespace qel_cli::init
