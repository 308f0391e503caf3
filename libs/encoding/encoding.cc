/*
 * Encodes UTF-8 text into legacy encodings one code point at a time, and resolves labels and names
 * through generated tables. `encode` reads a code point, hands it to the encoder for the target
 * and stops at the first one that returns false, reporting the code point and its byte offset. The
 * table-based encoders find a pointer in an `Inverse`, built on first use from the decoding index,
 * and split it by division into lead and trail bytes. Only ISO-2022-JP carries state from one
 * character to the next, so its output has to be closed with `finish`.
 */
#include "encoding/encoding.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "encoding/internal/tables.h"

namespace encoding {
namespace {

using detail::kEncodingCount;

// Ill-formed input is encoded as if the text had held this character, so a target with no bytes
// for it fails at the bad byte.
constexpr char32_t kReplacementCharacter = 0xFFFD;

// Vertical tab is not in the set, and the locale plays no part, unlike with std::isspace.
bool is_ascii_whitespace(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// Bytes outside A to Z, non-ASCII ones included, pass through unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

/// Reads one code point from `text` at `pos` and advances `pos`; a byte that
/// starts no well-formed UTF-8 sequence reads as U+FFFD and is skipped alone.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
  // char may be signed; without the cast, bytes from 0x80 up could compare as negative numbers.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int length = 0;
  char32_t cp = 0;
  // The smallest code point that needs this length, used below to refuse overlong forms.
  char32_t min = 0;
  // 0xC0 and 0xC1 could only start overlong forms, and leads above 0xF4 would pass U+10FFFF, so
  // those keep length 0.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, cp = b0 & 0x07, min = 0x10000;
  }
  // Covers a byte that can't lead a sequence and a sequence cut off by the end of the text; the
  // check must come before the continuation bytes are read.
  if (length == 0 || pos + length > text.size()) {
    ++pos;
    return kReplacementCharacter;
  }
  for (int i = 1; i < length; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) {
      // Advances by one byte only, so the byte that broke the sequence is read afresh: E4 41 gives
      // U+FFFD and then "A".
      ++pos;
      return kReplacementCharacter;
    }
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms (E0 80 80 would give 0, below 0x800), surrogates and values past
  // U+10FFFF.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return kReplacementCharacter;
  }
  pos += length;
  return cp;
}

/// Code point → pointer, the inverse of one index under the standard's
/// choice among duplicate entries (the first pointer unless told otherwise).
class Inverse {
 public:
  // Gathers the kept entries in pointer order, sorts them by code point and then leaves one entry
  // for each. `keep` filters before duplicates are settled, so a dropped pointer can't win. With
  // one code point at pointers 5 and 9, the result is 5, or 9 when `prefer_last` is true for it.
  template <class T, class Keep, class PreferLast>
  Inverse(std::span<const T> index, Keep keep, PreferLast prefer_last) {
    for (std::uint32_t pointer = 0; pointer < index.size(); ++pointer) {
      if (index[pointer] != 0 && keep(pointer)) entries_.emplace_back(index[pointer], pointer);
    }
    // The sort must be stable: entries with equal code points have to stay in pointer order for
    // "first" and "last" to mean anything below.
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<char32_t, std::uint32_t>> unique;
    for (const auto& entry : entries_) {
      if (!unique.empty() && unique.back().first == entry.first) {
        if (prefer_last(entry.first)) unique.back() = entry;
      } else {
        unique.push_back(entry);
      }
    }
    entries_ = std::move(unique);
  }
  template <class T>
  explicit Inverse(std::span<const T> index)
      : Inverse(index, [](std::uint32_t) { return true; }, [](char32_t) { return false; }) {}

  // The binary search depends on the order and uniqueness the constructor establishes.
  std::optional<std::uint32_t> find(char32_t cp) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), cp,
                               [](const auto& entry, char32_t c) { return entry.first < c; });
    if (it == entries_.end() || it->first != cp) return std::nullopt;
    return it->second;
  }

 private:
  // Pairs of code point and pointer, sorted by code point, without duplicates once constructed.
  std::vector<std::pair<char32_t, std::uint32_t>> entries_;
};

