#pragma once
// The zip container of a workbook: whole small parts, streamed large ones.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "xlsx/cell.h"

struct zip;
struct zip_file;

namespace xlsx::detail {

// What one part may inflate to, so that a workbook of a few megabytes that
// inflates to gigabytes (a zip bomb) fails instead of exhausting memory:
// a part streamed row by row, and a part read whole and parsed in memory
// (the workbook, its relationships, its styles).
inline constexpr std::uint64_t kMaxPartBytes = std::uint64_t{256} << 20;
inline constexpr std::uint64_t kMaxWholePartBytes = std::uint64_t{32} << 20;

/// libzip's text for the error code `zip_open` gives, and for the last
/// error of an open archive.
std::string zip_message(int code);
std::string zip_message(zip* archive);

class Archive;

/// One part being read; reads past its end give 0.
class PartStream {
 public:
  /// Up to `size` bytes into `buffer`; 0 at the end. Fails once the part
  /// has inflated past its limit.
  Expected<std::size_t> read(char* buffer, std::size_t size);

 private:
  friend class Archive;
  std::shared_ptr<zip> archive_;  // kept open while the part is read
  std::unique_ptr<zip_file, int (*)(zip_file*)> file_{nullptr, nullptr};
  std::string name_;
  std::uint64_t inflated_ = 0;
  std::uint64_t limit_ = kMaxPartBytes;
};

class Archive {
 public:
  static Expected<Archive> open(const std::filesystem::path& path);
  static Expected<Archive> open_memory(std::string bytes);

  bool has(std::string_view name) const;
  /// The whole part, at most `kMaxWholePartBytes`; none when it doesn't exist.
  Expected<std::optional<std::string>> read(std::string_view name) const;
  Expected<PartStream> stream(std::string_view name, std::uint64_t limit = kMaxPartBytes) const;
  /// Whether the part's text holds any of `needles` (each shorter than 64
  /// bytes), read as a stream; false for a part that doesn't exist.
  Expected<bool> contains(std::string_view name, std::initializer_list<std::string_view> needles) const;
  /// The first entry whose name leaves the archive's own tree (absolute,
  /// a drive letter, or a ".." step, with either slash): a copy of it would
  /// carry that name on to whoever unpacks the copy. None when all are safe.
  Expected<std::optional<std::string>> unsafe_entry() const;

 private:
  std::shared_ptr<zip> zip_;
};

}  // namespace xlsx::detail
