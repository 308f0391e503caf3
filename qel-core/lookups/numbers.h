#pragma once
// Decimal texts of doubles, from their shortest round-trip digits.

#include <string>

namespace qel_core::lookups {

/// SQL's general notation: plain from 1e-4 to below 1e16 (always with a
/// fraction: 3 gives 3.0), scientific elsewhere (1e16, 1.5e-5). `value`
/// is finite.
std::string float_sql(double value);

/// Plain notation without exponent and without a needless fraction
/// (0.5, 1e20 as 100000000000000000000, 2 as 2). `value` is finite.
std::string plain_decimal(double value);

}  // namespace qel_core::lookups
