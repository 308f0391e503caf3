#pragma once
// PostgreSQL NUMERIC values in the binary wire form, decoded to decimal text.
// Decimal columns scale that text afterwards; other numeric columns pass it on.
//
//   std::string text;
//   if (auto done = numeric::from_sql(bytes, text); !done) ...  // text: "12345.678"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "result/result.h"

namespace source_postgres::numeric {

/// Writes the decimal text of one binary NUMERIC value into `out` (replacing
/// what it held, so one buffer serves a whole column): as many fraction
/// digits as its display scale, or "NaN", "Infinity", "-Infinity". Fails with
/// "short numeric" when the bytes end before the header or the digits do.
[[nodiscard]] result::Result<void> from_sql(std::span<const std::byte> bytes, std::string& out);

/// The value times 10^scale as a 128-bit integer, straight from the digits:
/// what `scaled_decimal` makes of `from_sql`'s text, for a decimal column's
/// values without the detour through text. None whenever that isn't exact
/// (NaN, infinities, non-zero digits past the scale, beyond 128 bits, a
/// malformed value); the caller then takes the text route, which names the
/// problem.
std::optional<__int128> scaled(std::span<const std::byte> bytes, std::int8_t scale);

}  // namespace source_postgres::numeric
