/*
 * Hands the project directory to the core package sync, printing its progress messages as they
 * arrive and, if it fails, each error it returned.
 */
#include "qel-cli/app/packages.h"

#include "qel-core/packages/sync.h"

namespace qel_cli::app {

bool sync_packages(const std::filesystem::path& project_dir, output::Printer& printer) {
  auto synced = qel_core::packages::sync(
      project_dir, [&](const std::string& message) { printer.line(output::Tone::Blue, "Installed", message); });
  if (synced) return true;
  for (const auto& error : synced.error()) printer.error(error);
  return false;
}

}  // namespace qel_cli::app
