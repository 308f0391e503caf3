#include "qel-core/run/driver.h"

#include <fmt/format.h>

namespace qel_core::run {

std::string unknown_schedule(const project::Project& project, std::string_view name) {
  if (project.schedules.empty()) {
    return fmt::format("no schedule `{}`: this project's schedules.yml declares none", name);
  }
  std::string names;
  for (const auto& schedule : project.schedules) {
    if (!names.empty()) names += ", ";
    names += schedule.name;
  }
  return fmt::format("no schedule `{}`; valid names: {}", name, names);
}

tl::expected<bool, std::error_code> clean(const std::filesystem::path& project_dir) {
  const auto target = project_dir / "target";
  std::error_code error;
  // symlink_status: a link named target goes as the link, never followed.
  const auto status = std::filesystem::symlink_status(target, error);
  if (error || !std::filesystem::exists(status)) return false;
  std::filesystem::remove_all(target, error);
  if (error) return tl::unexpected(error);
  return true;
}

}  // namespace qel_core::run
