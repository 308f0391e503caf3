/*
 * Moves bytes between callers and memory, files or descriptors, reporting system failures as error
 * results. File writes collect in a pending buffer and reach the descriptor through one loop,
 * whether they come from a flush or bypass the buffer. A descriptor of -1 marks a closed file,
 * which write, close and the destructor check.
 */
#include "columnar/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace columnar::io {

result::Result<void> BufferOutputStream::write(std::span<const std::byte> bytes) {
  buffer_.append(bytes.data(), bytes.size());
  return {};
}

result::Result<std::size_t> BufferInputStream::read(std::span<std::byte> out) {
  // The position never passes the buffer's size, so the subtraction can't wrap; at the end it
  // yields 0.
  const std::size_t n = std::min(out.size(), buffer_.size() - position_);
  if (n) std::memcpy(out.data(), buffer_.data() + position_, n);
  position_ += n;
  return n;
}

result::Result<std::unique_ptr<FileOutputStream>> FileOutputStream::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return result::fail("can't create {}: {}", path, std::strerror(errno));
  return std::unique_ptr<FileOutputStream>(new FileOutputStream(fd, path));
}

FileOutputStream::~FileOutputStream() {
  if (fd_ >= 0) (void)close();
}

result::Result<void> FileOutputStream::write(std::span<const std::byte> bytes) {
  if (fd_ < 0) return result::fail("can't write {}: the file is closed", path_);
  position_ += static_cast<int64_t>(bytes.size());
  if (pending_.size() + bytes.size() > kBufferSize) {
    // Pending bytes must go out first to keep the order. With 5003 pending, a 70000-byte write
    // exceeds 65536, so the buffer is flushed and the new bytes go straight through.
    if (auto ok = flush(); !ok) return ok;
    if (bytes.size() >= kBufferSize) return write_through(bytes);
  }
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  return {};
}

result::Result<void> FileOutputStream::flush() {
  auto ok = write_through(pending_);
  // Cleared even after a failure, so a later flush can't repeat bytes that were already partly
  // written.
  pending_.clear();
  return ok;
}

result::Result<void> FileOutputStream::write_through(std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return result::fail("can't write {}: {}", path_, std::strerror(errno));
    }
    // The system may take fewer bytes than offered; the loop goes on with the rest.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

result::Result<void> FileOutputStream::close() {
  if (fd_ < 0) return {};
  auto flushed = flush();
  // Marked closed before the system call, so a second close or the destructor does nothing. A
  // flush error takes precedence over a close error.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && flushed)
    return result::fail("can't write {}: {}", path_, std::strerror(errno));
  return flushed;
}

result::Result<std::size_t> FdInputStream::read(std::span<std::byte> out) {
  for (;;) {
    const ssize_t n = ::read(fd_, out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return result::fail("read failed: {}", std::strerror(errno));
  }
}

}  // namespace columnar::io
