#pragma once
// An output file of text in one encoding, written through a buffer of a
// fixed size (8192 bytes unless the writer asks for more), so a writer of
// many records keeps memory flat. Text arrives as
// UTF-8; UTF-8 files take it as it stands, without a conversion pass.
//
//   auto file = TextFile::create(path, Encoding::Windows1252);
//   if (!file) return tl::unexpected(file.error());       // "can't create {}: {}"
//   if (!file->append("caf\u00e9\r\n")) ...               // a character the encoding lacks
//   if (auto done = file->spill(); !done) ...             // the system's error text
//   if (auto done = file->flush(); !done) ...

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "encoding/encoding.h"
#include "result/result.h"

namespace encoding {

/// Move-only owner of the file. Single-threaded.
class TextFile {
 public:
  static constexpr std::size_t kBufferBytes = 8192;

  /// Creates (or truncates) the file at `path` with mode 0666 less the
  /// umask; the buffer goes out once it holds `buffer_bytes`. Fails with
  /// "can't create {}: {}" (the path, the system's text).
  [[nodiscard]] static result::Result<TextFile> create(const std::string& path, Encoding encoding,
                                                       std::size_t buffer_bytes = kBufferBytes);

  TextFile(TextFile&& other) noexcept;
  TextFile& operator=(TextFile&&) = delete;
  TextFile(const TextFile&) = delete;
  /// Writes out what the buffer holds (a failure is dropped) and closes.
  ~TextFile();

  /// Encodes `text` into the buffer; false, queueing nothing of `text`,
  /// when a character of it has no form in the encoding.
  [[nodiscard]] bool append(std::string_view text);
  /// Writes the buffer out once it holds its size or more; fails with the
  /// system's error text.
  [[nodiscard]] result::Result<void> spill() {
    if (buffer_.size() < buffer_bytes_) return {};
    return flush();
  }
  /// Writes out what the buffer holds, or fails with the system's error text.
  [[nodiscard]] result::Result<void> flush();
  /// Writes `encoded`, text already in the file's encoding, after what the
  /// buffer holds: into the buffer while it fits, else straight to the file
  /// (no copy of a large piece). Fails with the system's error text.
  [[nodiscard]] result::Result<void> write(std::string_view encoded);

  Encoding encoding() const { return encoding_; }

 private:
  TextFile(int fd, Encoding encoding, std::size_t buffer_bytes);
  [[nodiscard]] result::Result<void> write_out(std::string_view bytes);

  int fd_;  // -1 once moved from
  Encoding encoding_;
  std::size_t buffer_bytes_;
  std::string buffer_;
};

/// The encoding a label names when text can be written in it: not UTF-16
/// and not the replacement encoding, which have no encoder of their own.
[[nodiscard]] std::optional<Encoding> writable(std::string_view label);

}  // namespace encoding
