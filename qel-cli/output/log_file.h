#pragma once
// `logs/qel.log` of a project: one time-stamped, masked line per message,
// rotated by line count into qel.log.1 (newest) ... qel.log.5 (oldest). A log
// problem never stops a command: the line is simply not written.
//
//   auto log = LogFile::attach(project.root, std::getenv("QEL_LOG_MAX_LINES"));
//   if (log) log->write("INFO", "sales [monthly]", "Started");
//
// Not thread-safe: the printer calls it under its lock.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace qel_cli::output {

inline constexpr std::uint64_t kDefaultMaxLines = 10000;
inline constexpr int kKeptFiles = 5;
/// Bytes kept of one entry: a plugin writing without line feeds must not
/// grow the log past what the line count allows.
inline constexpr std::size_t kMaxLineBytes = 4096;

/// The rotation threshold: `text` as an unsigned decimal (an optional "+",
/// nothing else); absent, unparsable or 0 give the default.
std::uint64_t max_lines_from(const char* text);

class LogFile {
 public:
  /// Creates `logs/`, counts the lines already there, opens for appending and
  /// rotates a full file; none when the directory or file can't be had.
  static std::optional<LogFile> attach(const std::filesystem::path& root, const char* max_lines);

  LogFile(LogFile&& other) noexcept;
  LogFile& operator=(LogFile&& other) noexcept;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile();

  /// One entry "{ts} {level:<5}[ [context]] {message}\n", masked, in one write.
  void write(std::string_view level, std::string_view context, std::string_view message);

  /// Shifts the older files up by one and starts an empty current file.
  void rotate();

  const std::filesystem::path& path() const { return path_; }
  std::uint64_t lines() const { return lines_; }
  std::uint64_t max_lines() const { return max_lines_; }

 private:
  LogFile(std::filesystem::path path, std::uint64_t lines, std::uint64_t max_lines, int fd);

  std::filesystem::path path_;
  std::uint64_t lines_;
  std::uint64_t max_lines_;
  int fd_;
};

/// Current UTC time as 2025-03-01T08:15:30.123Z.
std::string timestamp_now();

}  // namespace qel_cli::output
