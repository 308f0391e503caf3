#include "qel-cli/output/log_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>

#include <date/date.h>
#include <fmt/format.h>

#include "qel-cli/output/layout.h"
#include "qel-core/secrets.h"

namespace qel_cli::output {

namespace {

// A link planted in place of the log is removed, never written through.
int open_append(const std::filesystem::path& path) {
  std::error_code error;
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(path, error))) std::filesystem::remove(path, error);
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
}

// `line` (masked already) cut to kMaxLineBytes at a character boundary, with
// a note of what was dropped.
std::string capped(std::string line) {
  if (line.size() <= kMaxLineBytes) return line;
  std::size_t cut = kMaxLineBytes;
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  const std::size_t dropped = line.size() - cut;
  line.resize(cut);
  line += fmt::format(" … ({} more bytes not kept)", dropped);
  return line;
}

std::uint64_t count_newlines(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return 0;
  return static_cast<std::uint64_t>(
      std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

std::filesystem::path numbered(const std::filesystem::path& path, int n) {
  return std::filesystem::path(fmt::format("{}.{}", path.string(), n));
}

}  // namespace

std::string timestamp_now() {
  const auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  return date::format("%Y-%m-%dT%H:%M:%SZ", now);
}

std::uint64_t max_lines_from(const char* text) {
  if (text == nullptr) return kDefaultMaxLines;
  std::string_view digits(text);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return kDefaultMaxLines;
  std::uint64_t n = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return kDefaultMaxLines;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return kDefaultMaxLines;
    n = n * 10 + digit;
  }
  return n == 0 ? kDefaultMaxLines : n;
}

std::optional<LogFile> LogFile::attach(const std::filesystem::path& root, const char* max_lines) {
  const auto limit = max_lines_from(max_lines);
  const auto dir = root / "logs";
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) return std::nullopt;
  auto path = dir / "qel.log";
  const int fd = open_append(path);
  const auto lines = fd < 0 ? 0 : count_newlines(path);
  if (fd < 0) return std::nullopt;
  LogFile log(std::move(path), lines, limit, fd);
  if (log.lines_ >= log.max_lines_) log.rotate();
  return log;
}

LogFile::LogFile(std::filesystem::path path, std::uint64_t lines, std::uint64_t max_lines, int fd)
    : path_(std::move(path)), lines_(lines), max_lines_(max_lines), fd_(fd) {}

LogFile::LogFile(LogFile&& other) noexcept
    : path_(std::move(other.path_)),
      lines_(other.lines_),
      max_lines_(other.max_lines_),
      fd_(std::exchange(other.fd_, -1)) {}

LogFile& LogFile::operator=(LogFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    lines_ = other.lines_;
    max_lines_ = other.max_lines_;
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

void LogFile::write(std::string_view level, std::string_view context, std::string_view message) {
  const std::string where = context.empty() ? std::string() : fmt::format(" [{}]", context);
  // Masked whole, then cut: a secret never shows in part.
  const auto line =
      capped(escape_controls(
          qel_core::secrets::mask(fmt::format("{} {:<5}{} {}", timestamp_now(), level, where, message)), false)) +
      "\n";
  // One write per entry keeps lines whole; a short or failed write loses
  // the rest of the entry, never the command.
  [[maybe_unused]] const auto written = ::write(fd_, line.data(), line.size());
  lines_ += static_cast<std::uint64_t>(std::count(line.begin(), line.end(), '\n'));
  if (lines_ >= max_lines_) rotate();
}

void LogFile::rotate() {
  std::error_code ignored;
  std::filesystem::remove(numbered(path_, kKeptFiles), ignored);
  for (int n = kKeptFiles - 1; n >= 1; --n) {
    std::filesystem::rename(numbered(path_, n), numbered(path_, n + 1), ignored);
  }
  std::filesystem::rename(path_, numbered(path_, 1), ignored);
  const int fd = open_append(path_);
  if (fd >= 0) {
    ::close(fd_);
    fd_ = fd;
  }
  // On failure the old handle keeps writing (into qel.log.1 now). Counting
  // afresh either way: retrying on the very next line would shift every
  // older file up once per line and push the whole history out.
  lines_ = 0;
}

}  // namespace qel_cli::output
