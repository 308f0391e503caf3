/*
 * Turns a request's options object into settings and decides how a field is written under them.
 * `resolve` starts from the defaults and replaces only what the object gives in the right JSON
 * type, while `conflicts` separately reports delimiters and quotes that can't work. `field` asks
 * `needs_quoting` about the value, lets the quoting mode extend or refuse that answer, and appends
 * the text bare or wrapped.
 */
#include "plugins/format-csv/options.h"

#include <fmt/format.h>

#include "encoding/text_file.h"

namespace qel_format_csv {
namespace {

void take_text(const nlohmann::ordered_json& options, const char* key, std::string& into) {
  auto it = options.find(key);
  if (it != options.end() && it->is_string()) into = it->get<std::string>();
}

void take_flag(const nlohmann::ordered_json& options, const char* key, bool& into) {
  auto it = options.find(key);
  if (it != options.end() && it->is_boolean()) into = it->get<bool>();
}

// An empty part is found in any text, so without the first test an empty delimiter or quote would
// make every value need quoting.
bool contains(std::string_view text, std::string_view part) {
  return !part.empty() && text.find(part) != std::string_view::npos;
}

}  // namespace

Options Options::resolve(const nlohmann::ordered_json& options) {
  Options resolved;
  if (!options.is_object()) return resolved;
  take_text(options, "delimiter", resolved.delimiter);
  take_text(options, "quote", resolved.quote);
  take_text(options, "line_ending", resolved.line_ending);
  take_text(options, "null", resolved.null);
  take_flag(options, "header", resolved.header);
  take_flag(options, "byte_order_mark", resolved.byte_order_mark);
  if (auto it = options.find("quoting"); it != options.end() && it->is_string()) {
    // The words are matched exactly, case included; an unknown one means `Minimal`.
    const auto& mode = it->get_ref<const std::string&>();
    resolved.quoting = mode == "all"       ? Quoting::All
                       : mode == "strings" ? Quoting::Strings
                       : mode == "none"    ? Quoting::None
                                           : Quoting::Minimal;
  }
  if (auto it = options.find("encoding"); it != options.end() && it->is_string()) {
    resolved.encoding = encoding::writable(it->get_ref<const std::string&>()).value_or(encoding::Encoding::Utf8);
  }
  return resolved;
}

std::vector<std::string> Options::conflicts() const {
  std::vector<std::string> found;
  const auto line_break = [](const std::string& c) { return c == "\n" || c == "\r"; };
  if (line_break(delimiter)) found.push_back("`delimiter` can't be a line break: it would end the line");
  if (line_break(quote)) found.push_back("`quote` can't be a line break: it would end the line");
  // Two equal line breaks have been reported above, one text each, and get no third.
  if (delimiter == quote && !line_break(delimiter)) {
    found.push_back(fmt::format(
        "`delimiter` and `quote` are both \"{}\": a reader couldn't tell a field's end from a quoted one",
        delimiter));
  }
  return found;
}

bool Options::needs_quoting(std::string_view value) const {
  // One pass for the usual one-byte delimiter and quote.
  if (delimiter.size() == 1 && quote.size() == 1) {
    const char d = delimiter[0];
    const char q = quote[0];
    for (char c : value) {
      if (c == d || c == q || c == '\n' || c == '\r') return true;
    }
    return false;
  }
  // Delimiters and quotes of several bytes count only as a whole: with ";;" the value "a;b" stays
  // plain.
  return contains(value, delimiter) || contains(value, quote) ||
         value.find_first_of("\r\n") != std::string_view::npos;
}

result::Result<void> Options::field(std::string_view value, bool text_column, uint64_t row,
                                    std::string_view column, std::string& out) const {
  // The mode may add quotes to a value that needs none, but never drops needed ones: `None` fails
  // instead, before `out` is touched.
  const bool needs_quotes = needs_quoting(value);
  bool quoted = needs_quotes;
  switch (quoting) {
    case Quoting::Minimal: break;
    case Quoting::All: quoted = true; break;
    case Quoting::Strings: quoted = needs_quotes || text_column; break;
    case Quoting::None:
      if (needs_quotes) {
        return result::fail(
            "row {}, column `{}`: the value contains the delimiter, quote or a line break, which "
            "`quoting: none` can't represent",
            row, column);
      }
      break;
  }
  if (!quoted) {
    out.append(value);
    return {};
  }
  out.append(quote);
  // An empty quote would be found at `at` again and again, and the loop below would never end.
  if (quote.empty()) {
    out.append(value);
  } else {
    // Copies the runs between quotes and doubles each quote: `say "hi"` has them at 4 and 7, so
    // the runs are `say `, `hi` and an empty one, giving `say ""hi""`. In the last run `next` is
    // npos, and `substr` stops at the end of the value.
    for (std::size_t at = 0;;) {
      const std::size_t next = value.find(quote, at);
      out.append(value.substr(at, next - at));
      if (next == std::string_view::npos) break;
      out.append(quote).append(quote);
      at = next + quote.size();
    }
  }
  out.append(quote);
  return {};
}

}  // namespace qel_format_csv
