#pragma once
// The operators of template expressions: arithmetic (integers stay exact
// and fail on overflow beyond the 64-bit ranges; division always gives a
// float; `//` and `%` on integers are Euclidean), `~`, comparisons and `in`.
//
//   jinja::ops::binary(ast::BinOp::FloorDiv, 7, 2);  // 3

#include "jinja/ast.h"
#include "jinja/value.h"

namespace jinja::ops {

Expected<Value> binary(ast::BinOp op, const Value& a, const Value& b);
Expected<Value> negate(const Value& v);
/// `needle in haystack`.
Expected<bool> contains(const Value& haystack, const Value& needle);
/// An integer result as a value, or an overflow error naming the operation.
Expected<Value> int_value(__int128 v, std::string_view what);

}  // namespace jinja::ops
