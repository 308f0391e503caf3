/*
 * Moves bytes between callers and a file descriptor or memory, with optional buffering on top. The
 * buffered classes collect small transfers and pass large ones straight through, always emptying
 * their buffer first so that the byte order holds. Errors travel back as results.
 */
#include "qel-protocol/io.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qel_protocol::io {
namespace {

tl::unexpected<result::Error> system_error(int error) { return result::fail(std::strerror(error)); }

}  // namespace

result::Result<std::size_t> FdSource::read(std::span<std::byte> out) {
  for (;;) {
    const ssize_t n = ::read(fd_, out.data(), out.size());
    // Zero is passed on as the end of the input; only an interrupted call is retried.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return system_error(errno);
  }
}

result::Result<void> FdSink::write(std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error(errno);
    }
    // The system may take only part of the bytes, so the loop goes on with the rest.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

result::Result<std::size_t> MemorySource::read(std::span<std::byte> out) {
  const std::size_t n = std::min(out.size(), bytes_.size() - position_);
  std::memcpy(out.data(), bytes_.data() + position_, n);
  position_ += n;
  return n;
}

result::Result<void> MemorySink::write(std::span<const std::byte> bytes) {
  bytes_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return {};
}

BufferedReader::BufferedReader(ByteSource& source, std::size_t capacity)
    : source_(source), buffer_(std::make_unique_for_overwrite<std::byte[]>(capacity)), capacity_(capacity) {}

// Returns fewer bytes than asked only when the source ends. With capacity 8, 3 bytes buffered and
// 20 wanted, 3 are copied and the other 17 are requested directly from the source.
result::Result<std::size_t> BufferedReader::read_full(std::span<std::byte> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    if (begin_ < end_) {
      const std::size_t n = std::min(out.size() - done, end_ - begin_);
      std::memcpy(out.data() + done, buffer_.get() + begin_, n);
      begin_ += n;
      done += n;
      continue;
    }
    const std::size_t wanted = out.size() - done;
    if (wanted >= capacity_) {
      auto n = source_.read(out.subspan(done));
      if (!n) return tl::unexpected(n.error());
      if (*n == 0) break;
      done += *n;
    } else {
      auto n = source_.read(std::span(buffer_.get(), capacity_));
      if (!n) return tl::unexpected(n.error());
      if (*n == 0) break;
      begin_ = 0;
      end_ = *n;
    }
  }
  return done;
}

BufferedWriter::BufferedWriter(ByteSink& sink, std::size_t capacity) : sink_(sink), capacity_(capacity) {
  buffer_.reserve(capacity);
}

result::Result<void> BufferedWriter::write(std::span<const std::byte> bytes) { return write(bytes, false); }

result::Result<void> BufferedWriter::write_mapped(std::span<const std::byte> bytes) { return write(bytes, true); }

result::Result<void> BufferedWriter::write(std::span<const std::byte> bytes, bool mapped) {
  // An exact fit stays buffered. With capacity 8 and 6 bytes held, writing 4 sends the 6 and keeps
  // the 4.
  if (buffer_.size() + bytes.size() <= capacity_) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
  }
  if (!buffer_.empty()) {
    auto written = sink_.write(buffer_);
    // Cleared even when the write failed, so a later call doesn't send these bytes again.
    buffer_.clear();
    if (!written) return written;
  }
  if (bytes.size() >= capacity_) return mapped ? sink_.write_mapped(bytes) : sink_.write(bytes);
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return {};
}

// Buffered bytes reach the sink only through this or a later write that doesn't fit.
result::Result<void> BufferedWriter::flush() {
  if (!buffer_.empty()) {
    auto written = sink_.write(buffer_);
    buffer_.clear();
    if (!written) return written;
  }
  return sink_.flush();
}

}  // namespace qel_protocol::io
