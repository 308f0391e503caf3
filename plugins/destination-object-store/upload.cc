#include "plugins/destination-object-store/upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qel_destination_object_store {

namespace {

class File {
 public:
  explicit File(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  bool ok() const { return fd_ >= 0; }

  /// Reads until `buffer` is full or the file ends; the bytes read, or an
  /// errno value as a negative number.
  long fill(std::string& buffer) {
    std::size_t have = 0;
    while (have < buffer.size()) {
      const ssize_t n = ::read(fd_, buffer.data() + have, buffer.size() - have);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -errno;
      if (n == 0) break;
      have += static_cast<std::size_t>(n);
    }
    return static_cast<long>(have);
  }

 private:
  int fd_;
};

}  // namespace

result::Result<void> upload_file(const std::string& local_path, ObjectWriter& writer, const std::string& location,
                                 std::size_t buffer_bytes) {
  File file(local_path);
  if (!file.ok()) return result::fail("can't read {}: {}", local_path, std::strerror(errno));
  const auto failed = [&](const std::string& why) { return result::fail("upload to {} failed: {}", location, why); };

  std::string buffer(buffer_bytes, '\0');
  long n = file.fill(buffer);
  if (n < 0) return failed(std::strerror(static_cast<int>(-n)));
  if (static_cast<std::size_t>(n) < buffer_bytes) {
    auto put = writer.put(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    if (!put) return failed(put.error().message);
    return {};
  }

  if (auto begun = writer.begin(); !begun) return failed(begun.error().message);
  const auto abort = [&](const std::string& why) {
    writer.abort();
    return failed(why);
  };
  int number = 1;
  while (n > 0) {
    if (auto sent = writer.part(number++, std::string_view(buffer.data(), static_cast<std::size_t>(n))); !sent)
      return abort(sent.error().message);
    if (static_cast<std::size_t>(n) < buffer_bytes) break;
    n = file.fill(buffer);
    if (n < 0) return abort(std::strerror(static_cast<int>(-n)));
  }
  if (auto done = writer.complete(); !done) return abort(done.error().message);
  return {};
}

}  // namespace qel_destination_object_store
