/*
 * Converts protocol messages and their records between structs, JSON and debug text, driven by one
 * table per type. Each `Schema` lists a type's fields as member, codec, JSON key and sometimes a
 * rule, and the record helpers take the fields from there. `Tagged` adds the message level:
 * reading picks the variant by its `type` word before any field is read, while writing and debug
 * text visit the alternative held. The public members at the end forward to these, apart from the
 * check of a connection value against its declared choices and bounds.
 */
#include "qel-protocol/msg.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include <fmt/core.h>

#include "qel-protocol/internal/record.h"

namespace qel_protocol {
namespace {

// The order must follow the enumerators of `Kind::Value`, because `kind_from_json` casts the
// position found here to a kind: position 1 is `format`, so `Kind::Format`. The words must also
// equal those of `Kind::word`, or a written kind would not read back.
constexpr std::array<std::string_view, 3> kKindWords{"source", "format", "destination"};

// Gives `Kind` the read, write and debug functions a table entry expects of its codec, so a kind
// can be a message field.
struct KindCodec {
  using Value = Kind;
  static result::Result<Value> read(const Json& v) { return kind_from_json(v); }
  static Json write(Value v) { return kind_to_json(v); }
  static void debug(std::string& out, Value v) {
    // Indexed by enumerator value, so this order is tied to the enum as well. The debug text uses
    // the capitalized names, not the JSON words.
    constexpr std::array<std::string_view, 3> names{"Source", "Format", "Destination"};
    out += names[static_cast<std::size_t>(static_cast<Kind::Value>(v))];
  }
};

// Hands the work to the option field's own conversions, which lets a `ListCodec` hold option
// fields like any other item.
struct OptionFieldCodec {
  using Value = options::OptionField;
  static result::Result<Value> read(const Json& v) { return Value::from_json(v); }
  static Json write(const Value& v) { return v.to_json(); }
  static void debug(std::string& out, const Value& v) { out += v.debug(); }
};

}  // namespace

Json kind_to_json(Kind kind) { return std::string(kind.word()); }

result::Result<Kind> kind_from_json(const Json& value) {
  // The type has to be checked first, since `get_ref` throws when the value is not a string.
  if (!value.is_string()) return detail::invalid_type(value, "enum Kind");
  const auto& word = value.get_ref<const std::string&>();
  // Only these exact words match; `formats` runs off the end of the loop and gets the error that
  // lists the accepted ones.
  for (std::size_t i = 0; i < kKindWords.size(); ++i)
    if (kKindWords[i] == word) return Kind(static_cast<Kind::Value>(i));
  return detail::unknown_variant(word, kKindWords);
}

namespace detail {

using namespace msg;  // NOLINT: the schema tables below name every record
using Text = TextCodec;
using OptText = OptionalCodec<TextCodec>;
// Short names for the rules used in the tables. `OmitEmpty` marks the lists that the writer leaves
// out when they are empty; an entry that names no rule takes the default of `field`.
constexpr Rule Defaulted = Rule::Defaulted;
constexpr Rule OmitEmpty = Rule::DefaultedOmitEmpty;

// The entries stand in the order their keys are written, so moving one changes the JSON text.
// There is a debug name but no tag, because this record travels inside a write request and is not
// a message alternative itself.
template <>
struct Schema<ResultSetMeta> {
  static constexpr std::string_view name = "ResultSetMeta";
  static constexpr std::array fields{
      field<&ResultSetMeta::name, Text>("name"),
      field<&ResultSetMeta::query, Text>("query"),
      field<&ResultSetMeta::result_index, U64Codec>("result_index"),
      field<&ResultSetMeta::anchor, OptText, Defaulted>("anchor"),
      field<&ResultSetMeta::header, OptionalCodec<FlagCodec>, Defaulted>("header"),
  };
};

template <>
struct Schema<DeliveryFile> {
  static constexpr std::string_view name = "DeliveryFile";
  static constexpr std::array fields{
      field<&DeliveryFile::local_path, Text>("local_path"),
      field<&DeliveryFile::remote_path, OptText, Defaulted>("remote_path"),
  };
};

// `default` goes through `AnyCodec` because a setting's default may be JSON of any type, not just
// text. The restrictions at the end all carry a rule, so a field that declares none is written
// without them.
template <>
struct Schema<ConnectionField> {
  static constexpr std::string_view name = "ConnectionField";
  static constexpr std::array fields{
      field<&ConnectionField::name, Text>("name"),
      field<&ConnectionField::description, Text, Defaulted>("description"),
      field<&ConnectionField::required, FlagCodec, Defaulted>("required"),
      field<&ConnectionField::secret, FlagCodec, Defaulted>("secret"),
      field<&ConnectionField::default_value, OptionalCodec<AnyCodec>, Defaulted>("default"),
      field<&ConnectionField::same_as_source, OptText, Defaulted>("same_as_source"),
      field<&ConnectionField::choices, ListCodec<Text>, OmitEmpty>("choices"),
      field<&ConnectionField::min, OptionalCodec<FloatCodec>, Defaulted>("min"),
      field<&ConnectionField::max, OptionalCodec<FloatCodec>, Defaulted>("max"),
  };
};

// Message variants: `tag` is the JSON word, `name` the debug name.
template <class T>
struct NoFields {
  // An empty table lets variants without members go through the same record code as the others.
  static constexpr std::array<Field<T>, 0> fields{};
};

// Produces the whole `Schema` of a variant without fields from its type, JSON word and debug name.
// It is undefined again right after its last use.
#define QEL_UNIT_VARIANT(Type, Tag, Name)                  \
  template <>                                              \
  struct Schema<Type> : NoFields<Type> {                   \
    static constexpr std::string_view tag = Tag;           \
    static constexpr std::string_view name = Name;         \
  };
// Like the specializations below, these must be declared before `Tagged` is instantiated for their
// message type, as `Tagged` reads the tag of each alternative.
QEL_UNIT_VARIANT(Request::Describe, "describe", "Describe")
QEL_UNIT_VARIANT(Request::ResultSetEnd, "result_set_end", "ResultSetEnd")
QEL_UNIT_VARIANT(Request::Finish, "finish", "Finish")
QEL_UNIT_VARIANT(Request::Close, "close", "Close")
QEL_UNIT_VARIANT(Response::Ok, "ok", "Ok")
#undef QEL_UNIT_VARIANT

template <>
struct Schema<Request::Hello> {
  static constexpr std::string_view tag = "hello", name = "Hello";
  static constexpr std::array fields{
      field<&Request::Hello::min_version, U32Codec>("min_version"),
      field<&Request::Hello::max_version, U32Codec>("max_version"),
      field<&Request::Hello::core_version, Text>("core_version"),
  };
};
template <>
struct Schema<Request::Validate> {
  static constexpr std::string_view tag = "validate", name = "Validate";
  static constexpr std::array fields{field<&Request::Validate::options, ObjectCodec>("options")};
};
template <>
struct Schema<Request::Open> {
  static constexpr std::string_view tag = "open", name = "Open";
  static constexpr std::array fields{
      field<&Request::Open::connection, ObjectCodec>("connection"),
      field<&Request::Open::read_only, FlagCodec>("read_only"),
  };
};
// With a limit of 100 the message ends in `"row_limit":100`; without one the key is left out,
// which keeps "no limit given" distinct from a limit of 0.
template <>
struct Schema<Request::Execute> {
  static constexpr std::string_view tag = "execute", name = "Execute";
  static constexpr std::array fields{
      field<&Request::Execute::sql, Text>("sql"),
      field<&Request::Execute::row_limit, OptionalCodec<U64Codec>, Defaulted>("row_limit"),
  };
};
template <>
struct Schema<Request::Check> {
  static constexpr std::string_view tag = "check", name = "Check";
  static constexpr std::array fields{field<&Request::Check::sql, Text>("sql")};
};
// `result_sets` has no `OmitEmpty`, so the list is written even when it is empty. Its items use
// the same table as a `ResultSetMeta` converted on its own.
template <>
struct Schema<Request::Write> {
  static constexpr std::string_view tag = "write", name = "Write";
  static constexpr std::array fields{
      field<&Request::Write::path, Text>("path"),
      field<&Request::Write::format, Text>("format"),
      field<&Request::Write::options, ObjectCodec>("options"),
      field<&Request::Write::result_sets, ListCodec<RecordCodec<ResultSetMeta>>>("result_sets"),
      field<&Request::Write::template_value, OptionalCodec<AnyCodec>, Defaulted>("template"),
  };
};
// `files` disappears from the JSON when empty, so a delivery that uses just the single path pair
// carries no empty list. `options` is `Defaulted` here, unlike in `Validate` and `Write`.
template <>
struct Schema<Request::Deliver> {
  static constexpr std::string_view tag = "deliver", name = "Deliver";
  static constexpr std::array fields{
      field<&Request::Deliver::local_path, OptText, Defaulted>("local_path"),
      field<&Request::Deliver::remote_path, OptText, Defaulted>("remote_path"),
      field<&Request::Deliver::files, ListCodec<RecordCodec<DeliveryFile>>, OmitEmpty>("files"),
      field<&Request::Deliver::connection, ObjectCodec>("connection"),
      field<&Request::Deliver::options, ObjectCodec, Defaulted>("options"),
  };
};
template <>
struct Schema<Request::Load> {
  static constexpr std::string_view tag = "load", name = "Load";
  static constexpr std::array fields{field<&Request::Load::name, Text>("name")};
};

// Shares the tag `hello` with the request. That causes no clash, because each message type
// searches only the tags of its own variant.
template <>
struct Schema<Response::Hello> {
  static constexpr std::string_view tag = "hello", name = "Hello";
  static constexpr std::array fields{
      field<&Response::Hello::protocol_version, U32Codec>("protocol_version"),
      field<&Response::Hello::kind, KindCodec>("kind"),
      field<&Response::Hello::name, Text>("name"),
      field<&Response::Hello::version, Text>("version"),
      field<&Response::Hello::capabilities, ListCodec<Text>, Defaulted>("capabilities"),
  };
};
template <>
struct Schema<Response::VersionMismatch> {
  static constexpr std::string_view tag = "version_mismatch", name = "VersionMismatch";
  static constexpr std::array fields{
      field<&Response::VersionMismatch::min_version, U32Codec>("min_version"),
      field<&Response::VersionMismatch::max_version, U32Codec>("max_version"),
  };
};
// The two lists differ when empty: `connection_fields` is still written, `option_fields` is left
// out.
template <>
struct Schema<Response::Describe> {
  static constexpr std::string_view tag = "describe", name = "Describe";
  static constexpr std::array fields{
      field<&Response::Describe::connection_fields, ListCodec<RecordCodec<ConnectionField>>>(
          "connection_fields"),
      field<&Response::Describe::option_fields, ListCodec<OptionFieldCodec>, OmitEmpty>(
          "option_fields"),
  };
};
// An empty `errors` list is still written, so the reply states its outcome explicitly.
template <>
struct Schema<Response::Validated> {
  static constexpr std::string_view tag = "validated", name = "Validated";
  static constexpr std::array fields{field<&Response::Validated::errors, ListCodec<Text>>("errors")};
};
template <>
struct Schema<Response::Result> {
  static constexpr std::string_view tag = "result", name = "Result";
  static constexpr std::array fields{field<&Response::Result::columns, ListCodec<Text>>("columns")};
};
template <>
struct Schema<Response::ResultEnd> {
  static constexpr std::string_view tag = "result_end", name = "ResultEnd";
  static constexpr std::array fields{field<&Response::ResultEnd::rows, U64Codec>("rows")};
};
// An absent count means that none was given, which is not the same as 0 rows.
template <>
struct Schema<Response::NoResult> {
  static constexpr std::string_view tag = "no_result", name = "NoResult";
  static constexpr std::array fields{
      field<&Response::NoResult::rows_affected, OptionalCodec<U64Codec>, Defaulted>("rows_affected")};
};
template <>
struct Schema<Response::Written> {
  static constexpr std::string_view tag = "written", name = "Written";
  static constexpr std::array fields{
      field<&Response::Written::files, ListCodec<Text>>("files"),
      field<&Response::Written::warnings, ListCodec<Text>, OmitEmpty>("warnings"),
  };
};
template <>
struct Schema<Response::Delivered> {
  static constexpr std::string_view tag = "delivered", name = "Delivered";
  static constexpr std::array fields{field<&Response::Delivered::location, Text>("location")};
};
template <>
struct Schema<Response::Loaded> {
  static constexpr std::string_view tag = "loaded", name = "Loaded";
  static constexpr std::array fields{
      field<&Response::Loaded::relation, Text>("relation"),
      field<&Response::Loaded::rows, U64Codec>("rows"),
      field<&Response::Loaded::warning, OptText, Defaulted>("warning"),
  };
};
template <>
struct Schema<Response::Error> {
  static constexpr std::string_view tag = "error", name = "Error";
  static constexpr std::array fields{field<&Response::Error::message, Text>("message")};
};

// Internally tagged messages: the tag is settled before any field is read.
template <class Message>
struct Tagged {
  using Variant = typename Message::Variant;
  static constexpr std::size_t size = std::variant_size_v<Variant>;

