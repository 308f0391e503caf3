#pragma once
// Option schemas: what a format or destination accepts in its `options`
// object, and the check the serve loop runs before the plugin sees them.
//
//   std::vector<OptionField> fields{
//       OptionField("delimiter", OptionType::Char, "field separator"),
//       OptionField("quote", OptionType::String, "quoting").with_choices({"all", "needed"})};
//   fields[0].required = true;
//   auto texts = check(Kind::Format, "csv", fields, options);  // empty when valid
//
// String values holding template text ("{{" or "{%") are never checked:
// they are rendered later, and only the rendered value has a type.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel-protocol/json.h"
#include "qel-protocol/kind.h"
#include "result/result.h"

namespace qel_protocol::options {

enum class OptionType : std::uint8_t { String, Char, Boolean, Integer, Number, Strings, List, Map, Any };

/// The JSON word: "string", "char", ...
std::string_view word(OptionType type);

struct OptionField {
  std::string name;
  OptionType type = OptionType::String;
  std::string description;
  bool required = false;
  std::optional<Json> default_value;  // shown to the user, never applied by `check`
  std::vector<std::string> choices;   // when not empty, the allowed string values
  std::optional<double> min;          // bounds of integer and number options, inclusive
  std::optional<double> max;

  OptionField() = default;
  OptionField(std::string name, OptionType type, std::string description);

  /// The same field with `choices` replaced by `values`, in order.
  OptionField with_choices(std::vector<std::string> values) &&;

  /// JSON form: name, type, description, required, then default, choices,
  /// min and max only when they hold something.
  Json to_json() const;
  /// Reads the JSON form strictly; missing `description`, `required` and
  /// `choices` read as empty.
  static result::Result<OptionField> from_json(const Json& value);
  std::string debug() const;

  friend bool operator==(const OptionField&, const OptionField&) = default;
};

/// Every problem of `options` against `fields`: unknown keys first (in the
/// object's order), then at most one text per field (in list order). `kind`
/// and `plugin` only appear in the texts.
std::vector<std::string> check(Kind kind, std::string_view plugin,
                               const std::vector<OptionField>& fields, const Json& options);

/// True when the text holds "{{" or "{%".
bool is_template(std::string_view text);

/// The text in backticks, or as a JSON string when it holds a control character.
std::string show(std::string_view text);

/// A bound for a message: whole values as integers (saturating at the
/// 64-bit limits), others in the shortest plain decimal that reads back.
std::string number(double value);

/// " from 1 to 9", " of at least 1", " of at most 9", or nothing when
/// neither bound is set.
std::string bound_text(std::optional<double> min, std::optional<double> max);

/// "`a` or `b`" for two choices, else "one of `a`, `b`, `c`".
std::string one_of(const std::vector<std::string>& choices);

}  // namespace qel_protocol::options
