#pragma once
// Text encoders of the WHATWG Encoding Standard: label lookup and encoding of
// UTF-8 text into any of the standard's encodings, failing on the first
// character the target can't represent (no HTML character references).
//
//   auto enc = encoding::for_label(" Latin1 ");   // Encoding::Windows1252
//   std::string out;
//   if (auto done = encoding::encode(*enc, "caf\u00e9", out); !done)
//     report(encoding::name(*enc), done.error().code_point);
//
// The tables are generated from the standard's index files by
// tools/gen_tables.js. All functions are thread-safe.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace encoding {

/// The standard's encodings, in the standard's order.
enum class Encoding {
  Utf8,
  Ibm866,
  Iso8859_2,
  Iso8859_3,
  Iso8859_4,
  Iso8859_5,
  Iso8859_6,
  Iso8859_7,
  Iso8859_8,
  Iso8859_8I,
  Iso8859_10,
  Iso8859_13,
  Iso8859_14,
  Iso8859_15,
  Iso8859_16,
  Koi8R,
  Koi8U,
  Macintosh,
  Windows874,
  Windows1250,
  Windows1251,
  Windows1252,
  Windows1253,
  Windows1254,
  Windows1255,
  Windows1256,
  Windows1257,
  Windows1258,
  XMacCyrillic,
  Gbk,
  Gb18030,
  Big5,
  EucJp,
  Iso2022Jp,
  ShiftJis,
  EucKr,
  Replacement,
  Utf16Be,
  Utf16Le,
  XUserDefined,
};

/// The encoding a label names, matched without regard to ASCII case and
/// surrounding ASCII whitespace ("latin1" and "ascii" name windows-1252);
/// none for a label the standard doesn't know.
[[nodiscard]] std::optional<Encoding> for_label(std::string_view label);

/// The standard's canonical name ("UTF-8", "windows-1252", "Shift_JIS").
[[nodiscard]] std::string_view name(Encoding encoding);

/// A character `encode` could not write: its code point and the byte offset
/// of its UTF-8 sequence in the input. Bytes that are not UTF-8 count as
/// U+FFFD.
struct Unrepresentable {
  char32_t code_point;
  std::size_t offset;
};

/// Appends `utf8` encoded in `encoding` to `out`. UTF-8 input is copied as it
/// stands. Replacement, UTF-16BE and UTF-16LE have no encoder in the standard
/// and write UTF-8, as the standard's output encoding does. On failure `out`
/// holds a partial result; the caller discards it.
[[nodiscard]] tl::expected<void, Unrepresentable> encode(Encoding encoding, std::string_view utf8,
                                                         std::string& out);

}  // namespace encoding
