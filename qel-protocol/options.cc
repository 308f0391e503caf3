/*
 * Holds option declarations, their JSON form, and the check of a given options object against
 * them. In check, unknown keys are reported first; each declared field then passes through
 * presence, template, type with bounds, and choices, stopping at its first problem. The helpers at
 * the end build the message wording. Problems come back as texts, so an empty list means none was
 * found.
 */
#include "qel-protocol/options.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/core.h>

#include "utf8/utf8.h"

#include "qel-protocol/internal/record.h"

namespace qel_protocol {
namespace options {
namespace {

// Both tables are indexed by the numeric value of OptionType, and reading casts the index back, so
// their order must match the enum. For example, "strings" is at index 5 and gives
// OptionType::Strings.
constexpr std::array<std::string_view, 9> kTypeWords{
    "string", "char", "boolean", "integer", "number", "strings", "list", "map", "any"};
constexpr std::array<std::string_view, 9> kTypeNames{
    "String", "Char", "Boolean", "Integer", "Number", "Strings", "List", "Map", "Any"};

std::string_view description(OptionType type) {
  switch (type) {
    case OptionType::String: return "a string";
    case OptionType::Char: return "a single character";
    case OptionType::Boolean: return "true or false";
    case OptionType::Integer: return "a whole number";
    case OptionType::Number: return "a number";
    case OptionType::Strings: return "a string or a list of strings";
    case OptionType::List: return "a list";
    case OptionType::Map: return "a map";
    case OptionType::Any: return "anything";
  }
  return "anything";
}

// Decodes one UTF-8 character and asks whether that used up the text. A two-byte letter passes;
// "ab" stops at position 1 of 2 and fails, as does a letter followed by a combining accent.
bool is_one_char(const std::string& text) {
  if (text.empty()) return false;
  std::size_t pos = 0;
  utf8::next_char(text, pos);
  return pos == text.size();
}

bool has_type(OptionType type, const Json& value) {
  switch (type) {
    case OptionType::String: return value.is_string();
    case OptionType::Char: return value.is_string() && is_one_char(value.get_ref<const std::string&>());
    case OptionType::Boolean: return value.is_boolean();
    // The JSON reader keeps numbers written with a fraction or exponent as
    // floating point, so 3.0 and 1e1 are no whole numbers here.
    case OptionType::Integer: return value.is_number_integer();
    case OptionType::Number: return value.is_number();
    // One string or a list made up of strings; an empty list passes.
    case OptionType::Strings:
      if (value.is_string()) return true;
      if (!value.is_array()) return false;
      for (const auto& item : value)
        if (!item.is_string()) return false;
      return true;
    case OptionType::List: return value.is_array();
    case OptionType::Map: return value.is_object();
    case OptionType::Any: return true;
  }
  return true;
}

// Both bounds are inclusive and an unset one does not limit. The comparison is made in double, the
// type of the bounds.
bool within_bounds(const OptionField& field, const Json& value) {
  if (!value.is_number()) return true;
  const double v = value.get<double>();
  return !(field.min && v < *field.min) && !(field.max && v > *field.max);
}

struct OptionTypeCodec {
  using Value = OptionType;
  static result::Result<Value> read(const Json& v) {
    if (!v.is_string()) return detail::invalid_type(v, "enum OptionType");
    const auto& text = v.get_ref<const std::string&>();
    for (std::size_t i = 0; i < kTypeWords.size(); ++i)
      if (kTypeWords[i] == text) return static_cast<OptionType>(i);
    return detail::unknown_variant(text, kTypeWords);
  }
  static Json write(Value v) { return std::string(word(v)); }
  static void debug(std::string& out, Value v) { out += kTypeNames[static_cast<std::size_t>(v)]; }
};

}  // namespace

std::string_view word(OptionType type) { return kTypeWords[static_cast<std::size_t>(type)]; }

OptionField::OptionField(std::string name, OptionType type, std::string description)
    : name(std::move(name)), type(type), description(std::move(description)) {}

// Callable only on an rvalue, such as a freshly built field: it moves itself out as the result, so
// no copy is made.
OptionField OptionField::with_choices(std::vector<std::string> values) && {
  choices = std::move(values);
  return std::move(*this);
}

}  // namespace options

namespace detail {
using options::OptionField;
// This table ties members to JSON keys, in the order they are written. It must stand before the
// functions below that use RecordCodec, because a specialization has to be declared before its
// first use.
template <>
struct Schema<OptionField> {
  static constexpr std::string_view name = "OptionField";
  static constexpr std::array fields{
      field<&OptionField::name, TextCodec>("name"),
      field<&OptionField::type, options::OptionTypeCodec>("type"),
      field<&OptionField::description, TextCodec, Rule::Defaulted>("description"),
      field<&OptionField::required, FlagCodec, Rule::Defaulted>("required"),
      field<&OptionField::default_value, OptionalCodec<AnyCodec>, Rule::Defaulted>("default"),
      field<&OptionField::choices, ListCodec<TextCodec>, Rule::DefaultedOmitEmpty>("choices"),
      field<&OptionField::min, OptionalCodec<FloatCodec>, Rule::Defaulted>("min"),
      field<&OptionField::max, OptionalCodec<FloatCodec>, Rule::Defaulted>("max"),
  };
};
}  // namespace detail

namespace options {

Json OptionField::to_json() const { return detail::RecordCodec<OptionField>::write(*this); }

result::Result<OptionField> OptionField::from_json(const Json& value) {
  return detail::RecordCodec<OptionField>::read(value);
}

std::string OptionField::debug() const { return detail::debug_record(*this); }

std::vector<std::string> check(Kind kind, std::string_view plugin,
                               const std::vector<OptionField>& fields, const Json& options) {
  std::vector<std::string> texts;
  const Json empty = Json::object();
  // Options that are no object count as empty, so required fields are still reported. Naming
  // `empty` makes both arms lvalues, and the reference binds without copying the options.
  const Json& given = options.is_object() ? options : empty;

  for (const auto& [key, value] : given.items()) {
    if (fields.empty()) {
      texts.push_back(fmt::format("the `{}` {} takes no options, but got `{}`; check the key's spelling",
                                  plugin, kind.word(), key));
      continue;
    }
    bool known = false;
    for (const auto& f : fields) known = known || f.name == key;
    if (known) continue;
    std::string names;
    for (const auto& f : fields) names += (names.empty() ? "" : ", ") + f.name;
    texts.push_back(fmt::format("unknown option `{}` for {} `{}`; expected one of {}", key,
                                kind.word(), plugin, names));
  }

  for (const auto& f : fields) {
    const auto it = given.find(f.name);
    // An explicit null counts as not given.
    if (it == given.end() || it->is_null()) {
      if (f.required) texts.push_back(fmt::format("`{}` is required", f.name));
      continue;
    }
    const Json& value = *it;
    // Comes after the presence test, so template text satisfies a required field whatever its
    // type.
    if (value.is_string() && is_template(value.get_ref<const std::string&>())) continue;
    const bool numeric = f.type == OptionType::Integer || f.type == OptionType::Number;
    // Wrong type and out of range share one text: an Integer bounded by 1 and 9 and given 12
    // yields "must be a whole number from 1 to 9".
    if (!has_type(f.type, value) || (numeric && !within_bounds(f, value))) {
      const std::string bounds = numeric ? bound_text(f.min, f.max) : std::string();
      texts.push_back(fmt::format("`{}` {}", f.name, fmt::format("must be {}{}", description(f.type), bounds)));
      continue;
    }
    // Only a string value is compared with the choices; a list given to a Strings option is not.
    if (!f.choices.empty() && value.is_string()) {
      const auto& text = value.get_ref<const std::string&>();
      bool allowed = false;
      for (const auto& choice : f.choices) allowed = allowed || choice == text;
      if (!allowed)
        texts.push_back(fmt::format("`{}` {}", f.name, fmt::format("must be {}", one_of(f.choices))));
    }
  }
  return texts;
}

bool is_template(std::string_view text) {
  return text.find("{{") != std::string_view::npos || text.find("{%") != std::string_view::npos;
}

std::string show(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = utf8::next_char(text, pos);
    // Tested on decoded characters, not bytes: the second byte of an accented letter can lie
    // between 80 and 9F without being a control character.
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return compact(Json(std::string(text)));
  }
  return fmt::format("`{}`", text);
}

std::string number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::trunc(value) == value) {
    // Casting a double outside the 64-bit range is undefined, hence the tests first. 2^63 is
    // already too large, so it saturates, while -2^63 still fits. Infinities count as whole and
    // saturate too.
    constexpr double limit = 9223372036854775808.0;  // 2^63
    if (value >= limit) return std::to_string(std::numeric_limits<std::int64_t>::max());
    if (value < -limit) return std::to_string(std::numeric_limits<std::int64_t>::min());
    return std::to_string(static_cast<std::int64_t>(value));
  }
  // Plain notation can be long: 5e-324 takes 326 characters. Nothing terminates the text, so
  // done.ptr marks its end.
  char buffer[400];
  const auto done = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return std::string(buffer, done.ptr);
}

std::string bound_text(std::optional<double> min, std::optional<double> max) {
  if (min && max) return fmt::format(" from {} to {}", number(*min), number(*max));
  if (min) return fmt::format(" of at least {}", number(*min));
  if (max) return fmt::format(" of at most {}", number(*max));
  return {};
}

std::string one_of(const std::vector<std::string>& choices) {
  if (choices.size() == 2) return fmt::format("{} or {}", show(choices[0]), show(choices[1]));
  std::string shown;
  // An empty `shown` marks the first choice reliably, since show returns at least a pair of quotes
  // or backticks.
  for (const auto& choice : choices) shown += (shown.empty() ? "" : ", ") + show(choice);
  return fmt::format("one of {}", shown);
}

}  // namespace options
}  // namespace qel_protocol
