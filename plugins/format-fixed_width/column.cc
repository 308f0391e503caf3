/*
 * Turns the JSON column maps into `Column` values, then settles each against the type of the field
 * that fills it. `columns` runs `column_errors` on a map before reading it, and the reading code
 * relies on that: it dereferences and converts values without testing them again. What depends on
 * the data type, namely whether number options or a date format fit, is left to `Column::layout`.
 * A new option therefore needs its key listed, a check in `column_errors` and a read in `columns`.
 */
#include "plugins/format-fixed_width/column.h"

#include <array>

#include <fmt/format.h>

#include "display/date_pattern.h"
#include "plugins/format-fixed_width/picture.h"
#include "plugins/format-fixed_width/utf8.h"

namespace qel_format_fixed_width {
namespace {

using columnar::TypeId;
using qel_protocol::Json;

// A key missing from this list is reported as unknown even if code below reads it. The array size
// is written out, so it must change along with the entries.
constexpr std::array<std::string_view, 13> kKeys = {"name",     "width",    "picture", "type",          "header",
                                                    "align",    "pad",      "truncate", "decimals",     "decimal_point",
                                                    "sign",     "date_format", "null_fill"};

// Null means the key is absent; a key holding JSON null still gives a pointer, so it goes on to
// the type checks and is reported. The pointer refers into `map` and must not outlive it.
const Json* member(const Json& map, std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &*it;
}

// False for an absent key or a value that isn't text, so callers need no null or type test first.
bool is_text(const Json* value, std::string_view want) { return value && value->is_string() && *value == want; }

// Whole numbers are JSON integers: 2.0 and the text "5" are not.
std::optional<int64_t> whole_number(const Json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto v = value->get<uint64_t>();
    // Values too large for int64_t are clamped, not wrapped to a negative number. A width of 2^63
    // is thus reported as over the limit instead of as not positive.
    return v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v);
  }
  if (value->is_number_integer()) return value->get<int64_t>();
  return std::nullopt;
}

// Needs a non-null pointer. The string test must come first, because `get_ref` requires a string.
bool single_char(const Json* value) { return value->is_string() && utf8::count(value->get_ref<const std::string&>()) == 1; }

// A fill character that would break the record structure.
bool breaks_records(const Json* value) {
  // Callers must have established that the value is a string.
  const auto& text = value->get_ref<const std::string&>();
  // The NUL needs its length spelled out: built from the literal alone, the view would stop at the
  // NUL and be empty.
  return text == "\r" || text == "\n" || text == std::string_view("\0", 1);
}

std::optional<Sign> sign_mode(const Json* value) {
  // An absent key and an unrecognised value both give none. `column_errors` tells them apart by
  // testing the pointer too, and once a map has passed, none can only mean absent.
  if (!value || !value->is_string()) return std::nullopt;
  const auto& text = value->get_ref<const std::string&>();
  if (text == "leading") return Sign::Leading;
  if (text == "always") return Sign::Always;
  if (text == "trailing") return Sign::Trailing;
  if (text == "overpunch") return Sign::Overpunch;
  if (text == "none") return Sign::None;
  return std::nullopt;
}

bool is_number_type(TypeId id) {
  switch (id) {
    case TypeId::Int8:
    case TypeId::Int16:
    case TypeId::Int32:
    case TypeId::Int64:
    case TypeId::UInt8:
    case TypeId::UInt16:
    case TypeId::UInt32:
    case TypeId::UInt64:
    case TypeId::Float16:
    case TypeId::Float32:
    case TypeId::Float64:
    // Text fields are allowed, since a number cell is read from the value's text anyway; text that
    // isn't a number fails later, for that value alone.
    case TypeId::Utf8:
    case TypeId::LargeUtf8:
    case TypeId::Decimal128:
    case TypeId::Decimal256:
      return true;
    default:
      return false;
  }
}

bool is_temporal_type(TypeId id) {
  return id == TypeId::Timestamp || id == TypeId::Date32 || id == TypeId::Date64 || id == TypeId::Time32 ||
         id == TypeId::Time64;
}

}  // namespace

std::optional<std::string> one_char(const Json& map, std::string_view key) {
  const Json* value = member(map, key);
  if (!value || !value->is_string()) return std::nullopt;
  const auto& text = value->get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  // Takes the first whole character, however many bytes it has, and ignores what follows.
  // Rejecting longer text is up to `column_errors`.
  return text.substr(0, utf8::prefix_bytes(text, 1));
}