// `table` counts from 0 and is not range-checked, so it must be below kSingleByteCount. The first
// call builds the inverses of all the single-byte tables; initialisation of a local static is
// thread-safe, and the later calls only read.
const Inverse& single_byte_inverse(std::size_t table) {
  static const auto inverses = [] {
    std::vector<Inverse> all;
    for (const auto& index : detail::kSingleByte) all.emplace_back(std::span<const std::uint16_t>(index));
    return all;
  }();
  return inverses[table];
}

const Inverse& gb18030_inverse() {
  static const Inverse inverse{std::span<const std::uint16_t>(detail::kGb18030)};
  return inverse;
}

const Inverse& big5_inverse() {
  // Pointers below this are Hong Kong additions that decode but are never
  // written; six code points with two entries take the later one.
  constexpr std::uint32_t kFirstWritten = (0xA1 - 0x81) * 157;
  // The bound is 32 * 157 = 5024, which leaves out every pointer whose lead byte would be 0x81 to
  // 0xA0.
  static const Inverse inverse{
      std::span<const std::uint32_t>(detail::kBig5),
      [](std::uint32_t pointer) { return pointer >= kFirstWritten; },
      [](char32_t cp) {
        return cp == 0x2550 || cp == 0x255E || cp == 0x2561 || cp == 0x256A || cp == 0x5341 ||
               cp == 0x5345;
      }};
  return inverse;
}

const Inverse& jis0208_inverse() {
  static const Inverse inverse{std::span<const std::uint16_t>(detail::kJis0208)};
  return inverse;
}

// The excluded pointers 8272 to 8835 are those with lead bytes 0xED to 0xEF. U+2170 is therefore
// found at pointer 10716 and written as FA 40.
const Inverse& shift_jis_inverse() {
  // Shift_JIS writes the IBM extensions rather than NEC's copies of them.
  static const Inverse inverse{std::span<const std::uint16_t>(detail::kJis0208),
                               [](std::uint32_t pointer) { return pointer < 8272 || pointer > 8835; },
                               [](char32_t) { return false; }};
  return inverse;
}

const Inverse& euc_kr_inverse() {
  static const Inverse inverse{std::span<const std::uint16_t>(detail::kEucKr)};
  return inverse;
}

void put(std::string& out, unsigned byte) { out.push_back(static_cast<char>(byte)); }

// The tables cover only the upper half of the byte range, so pointer 0 is byte 0x80.
bool encode_single_byte(std::size_t table, char32_t cp, std::string& out) {
  if (cp < 0x80) return put(out, cp), true;
  auto pointer = single_byte_inverse(table).find(cp);
  if (!pointer) return false;
  put(out, *pointer + 0x80);
  return true;
}

bool encode_gb18030(bool gbk, char32_t cp, std::string& out) {
  if (cp < 0x80) return put(out, cp), true;
  // Without this test, a miss in the index would send U+E5E5 on to the four-byte arithmetic in
  // gb18030 mode.
  if (cp == 0xE5E5) return false;
  // Must precede the index lookup, which would give the euro sign its two-byte form A2 E3.
  if (gbk && cp == 0x20AC) return put(out, 0x80), true;
  if (auto pointer = gb18030_inverse().find(cp)) {
    // Each lead byte has 190 trails, and the two offsets skip 0x7F: trail 0x3E becomes 0x7E, 0x3F
    // becomes 0x80. U+4E2D has pointer 16293 = 85 * 190 + 143, which gives D6 D0.
    const std::uint32_t trail = *pointer % 190;
    put(out, *pointer / 190 + 0x81);
    put(out, trail + (trail < 0x3F ? 0x40 : 0x41));
    return true;
  }
  if (gbk) return false;
  // U+E7C7 has this fixed pointer and bypasses the range search; it comes out as 81 35 F4 37.
  std::uint32_t pointer = 7457;
  if (cp != 0xE7C7) {
    const auto& ranges = detail::kGb18030Ranges;
    // Finds the first range that starts after `cp`; the one before it is the range that holds
    // `cp`. This needs the ranges sorted by code point.
    const auto* range = std::upper_bound(std::begin(ranges), std::end(ranges), cp,
                                         [](char32_t c, const detail::Range& r) { return c < r.code_point; });
    --range;  // ranges start at U+0080, below every code point that gets here
    pointer = range->pointer + (cp - range->code_point);
    // A code point whose two-byte form the 2024 revision gave to another
    // character has no four-byte form of its own: its arithmetic pointer
    // runs into the next range.
    if (range + 1 != std::end(ranges) && pointer >= range[1].pointer) return false;
  }
  // The pointer is written as four digits of which the last three have bases 10, 126 and 10.
  // Pointer 36 (U+00A5) gives 81 30 84 36, and 189000 (U+10000) gives 90 30 81 30.
  put(out, pointer / (10 * 126 * 10) + 0x81);
  put(out, pointer % (10 * 126 * 10) / (10 * 126) + 0x30);
  put(out, pointer % (10 * 126) / 10 + 0x81);
  put(out, pointer % 10 + 0x30);
  return true;
}