  // Expands over the alternatives in declaration order, so position i holds the tag of alternative
  // i. The variant, this array and the reader table in `dispatch` therefore share one index.
  template <std::size_t... I>
  static constexpr std::array<std::string_view, size> tags(std::index_sequence<I...>) {
    return {Schema<std::variant_alternative_t<I, Variant>>::tag...};
  }
  static constexpr auto kTags = tags(std::make_index_sequence<size>{});

  template <std::size_t I>
  static result::Result<Message> read_alternative(const Json& value, std::size_t skip,
                                                  std::string_view enum_name) {
    using T = std::variant_alternative_t<I, Variant>;
    auto record = read_record<T>(value, skip,
                                 fmt::format("struct variant {}::{}", enum_name, Schema<T>::name));
    if (!record) return tl::unexpected(record.error());
    return Message{Variant(std::in_place_index<I>, std::move(*record))};
  }

  // Turns an index known only at run time into a compile-time alternative through a table with one
  // function pointer per alternative. `index` must be below `size`; `read` ensures this by passing
  // its loop counter.
  template <std::size_t... I>
  static result::Result<Message> dispatch(std::size_t index, const Json& value, std::size_t skip,
                                          std::string_view enum_name, std::index_sequence<I...>) {
    using Reader = result::Result<Message> (*)(const Json&, std::size_t, std::string_view);
    static constexpr Reader readers[] = {&read_alternative<I>...};
    return readers[index](value, skip, enum_name);
  }