std::vector<std::string> column_errors(std::size_t position, const Json& element) {
  // The checks below look up keys, so an element that isn't a map ends here with this one message.
  if (!element.is_object()) return {fmt::format("column {} must be a map with `name` and `width`", position)};
  std::vector<std::string> errors;
  const Json* name = member(element, "name");
  // Messages name the column when it has a usable name and fall back to its position in the list.
  const std::string label =
      name && name->is_string() ? fmt::format("column `{}`", name->get_ref<const std::string&>())
                                : fmt::format("column {}", position);
  if (!name || !name->is_string()) errors.push_back(fmt::format("column {} has no `name`", position));
  for (const auto& [key, value] : element.items()) {
    if (std::find(kKeys.begin(), kKeys.end(), key) == kKeys.end()) {
      errors.push_back(fmt::format("{} has unknown key `{}`", label, key));
    }
  }

  const Json* picture_value = member(element, "picture");
  std::optional<Picture> pic;
  if (picture_value && !picture_value->is_string()) {
    errors.push_back(fmt::format("{} `picture` must be a string like 9(7)V99", label));
  } else if (picture_value) {
    auto read = picture(picture_value->get_ref<const std::string&>());
    // `pic` is set only for a picture that parsed, so the later checks that compare it with other
    // options stay silent for a bad picture, which has already been reported.
    if (read) pic = *read;
    else errors.push_back(fmt::format("{}: {}", label, read.error().message));
  }
  if (picture_value) {
    // The picture already fixes these values, so giving both is refused instead of letting one
    // win. `sign` is not in the list: it may be combined with a picture and overrides the
    // picture's own sign.
    for (std::string_view key : {"width", "decimals", "decimal_point"}) {
      if (member(element, key)) errors.push_back(fmt::format("{} has both `picture` and `{}`; the picture sets it", label, key));
    }
  } else {
    const auto width = whole_number(member(element, "width"));
    // An absent width, one that isn't a whole number, zero and a negative all get the same
    // message. This test also comes before the cast to unsigned below, which would turn -1 into a
    // huge width.
    if (!width || *width <= 0) {
      errors.push_back(fmt::format("{} needs a positive whole-number `width`, or a `picture`", label));
    } else if (static_cast<uint64_t>(*width) > kMaxWidth) {
      errors.push_back(fmt::format("{} `width` {} is over the limit of {} characters", label, *width, kMaxWidth));
    }
  }

  const Json* align = member(element, "align");
  if (align && !is_text(align, "left") && !is_text(align, "right")) {
    errors.push_back(fmt::format("{} `align` must be `left` or `right`", label));
  }
  for (const char* key : {"pad", "null_fill"}) {
    const Json* fill = member(element, key);
    if (!fill) continue;
    if (!single_char(fill)) {
      errors.push_back(fmt::format("{} `{}` must be a single character", label, key));
    } else if (breaks_records(fill)) {
      errors.push_back(fmt::format(
          "{} `{}` can't be a carriage return, line feed or NUL: it would split or corrupt the records", label, key));
    }
  }
  const Json* truncate = member(element, "truncate");
  if (truncate && !truncate->is_boolean()) errors.push_back(fmt::format("{} `truncate` must be true or false", label));
  const Json* header = member(element, "header");
  if (header && !header->is_string()) {
    errors.push_back(fmt::format("{} `header` must be text: the column's label in the header record", label));
  } else if (header && header->get_ref<const std::string&>().find_first_of("\r\n") != std::string::npos) {
    errors.push_back(fmt::format("{} `header` can't contain a line break: it would split the header record", label));
  }

  const Json* type = member(element, "type");
  const Json* decimals = member(element, "decimals");
  const Json* point = member(element, "decimal_point");
  const Json* sign = member(element, "sign");
  const bool number_option = decimals || point || sign;
  // A text column can't take number options, whether it is made text by `type` or by an X picture.
  // This covers `type: text`, including with a 9 picture; the X picture has its own check further
  // down.
  if (is_text(type, "text") && (number_option || (pic && !pic->text))) {
    errors.push_back(fmt::format("{} has `type: text` and a number option", label));
  }
  if (type && !is_text(type, "text") && !is_text(type, "number")) {
    errors.push_back(fmt::format("{} `type` must be `text` or `number`", label));
  }
  if (is_text(type, "number") && pic && pic->text) {
    errors.push_back(fmt::format("{} has `type: number` and a text `picture` (X)", label));
  }
  if (decimals) {
    // The count is tested for presence before its range, so 2.0 or "2" gets the same message as
    // 39.
    const auto count = whole_number(decimals);
    if (!count || *count < 0 || *count > 38) {
      errors.push_back(fmt::format("{} `decimals` must be a whole number from 0 to 38", label));
    }
  }
  if (point && !is_text(point, ".") && !is_text(point, ",") && !is_text(point, "implied")) {
    errors.push_back(fmt::format("{} `decimal_point` must be \".\", \",\" or `implied`", label));
  }
  // With an implied point nothing in the output shows where the decimals start, so 7 at two
  // decimals is written 700. Without a fixed count a reader could not recover the value.
  if (is_text(point, "implied") && !decimals) {
    errors.push_back(fmt::format(
        "{} has `decimal_point: implied` without `decimals`: say how many digits are decimals", label));
  }
  // Tests the pointer as well, because an absent `sign` is allowed while an unknown one is not.
  if (sign && !sign_mode(sign)) {
    errors.push_back(fmt::format("{} `sign` must be `leading`, `always`, `trailing`, `overpunch` or `none`", label));
  }
  if (pic && pic->text && number_option) {
    errors.push_back(fmt::format("{} has a text `picture` (X) and a number option", label));
  }
  // A string is required before the pattern is parsed. Whether the column really holds dates isn't
  // known here; `Column::layout` checks that.
  if (const Json* format = member(element, "date_format");
      format && (!format->is_string() || !display::DatePattern::parse(format->get_ref<const std::string&>()))) {
    errors.push_back(fmt::format("{} `date_format` must be a strftime pattern like \"%Y%m%d\"", label));
  }
  return errors;
}

