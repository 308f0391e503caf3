/*
 * Queues text in a memory buffer and moves it to a file descriptor that the object owns. Text
 * enters through append, which lets the buffer grow until the caller spills or flushes; write
 * takes bytes already encoded and flushes by itself when they don't fit. Both ways end in
 * write_out, and the destructor flushes what is left.
 */
#include "encoding/text_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace encoding {

TextFile::TextFile(int fd, Encoding encoding, std::size_t buffer_bytes)
    : fd_(fd), encoding_(encoding), buffer_bytes_(buffer_bytes) {
  // The extra quarter (8192 gives 10240) lets a small append pass the limit without a
  // reallocation.
  buffer_.reserve(buffer_bytes + buffer_bytes / 4);
}

TextFile::TextFile(TextFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      encoding_(other.encoding_),
      buffer_bytes_(other.buffer_bytes_),
      buffer_(std::move(other.buffer_)) {}

TextFile::~TextFile() {
  if (fd_ < 0) return;
  // What was queued before a failure still reaches the file.
  (void)flush();
  ::close(fd_);
}

result::Result<TextFile> TextFile::create(const std::string& path, Encoding encoding, std::size_t buffer_bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return result::fail("can't create {}: {}", path, std::strerror(errno));
  return TextFile(fd, encoding, buffer_bytes);
}

bool TextFile::append(std::string_view text) {
  if (encoding_ == Encoding::Utf8) {
    buffer_.append(text);
    return true;
  }
  const std::size_t mark = buffer_.size();
  if (encode(encoding_, text, buffer_)) return true;
  // Cuts off whatever encode added before it failed, so a refused text leaves no trace.
  buffer_.resize(mark);
  return false;
}

result::Result<void> TextFile::flush() {
  auto done = write_out(buffer_);
  // Cleared on failure too: part of it may already be in the file, and a second flush would write
  // that part twice.
  buffer_.clear();
  return done;
}

result::Result<void> TextFile::write(std::string_view encoded) {
  if (buffer_.size() + encoded.size() < buffer_bytes_) {
    buffer_.append(encoded);
    return {};
  }
  // What is queued goes first, to keep the order of the bytes.
  if (auto done = flush(); !done) return done;
  return write_out(encoded);
}

result::Result<void> TextFile::write_out(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      // Interrupted by a signal before a byte was written: the same piece is tried again.
      if (errno == EINTR) continue;
      return result::fail(std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::optional<Encoding> writable(std::string_view label) {
  auto found = for_label(label);
  if (!found || *found == Encoding::Utf16Le || *found == Encoding::Utf16Be || *found == Encoding::Replacement) {
    return std::nullopt;
  }
  return found;
}

}  // namespace encoding
