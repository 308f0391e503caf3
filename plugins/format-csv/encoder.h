#pragma once
// The writer of one output file: lines are encoded one at a time and go out
// through the buffer of an `encoding::TextFile`, 1 MiB here (a few large
// writes instead of many small ones), so memory stays flat however many
// rows come.
//
//   auto file = Encoder::create(path, options);
//   if (!file) return tl::unexpected(file.error());
//   if (auto done = file->line("a,b"); !done) ...
//   if (auto done = file->flush(); !done) ...

#include <cstdint>
#include <string>
#include <string_view>

#include "encoding/text_file.h"
#include "plugins/format-csv/options.h"
#include "result/result.h"

namespace qel_format_csv {

/// Move-only owner of the output file. Single-threaded.
class Encoder {
 public:
  static constexpr std::size_t kBufferBytes = std::size_t{1} << 20;

  /// Creates (or truncates) the file at `path` with mode 0666 less the
  /// umask, and starts it with a byte order mark when `options` asks for one
  /// and the encoding is UTF-8. Fails with "can't create {}: {}".
  [[nodiscard]] static result::Result<Encoder> create(const std::string& path, const Options& options);

  /// Writes `text` and the line ending. A character the encoding lacks fails
  /// with "line {} has characters that {} can't represent" and writes
  /// nothing of the line; a failed write returns the system's error text.
  [[nodiscard]] result::Result<void> line(std::string_view text);
  /// Writes out what the buffer holds.
  [[nodiscard]] result::Result<void> flush() { return file_.flush(); }
  /// Lines written so far, the header included.
  uint64_t lines() const { return lines_; }

 private:
  Encoder(encoding::TextFile file, std::string line_ending)
      : file_(std::move(file)), line_ending_(std::move(line_ending)) {}

  encoding::TextFile file_;
  std::string line_ending_;
  uint64_t lines_ = 0;
};

}  // namespace qel_format_csv