bool encode_big5(char32_t cp, std::string& out) {
  if (cp < 0x80) return put(out, cp), true;
  auto pointer = big5_inverse().find(cp);
  if (!pointer) return false;
  // The 157 trails fall into two blocks, 0x40 to 0x7E and 0xA1 to 0xFE; trail 0x3F is the first of
  // the second block, 0x3F + 0x62 = 0xA1.
  const std::uint32_t trail = *pointer % 157;
  put(out, *pointer / 157 + 0x81);
  put(out, trail + (trail < 0x3F ? 0x40 : 0x62));
  return true;
}

/// The mappings EUC-JP and Shift_JIS share before their index lookup; true
/// when `cp` was written.
bool encode_jis_common(char32_t cp, std::string& out) {
  if (cp < 0x80) return put(out, cp), true;
  // The yen sign and the overline take the bytes of backslash and tilde, so the output no longer
  // tells them apart.
  if (cp == 0xA5) return put(out, 0x5C), true;
  if (cp == 0x203E) return put(out, 0x7E), true;
  return false;
}

bool encode_euc_jp(char32_t cp, std::string& out) {
  if (encode_jis_common(cp, out)) return true;
  // Half-width katakana take a 0x8E prefix and one byte: U+FF71 becomes 8E B1.
  if (cp >= 0xFF61 && cp <= 0xFF9F) {
    put(out, 0x8E);
    put(out, cp - 0xFF61 + 0xA1);
    return true;
  }
  // The minus sign is looked up as the full-width hyphen-minus, here and in the other two Japanese
  // encoders.
  if (cp == 0x2212) cp = 0xFF0D;
  auto pointer = jis0208_inverse().find(cp);
  if (!pointer) return false;
  // U+65E5 has pointer 3569 = 37 * 94 + 91, which gives C6 FC.
  put(out, *pointer / 94 + 0xA1);
  put(out, *pointer % 94 + 0xA1);
  return true;
}

bool encode_shift_jis(char32_t cp, std::string& out) {
  // encode_jis_common stops below 0x80, so U+0080 needs its own case.
  if (cp == 0x80) return put(out, 0x80), true;
  if (encode_jis_common(cp, out)) return true;
  if (cp >= 0xFF61 && cp <= 0xFF9F) return put(out, cp - 0xFF61 + 0xA1), true;
  if (cp == 0x2212) cp = 0xFF0D;
  auto pointer = shift_jis_inverse().find(cp);
  if (!pointer) return false;
  const std::uint32_t lead = *pointer / 188;
  const std::uint32_t trail = *pointer % 188;
  // Leads run from 0x81 to 0x9F and go on at 0xE0, which keeps them apart from the single-byte
  // katakana at 0xA1 to 0xDF. Pointer 3569 = 18 * 188 + 185 gives 93 FA.
  put(out, lead + (lead < 0x1F ? 0x81 : 0xC1));
  put(out, trail + (trail < 0x3F ? 0x40 : 0x41));
  return true;
}

