#pragma once
// The output file an upload reads, opened read-only and closed by its owner.
//
//   LocalFile file("/tmp/out.csv");
//   if (!file.ok()) ...                      // errno says why
//   long n = file.fill(buffer);              // the next bytes, in order
//   long m = file.read_at(buffer, n, 8388608);  // or at an offset
//
// Reads return the bytes read, fewer only at the end of the file, or an
// errno value as a negative number. Single-threaded.

#include <cstddef>
#include <cstdint>
#include <string>

namespace qel_destination_object_store {

class LocalFile {
 public:
  explicit LocalFile(const std::string& path);
  ~LocalFile();
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  /// Reads on from where the last read ended until `buffer` is full.
  long fill(std::string& buffer);
  /// Reads `n` bytes at `offset` into the start of `buffer`.
  long read_at(std::string& buffer, std::size_t n, std::uint64_t offset);

 private:
  int fd_;
};

}  // namespace qel_destination_object_store
