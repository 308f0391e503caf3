#pragma once
// Byte sinks and sources the IPC writers and readers work over.
//
//   columnar::io::BufferOutputStream out;
//   ... write into `out` ...
//   columnar::Buffer bytes = out.finish();
//
//   auto file = columnar::io::FileOutputStream::open("spool/0.arrow");

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "columnar/buffer.h"
#include "result/result.h"

namespace columnar::io {

/// Where written bytes go. Single-threaded.
class OutputStream {
 public:
  virtual ~OutputStream() = default;
  [[nodiscard]] virtual result::Result<void> write(std::span<const std::byte> bytes) = 0;
  [[nodiscard]] virtual result::Result<void> flush() { return {}; }
  /// Bytes written so far.
  virtual int64_t position() const = 0;
};

/// Where read bytes come from. Single-threaded.
class InputStream {
 public:
  virtual ~InputStream() = default;
  /// Fills up to `out.size()` bytes; returns how many, 0 only at the end.
  [[nodiscard]] virtual result::Result<std::size_t> read(std::span<std::byte> out) = 0;
};

/// Collects the written bytes in memory.
class BufferOutputStream : public OutputStream {
 public:
  result::Result<void> write(std::span<const std::byte> bytes) override;
  int64_t position() const override { return static_cast<int64_t>(buffer_.size()); }
  /// The bytes written so far; the stream is empty afterwards.
  Buffer finish() { return buffer_.finish(); }
  void reserve(std::size_t capacity) { buffer_.reserve(capacity); }

 private:
  BufferBuilder buffer_;
};

/// Reads from an in-memory buffer.
class BufferInputStream : public InputStream {
 public:
  explicit BufferInputStream(Buffer buffer) : buffer_(std::move(buffer)) {}
  result::Result<std::size_t> read(std::span<std::byte> out) override;

 private:
  Buffer buffer_;
  std::size_t position_ = 0;
};

/// Writes to a file it owns, through a 64 KiB buffer (larger writes go
/// straight through). `flush` or `close` hand the bytes to the system; the
/// destructor flushes and closes too but can't report a failure.
class FileOutputStream : public OutputStream {
 public:
  /// Creates or truncates `path` with mode 0666 before the umask. A link in
  /// the file's place is refused ("Too many levels of symbolic links"),
  /// never written through.
  [[nodiscard]] static result::Result<std::unique_ptr<FileOutputStream>> open(
      const std::string& path);
  ~FileOutputStream() override;
  FileOutputStream(const FileOutputStream&) = delete;
  FileOutputStream& operator=(const FileOutputStream&) = delete;

  result::Result<void> write(std::span<const std::byte> bytes) override;
  result::Result<void> flush() override;
  int64_t position() const override { return position_; }
  /// Flushes and closes the file; a failure of either is returned.
  [[nodiscard]] result::Result<void> close();

 private:
  static constexpr std::size_t kBufferSize = 64 * 1024;
  FileOutputStream(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  result::Result<void> write_through(std::span<const std::byte> bytes);
  int fd_;
  std::string path_;
  int64_t position_ = 0;
  std::vector<std::byte> pending_;
};

/// Reads from a file descriptor it doesn't own (a pipe, standard input).
class FdInputStream : public InputStream {
 public:
  explicit FdInputStream(int fd) : fd_(fd) {}
  result::Result<std::size_t> read(std::span<std::byte> out) override;

 private:
  int fd_;
};

}  // namespace columnar::io