  // Accepts two shapes. An object may have its `type` key anywhere, while an array has the tag as
  // its first element: `["execute", "select 1", 100]` gives the word `execute` and `skip` 1.
  // `execute` is at index 4 of the request tags, so reader 4 gets the value.
  static result::Result<Message> read(const Json& value, std::string_view enum_name) {
    const Json* tag = nullptr;
    std::size_t skip = 0;
    if (value.is_object()) {
      const auto it = value.find("type");
      if (it == value.end()) return missing_field("type");
      // Points into `value` instead of copying; `value` outlives the pointer.
      tag = &*it;
    } else if (value.is_array()) {
      // Indexing an empty constant array is undefined, so this test must come before `value[0]`.
      if (value.empty()) return missing_field("type");
      tag = &value[0];
      skip = 1;
    } else {
      return invalid_type(value, fmt::format("internally tagged enum {}", enum_name));
    }
    // A tag such as `{"type": 3}` is refused here, before `get_ref` would throw on it.
    if (!tag->is_string()) return invalid_type(*tag, "variant identifier");
    const auto& word = tag->get_ref<const std::string&>();
    for (std::size_t i = 0; i < size; ++i) {
      if (kTags[i] == word) return dispatch(i, value, skip, enum_name, std::make_index_sequence<size>{});
    }
    // No tag matched exactly, so the error names the word together with all the known tags.
    return unknown_variant(word, kTags);
  }

