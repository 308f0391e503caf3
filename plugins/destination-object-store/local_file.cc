#include "plugins/destination-object-store/local_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qel_destination_object_store {

LocalFile::LocalFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}

LocalFile::~LocalFile() {
  if (fd_ >= 0) ::close(fd_);
}

long LocalFile::fill(std::string& buffer) {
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

long LocalFile::read_at(std::string& buffer, std::size_t n, std::uint64_t offset) {
  std::size_t have = 0;
  while (have < n) {
    const ssize_t got = ::pread(fd_, buffer.data() + have, n - have, static_cast<off_t>(offset + have));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -errno;
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  return static_cast<long>(have);
}

}  // namespace qel_destination_object_store