bool encode_euc_kr(char32_t cp, std::string& out) {
  if (cp < 0x80) return put(out, cp), true;
  auto pointer = euc_kr_inverse().find(cp);
  if (!pointer) return false;
  put(out, *pointer / 190 + 0x81);
  // Trails run on from 0x41 without a gap, unlike in the encoders above: pointer 13444 = 70 * 190
  // + 144 gives C7 D1.
  put(out, *pointer % 190 + 0x41);
  return true;
}

bool encode_x_user_defined(char32_t cp, std::string& out) {
  if (cp < 0x80) return put(out, cp), true;
  if (cp >= 0xF780 && cp <= 0xF7FF) return put(out, cp - 0xF780 + 0x80), true;
  return false;
}

// ISO-2022-JP switches character sets with escape sequences; the state lives
// for one call and the output always ends back in ASCII.
class Iso2022JpEncoder {
 public:
  bool encode(char32_t cp, std::string& out) {
    // These control characters would read as set switches in the output. In the Jis0208 state they
    // pass this line, reach the ASCII switch below and are refused on the second call, after an
    // escape has already been appended.
    if (state_ != State::Jis0208 && (cp == 0x0E || cp == 0x0F || cp == 0x1B)) return false;
    if (state_ == State::Ascii && cp < 0x80) return put(out, cp), true;
    // Roman differs from ASCII only at 0x5C and 0x7E, so other ASCII characters stay in it without
    // an escape, while backslash and tilde force a switch.
    if (state_ == State::Roman &&
        ((cp < 0x80 && cp != 0x5C && cp != 0x7E) || cp == 0xA5 || cp == 0x203E)) {
      put(out, cp == 0xA5 ? 0x5C : cp == 0x203E ? 0x7E : cp);
      return true;
    }
    if (cp < 0x80) {
      switch_to(State::Ascii, out);
      // The call goes one level deep, because the new state accepts or refuses `cp` at once.
      return encode(cp, out);
    }
    if (cp == 0xA5 || cp == 0x203E) {
      switch_to(State::Roman, out);
      return encode(cp, out);
    }
    if (cp == 0x2212) cp = 0xFF0D;
    if (cp >= 0xFF61 && cp <= 0xFF9F) cp = kKatakana[cp - 0xFF61];
    auto pointer = jis0208_inverse().find(cp);
    if (!pointer) return false;
    // Switches only after the lookup has succeeded, so a character without a pointer leaves no
    // stray escape.
    switch_to(State::Jis0208, out);
    put(out, *pointer / 94 + 0x21);
    put(out, *pointer % 94 + 0x21);
    return true;
  }
  // To be called once after the last character; it writes nothing if the state is already ASCII.
  void finish(std::string& out) { switch_to(State::Ascii, out); }

 private:
  enum class State { Ascii, Roman, Jis0208 };
  // Half-width katakana are written as their full-width forms.
  static constexpr std::array<char16_t, 63> kKatakana = {
      0x3002, 0x300C, 0x300D, 0x3001, 0x30FB, 0x30F2, 0x30A1, 0x30A3, 0x30A5, 0x30A7, 0x30A9,
      0x30E3, 0x30E5, 0x30E7, 0x30C3, 0x30FC, 0x30A2, 0x30A4, 0x30A6, 0x30A8, 0x30AA, 0x30AB,
      0x30AD, 0x30AF, 0x30B1, 0x30B3, 0x30B5, 0x30B7, 0x30B9, 0x30BB, 0x30BD, 0x30BF, 0x30C1,
      0x30C4, 0x30C6, 0x30C8, 0x30CA, 0x30CB, 0x30CC, 0x30CD, 0x30CE, 0x30CF, 0x30D2, 0x30D5,
      0x30D8, 0x30DB, 0x30DE, 0x30DF, 0x30E0, 0x30E1, 0x30E2, 0x30E4, 0x30E6, 0x30E8, 0x30E9,
      0x30EA, 0x30EB, 0x30EC, 0x30ED, 0x30EF, 0x30F3, 0x309B, 0x309C};

