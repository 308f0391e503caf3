#include "plugins/format-csv/encoder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace qel_format_csv {
namespace {

tl::unexpected<result::Error> system_error(int error) { return result::fail(std::strerror(error)); }

}  // namespace

Encoder::Encoder(int fd, encoding::Encoding encoding, std::string line_ending)
    : fd_(fd), encoding_(encoding), line_ending_(std::move(line_ending)) {
  buffer_.reserve(kBufferBytes);
}

Encoder::Encoder(Encoder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      encoding_(other.encoding_),
      line_ending_(std::move(other.line_ending_)),
      buffer_(std::move(other.buffer_)),
      encoded_(std::move(other.encoded_)),
      lines_(other.lines_) {}

Encoder::~Encoder() {
  if (fd_ < 0) return;
  // A failed write keeps the lines before the failure in the file.
  (void)write_out();
  ::close(fd_);
}

result::Result<Encoder> Encoder::create(const std::string& path, const Options& options) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return result::fail("can't create {}: {}", path, std::strerror(errno));
  Encoder encoder(fd, options.encoding, options.line_ending);
  if (options.byte_order_mark && options.encoding == encoding::Encoding::Utf8) {
    encoder.buffer_.append("\xEF\xBB\xBF");
  }
  return encoder;
}

result::Result<void> Encoder::line(std::string_view text) {
  ++lines_;
  if (encoding_ == encoding::Encoding::Utf8) {
    buffer_.append(text).append(line_ending_);
  } else {
    encoded_.clear();
    if (!encoding::encode(encoding_, text, encoded_) ||
        !encoding::encode(encoding_, line_ending_, encoded_)) {
      return result::fail("line {} has characters that {} can't represent", lines_,
                          encoding::name(encoding_));
    }
    buffer_.append(encoded_);
  }
  if (buffer_.size() >= kBufferBytes) return write_out();
  return {};
}

result::Result<void> Encoder::flush() { return write_out(); }

result::Result<void> Encoder::write_out() {
  std::size_t done = 0;
  while (done < buffer_.size()) {
    const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      buffer_.clear();
      return system_error(error);
    }
    done += static_cast<std::size_t>(n);
  }
  buffer_.clear();
  return {};
}

}  // namespace qel_format_csv
