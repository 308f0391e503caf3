/*
 * Keeps finished chunks, in memory or in one shared temporary file, until they are written out.
 * `keep` decides under the mutex where a chunk goes and reserves its range of the file, then
 * copies the bytes without the lock. `write` tells the two places apart by the chunk's `offset`,
 * sends the bytes to the sink and gives the space back.
 */
#include "parquet/spill.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "unnamed_file/unnamed_file.h"

namespace parquet {
namespace {

constexpr std::size_t kCopyBytes = 256 * 1024;

int64_t size_of(const ChunkBytes& chunk) {
  int64_t size = 0;
  for (const auto& piece : chunk.pieces) size += static_cast<int64_t>(piece.size());
  return size;
}

}  // namespace

Spill::Spill(const std::string& folder, int64_t budget) : budget_(budget) {
  if (!folder.empty()) fd_ = unnamed_file::open(folder, "parquet-chunks");
}

Spill::~Spill() {
  if (fd_ >= 0) ::close(fd_);
}

result::Result<void> Spill::keep(ChunkBytes& chunk) {
  const int64_t size = size_of(chunk);
  int64_t offset = 0;
  {
    // Only the bookkeeping needs the lock: each reserved range is the caller's own, and `pwrite`
    // takes its offset explicitly, so workers can write at once.
    std::lock_guard lock(mutex_);
    if (fd_ < 0 || in_memory_ + size <= budget_) {
      in_memory_ += size;
      return {};
    }
    // Every chunk in the file copied out: its space is free again.
    if (in_file_ == 0) end_ = 0;
    offset = end_;
    end_ += size;
    in_file_ += size;
  }
  int64_t at = offset;
  for (const auto& piece : chunk.pieces) {
    for (std::size_t done = 0; done < piece.size();) {
      const ssize_t n = ::pwrite(fd_, piece.data() + done, piece.size() - done, at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return result::fail("can't write a temporary file for the Parquet writer: {}", std::strerror(errno));
      // `pwrite` may take fewer bytes than asked; the loop goes on from there.
      done += static_cast<std::size_t>(n);
      at += n;
    }
  }
  chunk.pieces.clear();
  chunk.pieces.shrink_to_fit();
  chunk.offset = offset;
  chunk.length = size;
  return {};
}

result::Result<void> Spill::write(ChunkBytes& chunk, columnar::io::OutputStream& sink) {
  if (chunk.offset < 0) {
    // Measured before the pieces go, to take off exactly what `keep` added.
    const int64_t size = size_of(chunk);
    for (const auto& piece : chunk.pieces) {
      if (auto ok = sink.write(std::as_bytes(std::span(piece.data(), piece.size()))); !ok) return ok;
    }
    chunk.pieces.clear();
    std::lock_guard lock(mutex_);
    in_memory_ -= size;
    return {};
  }
  buffer_.resize(kCopyBytes);
  for (int64_t done = 0; done < chunk.length;) {
    const auto want = static_cast<std::size_t>(std::min<int64_t>(chunk.length - done, kCopyBytes));
    const ssize_t n = ::pread(fd_, buffer_.data(), want, chunk.offset + done);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the end of the file; it counts as a failure, or the loop would never finish.
    if (n <= 0) {
      return result::fail("can't read a temporary file for the Parquet writer: {}",
                          n < 0 ? std::strerror(errno) : "it ended early");
    }
    if (auto ok = sink.write(std::as_bytes(std::span(buffer_.data(), static_cast<std::size_t>(n)))); !ok) return ok;
    done += n;
  }
  // Released only after the last byte is copied: once `in_file_` is 0, `keep` hands out the file's
  // start again.
  std::lock_guard lock(mutex_);
  in_file_ -= chunk.length;
  chunk.offset = -1;
  return {};
}

}  // namespace parquet