result::Result<std::vector<Column>> columns(const Json& list) {
  if (!list.is_array()) return result::fail("fixed_width output needs a `columns:` list");
  std::vector<Column> out;
  out.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Json& map = list[i];
    // Positions in messages count from 1. Only the first message of the first bad column is
    // returned; callers that want them all use `column_errors`. An empty list passes and gives no
    // columns.
    if (auto errors = column_errors(i + 1, map); !errors.empty()) return result::fail(std::move(errors.front()));
    Column column;
    column.name = map["name"].get<std::string>();
    const Json* header = member(map, "header");
    column.header = header ? header->get<std::string>() : column.name;
    const Json* type = member(map, "type");
    const Json* decimals = member(map, "decimals");
    const Json* point = member(map, "decimal_point");
    const auto sign = sign_mode(member(map, "sign"));
    if (const Json* picture_value = member(map, "picture")) {
      // Parsed a second time and dereferenced without a test, which holds because `column_errors`
      // has just accepted the same text.
      const Picture pic = *picture(picture_value->get_ref<const std::string&>());
      if (pic.text) {
        column.kind = Kind::Text;
        column.width = pic.width;
        column.text = true;
      } else {
        column.kind = Kind::FixedDecimals;
        column.decimals = pic.decimals;
        // None means no point is written, so the decimals show only by their place.
        column.point = pic.implied_point ? std::nullopt : std::optional<char>('.');
        // An explicit `sign` wins. Otherwise an S picture puts the sign into the last digit, and
        // one without S refuses negative values.
        column.sign = sign.value_or(pic.is_signed ? Sign::Overpunch : Sign::None);
        const bool sign_takes_a_place =
            column.sign == Sign::Leading || column.sign == Sign::Always || column.sign == Sign::Trailing;
        // A separate sign needs a place the picture doesn't count. `S9(5)V99` has 7 digits:
        // overpunched it stays 7 wide, while with `sign: leading` it becomes 8, as in "-0001234".
        column.width = pic.width + (sign_takes_a_place ? 1 : 0);
        column.nine_picture = true;
      }
    } else {
      column.width = static_cast<uint64_t>(*whole_number(member(map, "width")));
      // Any number option makes the column a number, even without `type: number`.
      const bool number = is_text(type, "number") || decimals || point || sign;
      // Giving `decimals`, even 0, fixes the digit count and turns on rounding; without it the
      // value keeps the fraction digits it came with.
      column.kind = !number ? Kind::Text : decimals ? Kind::FixedDecimals : Kind::Number;
      if (decimals) column.decimals = static_cast<uint64_t>(*whole_number(decimals));
      column.point = is_text(point, ",") ? std::optional<char>(',')
                     : is_text(point, "implied") ? std::nullopt
                                                 : std::optional<char>('.');
      column.sign = sign.value_or(Sign::Leading);
    }
    const Json* align = member(map, "align");
    // Unset is kept apart from Left so that `layout` can choose a default by the kind of picture.
    column.align = is_text(align, "right") ? Align::Right : is_text(align, "left") ? Align::Left : Align::Unset;
    column.pad = one_char(map, "pad");
    column.null_fill = one_char(map, "null_fill");
    if (const Json* truncate = member(map, "truncate")) column.truncate = truncate->get<bool>();
    // `kind` is already Text here, since number options beside `type: text` were refused above.
    if (is_text(type, "text")) column.text = true;
    if (const Json* format = member(map, "date_format")) column.date_format = format->get<std::string>();
    out.push_back(std::move(column));
  }
  return out;
}

result::Result<Layout> Column::layout(const columnar::DataType& type) const {
  Layout resolved;
  // Text columns skip this and keep the defaults of `Layout`, so a field of any type can fill
  // them.
  if (kind != Kind::Text && !text) {
    if (!is_number_type(type.id())) {
      return result::fail(
          "column `{}` is {}, so it can't take number options (`decimals`, `decimal_point`, `sign`, a 9 `picture`)",
          name, type.to_string());
    }
    resolved.kind = kind;
    resolved.decimals = decimals;
    resolved.point = point;
    resolved.sign = sign;
  }
  if (date_format && !is_temporal_type(type.id())) {
    return result::fail("column `{}` is {}, not a date, time or timestamp, so `date_format` doesn't apply", name,
                        type.to_string());
  }
  // A 9 picture defaults to right-aligned with zero fill, everything else to left-aligned with
  // spaces. An explicit `align` or `pad` overrides its own default only: a 9 picture with `align:
  // left` still fills with zeros, now after the digits, unless `pad` is given too.
  resolved.right = align == Align::Unset ? nine_picture : align == Align::Right;
  resolved.pad = pad.value_or(nine_picture ? "0" : " ");
  return resolved;
}

}  // namespace qel_format_fixed_width