  static Json write(const Message& message) {
    return std::visit(
        [](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          Json object = Json::object();
          // The ordered JSON type keeps insertion order, so setting `type` before the fields puts
          // it first in the text. A variant without fields ends up as just `{"type":"finish"}`.
          object["type"] = std::string(Schema<T>::tag);
          write_record(v, object);
          return object;
        },
        message.value);
  }

  static std::string debug(const Message& message) {
    return std::visit([](const auto& v) { return debug_record(v); }, message.value);
  }
};

}  // namespace detail

namespace msg {

// Records converted on their own use the same codec as records nested in a message, so both forms
// stay identical.
Json ResultSetMeta::to_json() const { return detail::RecordCodec<ResultSetMeta>::write(*this); }
result::Result<ResultSetMeta> ResultSetMeta::from_json(const Json& value) {
  return detail::RecordCodec<ResultSetMeta>::read(value);
}
std::string ResultSetMeta::debug() const { return detail::debug_record(*this); }

Json DeliveryFile::to_json() const { return detail::RecordCodec<DeliveryFile>::write(*this); }
result::Result<DeliveryFile> DeliveryFile::from_json(const Json& value) {
  return detail::RecordCodec<DeliveryFile>::read(value);
}
std::string DeliveryFile::debug() const { return detail::debug_record(*this); }

Json ConnectionField::to_json() const { return detail::RecordCodec<ConnectionField>::write(*this); }
result::Result<ConnectionField> ConnectionField::from_json(const Json& value) {
  return detail::RecordCodec<ConnectionField>::read(value);
}
std::string ConnectionField::debug() const { return detail::debug_record(*this); }

// Tests the value in stages and reports the first rule it breaks. Absent and template values leave
// early, then come the choices, then the bounds; a field that declares both needs a value that
// passes both.
std::optional<std::string> ConnectionField::problem(const Json& value) const {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    // Leaving on empty text also guarantees that `digits.front()` below has a character to look
    // at.
    if (text.empty() || options::is_template(text)) return std::nullopt;
  }
  // Built ahead of the checks because both refusals quote it. Values other than strings appear as
  // compact JSON in backquotes, so the number 0 shows as `0`.
  const std::string shown =
      value.is_string() ? options::show(value.get_ref<const std::string&>()) : fmt::format("`{}`", compact(value));
  if (!choices.empty()) {
    // Choices are texts, so only a string can match: with the choice "5", the JSON number 5 is
    // refused.
    const bool allowed =
        value.is_string() && std::find(choices.begin(), choices.end(), value.get<std::string>()) != choices.end();
    if (!allowed) return fmt::format("`{}` must be {}, not {}", name, options::one_of(choices), shown);
  }
  // One bound is enough to demand a whole number, even for values the other side would not limit.
  if (min || max) {
    // Plugins read such settings as a number or as decimal digits with an
    // optional "+", as the port of a connection string is written.
    std::optional<double> whole;
    // True for signed and unsigned integers but not for floating point, so 5 is taken while 5.0
    // leaves `whole` empty and is refused.
    if (value.is_number_integer()) {
      whole = value.get<double>();
    } else if (value.is_string()) {
      std::string_view digits = value.get_ref<const std::string&>();
      // Drops one sign at most: `+5432` becomes `5432`, while `+` alone leaves nothing and `++5`
      // keeps a sign, so neither yields a number.
      if (digits.front() == '+') digits.remove_prefix(1);
      // The digits are checked before the conversion because `strtod` would also take forms such
      // as `1e3`, `0x10` or leading spaces.
      if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos)
        whole = std::strtod(std::string(digits).c_str(), nullptr);
    }
    // An empty `whole` must be tested first, since the comparisons dereference it. Both ends are
    // inclusive: with bounds 1 and 65535, `+65535` passes, while 0 and 65536 are refused.
    if (!whole || (min && *whole < *min) || (max && *whole > *max)) {
      return fmt::format("`{}` must be a whole number{}, not {}", name, options::bound_text(min, max), shown);
    }
  }
  return std::nullopt;
}

