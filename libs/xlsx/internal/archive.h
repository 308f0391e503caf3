#pragma once
// The zip container of a workbook: whole small parts, streamed large ones.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "xlsx/cell.h"

struct zip;
struct zip_file;

namespace xlsx::detail {

class Archive;

/// One part being read; reads past its end give 0.
class PartStream {
 public:
  /// Up to `size` bytes into `buffer`; 0 at the end.
  Expected<std::size_t> read(char* buffer, std::size_t size);

 private:
  friend class Archive;
  std::shared_ptr<zip> archive_;  // kept open while the part is read
  std::unique_ptr<zip_file, int (*)(zip_file*)> file_{nullptr, nullptr};
  std::string name_;
};

class Archive {
 public:
  static Expected<Archive> open(const std::filesystem::path& path);
  static Expected<Archive> open_memory(std::string bytes);

  bool has(std::string_view name) const;
  /// The whole part; none when it doesn't exist.
  Expected<std::optional<std::string>> read(std::string_view name) const;
  Expected<PartStream> stream(std::string_view name) const;

 private:
  std::shared_ptr<zip> zip_;
};

}  // namespace xlsx::detail