  void switch_to(State state, std::string& out) {
    if (state_ == state) return;
    state_ = state;
    out.append(state == State::Ascii ? "\x1B(B" : state == State::Roman ? "\x1B(J" : "\x1B$B");
  }

  State state_ = State::Ascii;
};

}  // namespace

std::optional<Encoding> for_label(std::string_view label) {
  while (!label.empty() && is_ascii_whitespace(label.front())) label.remove_prefix(1);
  while (!label.empty() && is_ascii_whitespace(label.back())) label.remove_suffix(1);
  std::string key(label);
  std::transform(key.begin(), key.end(), key.begin(), ascii_lower);
  const auto& labels = detail::kLabels;
  // Needs kLabels sorted by its lower-case labels. The result is only the first label not below
  // `key`, hence the equality check that follows.
  auto it = std::lower_bound(std::begin(labels), std::end(labels), key,
                             [](const detail::Label& l, const std::string& k) { return l.label < k; });
  if (it == std::end(labels) || it->label != key) return std::nullopt;
  return it->encoding;
}

std::string_view name(Encoding encoding) {
  return detail::kNames[static_cast<std::size_t>(encoding)];
}

tl::expected<void, Unrepresentable> encode(Encoding encoding, std::string_view utf8,
                                           std::string& out) {
  switch (encoding) {
    case Encoding::Utf8:
    case Encoding::Replacement:
    case Encoding::Utf16Be:
    case Encoding::Utf16Le:
      out.append(utf8);
      return {};
    default:
      break;
  }
  const auto index = static_cast<std::size_t>(encoding);
  // Values 1 to 28 of the enum are the single-byte encodings, and their tables start at 0:
  // Windows1252 is 21 and uses table 20.
  const bool single_byte = index >= 1 && index <= detail::kSingleByteCount;
  Iso2022JpEncoder iso2022jp;
  for (std::size_t pos = 0; pos < utf8.size();) {
    // Taken before next_code_point moves `pos`, so that an error points at the start of the
    // character.
    const std::size_t offset = pos;
    // ASCII maps to itself everywhere but in ISO-2022-JP's other states:
    // copy a run of it at once.
    if (static_cast<unsigned char>(utf8[pos]) < 0x80 && encoding != Encoding::Iso2022Jp) {
      std::size_t end = pos + 1;
      while (end < utf8.size() && static_cast<unsigned char>(utf8[end]) < 0x80) ++end;
      out.append(utf8, pos, end - pos);
      pos = end;
      continue;
    }
    const char32_t cp = next_code_point(utf8, pos);
    bool written = false;
    switch (encoding) {
      case Encoding::Gbk: written = encode_gb18030(true, cp, out); break;
      case Encoding::Gb18030: written = encode_gb18030(false, cp, out); break;
      case Encoding::Big5: written = encode_big5(cp, out); break;
      case Encoding::EucJp: written = encode_euc_jp(cp, out); break;
      case Encoding::Iso2022Jp: written = iso2022jp.encode(cp, out); break;
      case Encoding::ShiftJis: written = encode_shift_jis(cp, out); break;
      case Encoding::EucKr: written = encode_euc_kr(cp, out); break;
      case Encoding::XUserDefined: written = encode_x_user_defined(cp, out); break;
      // The && keeps `index - 1` from being used for an encoding without a single-byte table; such
      // a value fails as unrepresentable.
      default: written = single_byte && encode_single_byte(index - 1, cp, out); break;
    }
    if (!written) return tl::unexpected(Unrepresentable{cp, offset});
  }
  if (encoding == Encoding::Iso2022Jp) iso2022jp.finish(out);
  return {};
}

// Ties the enum to the size of kNames, which `name` indexes by enum value without a check.
static_assert(static_cast<std::size_t>(Encoding::XUserDefined) + 1 == kEncodingCount);

}  // namespace encoding
