#pragma once
// The output file of one write: lines are encoded into a caller's buffer,
// on whatever thread formats them, and the buffers written to the file in
// order, each straight out (with what the 1 MiB buffer of the
// `encoding::TextFile` holds before it), so memory stays flat however many
// rows come.
//
//   auto file = Encoder::create(path, options);
//   if (!file) return tl::unexpected(file.error());
//   std::string lines;
//   if (auto done = file->line("a,b", 1, lines); !done) ...
//   if (auto done = file->write(lines); !done) ...
//   if (auto done = file->flush(); !done) ...

#include <cstdint>
#include <string>
#include <string_view>

#include "encoding/text_file.h"
#include "plugins/format-csv/options.h"
#include "result/result.h"

namespace qel_format_csv {

/// Move-only owner of the output file. `line` may run on any thread;
/// `write` and `flush` on one.
class Encoder {
 public:
  static constexpr std::size_t kBufferBytes = std::size_t{1} << 20;

  /// Creates (or truncates) the file at `path` with mode 0666 less the
  /// umask, and starts it with a byte order mark when `options` asks for one
  /// and the encoding is UTF-8. Fails with "can't create {}: {}".
  [[nodiscard]] static result::Result<Encoder> create(const std::string& path, const Options& options);

  /// Whether lines go out as they are built (UTF-8): a caller may build a
  /// line in its buffer and add only `ending()`.
  bool verbatim() const { return file_.encoding() == encoding::Encoding::Utf8; }
  const std::string& ending() const { return line_ending_; }

  /// Appends `text` in the file's encoding and the line ending to `out`. A
  /// character the encoding lacks fails with "line {} has characters that
  /// {} can't represent" (`number` is the line's number in the file) and
  /// leaves `out` as it was.
  [[nodiscard]] result::Result<void> line(std::string_view text, uint64_t number, std::string& out) const;
  /// Writes lines that `line` made; fails with the system's error text.
  [[nodiscard]] result::Result<void> write(std::string_view lines) { return file_.write(lines); }
  /// Writes out what the buffer holds.
  [[nodiscard]] result::Result<void> flush() { return file_.flush(); }

 private:
  Encoder(encoding::TextFile file, std::string line_ending)
      : file_(std::move(file)), line_ending_(std::move(line_ending)) {}

  encoding::TextFile file_;
  std::string line_ending_;
};

}  // namespace qel_format_csv
