/*
 * Opens the output file in the chosen encoding and turns finished lines into its bytes, appending
 * them to a buffer the caller owns.
 */
#include "plugins/format-csv/encoder.h"

#include <utility>

namespace qel_format_csv {

result::Result<Encoder> Encoder::create(const std::string& path, const Options& options) {
  auto file = encoding::TextFile::create(path, options.encoding, kBufferBytes);
  if (!file) return tl::unexpected(file.error());
  Encoder encoder(std::move(*file), options.line_ending);
  // Other encodings ignore the option, as these three bytes are a mark only in UTF-8.
  if (options.byte_order_mark && options.encoding == encoding::Encoding::Utf8) {
    (void)encoder.file_.append("\xEF\xBB\xBF");  // UTF-8 takes any text
  }
  return encoder;
}

result::Result<void> Encoder::line(std::string_view text, uint64_t number, std::string& out) const {
  const std::size_t mark = out.size();
  if (!encoding::encode(file_.encoding(), text, out)) {
    // Drops the partly encoded line, leaving earlier lines in the buffer intact.
    out.resize(mark);
    return result::fail("line {} has characters that {} can't represent", number, encoding::name(file_.encoding()));
  }
  // The line ending is ASCII, which every writable encoding holds.
  out.append(line_ending_);
  return {};
}

}  // namespace qel_format_csv
