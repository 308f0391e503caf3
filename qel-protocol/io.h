#pragma once
// Byte sources and sinks the frame codec reads and writes through, and the
// buffered reader and writer over them. The plugin reads its standard input
// and writes its standard output through these; the host does the same on
// a child's pipes; tests use the in-memory ones.
//
//   io::FdSource in(STDIN_FILENO);
//   io::BufferedReader reader(in);          // 8192-byte buffer
//   auto frame = frame::read_frame(reader);
//
// Errors are the system's texts ("Broken pipe"). Every class here is
// single-threaded and borrows what it is built over.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result/result.h"

namespace qel_protocol::io {

inline constexpr std::size_t kBufferSize = 8192;

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  /// Fills up to `out.size()` bytes; returns how many, 0 only at the end.
  [[nodiscard]] virtual result::Result<std::size_t> read(std::span<std::byte> out) = 0;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  /// Writes all of `bytes` or fails.
  [[nodiscard]] virtual result::Result<void> write(std::span<const std::byte> bytes) = 0;
  /// As `write`, for bytes of a read-only file mapping that nothing changes
  /// until the reader has them: a pipe may take their pages instead of a
  /// copy.
  [[nodiscard]] virtual result::Result<void> write_mapped(std::span<const std::byte> bytes) { return write(bytes); }
  [[nodiscard]] virtual result::Result<void> flush() { return {}; }
};

/// Reads a file descriptor it does not own; retries interrupted reads.
class FdSource : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  result::Result<std::size_t> read(std::span<std::byte> out) override;

 private:
  int fd_;
};

/// Writes a file descriptor it does not own. A closed pipe is the error
/// "Broken pipe" as long as SIGPIPE is ignored.
class FdSink : public ByteSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  result::Result<void> write(std::span<const std::byte> bytes) override;

 private:
  int fd_;
};

/// Reads bytes held in memory.
class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::string bytes) : bytes_(std::move(bytes)) {}
  result::Result<std::size_t> read(std::span<std::byte> out) override;

 private:
  std::string bytes_;
  std::size_t position_ = 0;
};

/// Collects written bytes in memory.
class MemorySink : public ByteSink {
 public:
  result::Result<void> write(std::span<const std::byte> bytes) override;
  const std::string& bytes() const { return bytes_; }
  void clear() { bytes_.clear(); }

 private:
  std::string bytes_;
};

class BufferedReader {
 public:
  explicit BufferedReader(ByteSource& source, std::size_t capacity = kBufferSize);

  /// Fills `out` completely unless the input ends first; returns the bytes
  /// read. Reads larger than the buffer go straight into `out`.
  [[nodiscard]] result::Result<std::size_t> read_full(std::span<std::byte> out);

 private:
  ByteSource& source_;
  std::unique_ptr<std::byte[]> buffer_;
  std::size_t capacity_;
  std::size_t begin_ = 0;  // unread bytes are [begin_, end_)
  std::size_t end_ = 0;
};

class BufferedWriter {
 public:
  explicit BufferedWriter(ByteSink& sink, std::size_t capacity = kBufferSize);

  /// Buffers `bytes`; writes larger than the buffer go straight to the sink.
  [[nodiscard]] result::Result<void> write(std::span<const std::byte> bytes);
  [[nodiscard]] result::Result<void> write(std::string_view bytes) {
    return write(std::as_bytes(std::span(bytes.data(), bytes.size())));
  }
  /// As `write`; bytes larger than the buffer go to `ByteSink::write_mapped`.
  [[nodiscard]] result::Result<void> write_mapped(std::span<const std::byte> bytes);
  /// Writes out the buffer, then flushes the sink.
  [[nodiscard]] result::Result<void> flush();

 private:
  [[nodiscard]] result::Result<void> write(std::span<const std::byte> bytes, bool mapped);

  ByteSink& sink_;
  std::vector<std::byte> buffer_;
  std::size_t capacity_;
};

}  // namespace qel_protocol::io
