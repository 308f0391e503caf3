#pragma once
// Every profile and format name a load meets, with the first place it is
// written; checked against profiles.yml and the plugin declarations once the
// reports are resolved. Owned by the loader, not part of the project.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace qel_core::project {

struct Usage {
  struct Place {
    std::optional<std::filesystem::path> file;
    std::optional<std::uint64_t> line;
  };
  std::map<std::string, Place> sources;
  std::map<std::string, Place> destinations;
  std::map<std::string, std::pair<std::string, std::filesystem::path>> formats;  // label, file

  /// The first use that has a file decides the location for good; a use
  /// without one still adds the name.
  void source(const std::string& name, std::optional<std::filesystem::path> file,
              std::optional<std::uint64_t> line) {
    Place& place = sources[name];
    if (place.file) return;
    place.file = std::move(file);
    place.line = line;
  }
};

}  // namespace qel_core::project