// The second argument is only the name that refusals show for the message type; the template
// argument decides which variants are read.
result::Result<Request> Request::from_json(const Json& value) {
  return detail::Tagged<Request>::read(value, "Request");
}
Json Request::to_value() const { return detail::Tagged<Request>::write(*this); }
// For messages this is the text itself and `to_value` is the JSON value, whereas `to_json` of the
// records above returns a JSON value.
std::string Request::to_json() const { return compact(to_value()); }
std::string Request::debug() const { return detail::Tagged<Request>::debug(*this); }
// The tags stand in variant order, so the index of the alternative held picks its word: a request
// holding `Execute` has index 4 and yields `execute`. The view refers to a string literal and
// stays valid after the message is gone.
std::string_view Request::tag() const { return detail::Tagged<Request>::kTags[value.index()]; }

// Takes the same path as a request but searches the response tags, so a word known only to
// requests, such as `execute`, is an unknown variant here.
result::Result<Response> Response::from_json(const Json& value) {
  return detail::Tagged<Response>::read(value, "Response");
}
Json Response::to_value() const { return detail::Tagged<Response>::write(*this); }
std::string Response::to_json() const { return compact(to_value()); }
std::string Response::debug() const { return detail::Tagged<Response>::debug(*this); }
std::string_view Response::tag() const { return detail::Tagged<Response>::kTags[value.index()]; }

}  // namespace msg
}  // namespace qel_protocol
