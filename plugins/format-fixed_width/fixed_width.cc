/*
 * Connects the plugin interface to the column layout, the settings and the file writer. options
 * declares what a user may set, validate collects problems without any data, and write resolves
 * the options again, fetches the one result set, binds the layout to its schema and hands both to
 * write_file. The steps of write are ordered so that whatever can be refused early is refused
 * before write_file creates the file.
 */
#include "plugins/format-fixed_width/fixed_width.h"

#include <fmt/format.h>

#include "encoding/text_file.h"
#include "qel-protocol/plugin/serve.h"

namespace qel_format_fixed_width {

using qel_protocol::Json;
using qel_protocol::options::OptionField;
using qel_protocol::options::OptionType;

std::vector<OptionField> FixedWidth::options() {
  const auto field = [](const char* name, OptionType type, const char* description, std::optional<Json> value) {
    OptionField f(name, type, description);
    f.default_value = std::move(value);
    return f;
  };
  OptionField columns = field("columns", OptionType::List,
                              "the record layout, in order: {name, width or picture, type, header, align, pad, "
                              "truncate, decimals, decimal_point, sign, date_format, null_fill}",
                              std::nullopt);
  // A missing `columns` is covered by this flag; validate below reports nothing for it.
  columns.required = true;
  return {
      std::move(columns),
      field("header", OptionType::Boolean, "write a first record of column labels", false),
      field("line_ending", OptionType::String, "ends each record", "\r\n").with_choices({"\n", "\r\n"}),
      field("encoding", OptionType::String, "text encoding, e.g. utf-8, latin1", "utf-8"),
      field("line_breaks", OptionType::String, "a value with a line break: fail, or write a space", "error")
          .with_choices({"error", "replace"}),
  };
}

// Collects messages instead of stopping at the first. An option that is absent or has the wrong
// JSON type is passed over here, so `line_breaks` and a missing `columns` produce no message from
// this method.
std::vector<std::string> FixedWidth::validate(const Json& options) {
  std::vector<std::string> errors;
  if (!options.is_object()) return errors;
  if (auto it = options.find("encoding"); it != options.end() && it->is_string()) {
    const auto& label = it->get_ref<const std::string&>();
    // A template text is rendered by the host before the write, and checked then.
    if (!qel_protocol::options::is_template(label) && !encoding::writable(label)) {
      errors.push_back(fmt::format("unknown or unsupported `encoding` \"{}\"", label));
    }
  }
  if (auto it = options.find("columns"); it != options.end() && it->is_array()) {
    if (it->empty()) errors.emplace_back("`columns` must not be empty");
    for (std::size_t i = 0; i < it->size(); ++i) {
      // Messages count columns from 1, while the loop counts from 0.
      for (auto& message : column_errors(i + 1, (*it)[i])) errors.push_back(std::move(message));
    }
  }
  return errors;
}

// Keys that are absent or of another type keep the defaults of Settings. A template label that
// validate let through must be rendered by now, or it fails as an unsupported encoding.
result::Result<Settings> settings(const Json& options) {
  Settings s;
  // Returns a pointer into `options`, or null when the key is absent or isn't a string.
  const auto text = [&](const char* key) -> const std::string* {
    auto it = options.find(key);
    return it != options.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  if (auto it = options.find("header"); it != options.end() && it->is_boolean()) s.header = it->get<bool>();
  if (const auto* ending = text("line_ending")) s.line_ending = *ending;
  if (const auto* label = text("encoding")) {
    const auto found = encoding::writable(*label);
    if (!found) return result::fail("unsupported `encoding` `{}`", *label);
    s.encoding = *found;
  }
  if (const auto* mode = text("line_breaks")) {
    // "error" changes nothing in `s`, so it stands for the default mode.
    if (*mode == "replace") s.line_breaks = LineBreaks::Replace;
    else if (*mode != "error") return result::fail("`line_breaks` must be `error` or `replace`, not `{}`", *mode);
  }
  return s;
}

result::Result<std::vector<std::string>> FixedWidth::write(const qel_protocol::plugin::WriteRequest& request,
                                                           qel_protocol::plugin::ResultSets& sets) {
  const auto one_set = [](std::size_t got) {
    return result::fail("fixed_width writes exactly one result set per file, got {}", got);
  };
  // The announced count is checked first, before a set is fetched.
  if (request.result_sets.size() != 1) return one_set(request.result_sets.size());
  const Json& options = request.options;
  // `find` is called only on an object; anything else gets the end iterator and the error below.
  auto it = options.is_object() ? options.find("columns") : options.end();
  if (!options.is_object() || it == options.end()) return result::fail("fixed_width output needs a `columns:` list");
  auto layout = columns(*it);
  if (!layout) return tl::unexpected(layout.error());
  auto resolved = settings(options);
  if (!resolved) return tl::unexpected(resolved.error());
  // Two layers: the outer one fails when fetching fails, the inner one is empty when no set
  // arrives, which counts as zero sets although one was announced.
  auto set = sets.next_set();
  if (!set) return tl::unexpected(set.error());
  if (!*set) return one_set(0);
  auto& rows = **set;
  // Needs the schema, so it has to wait for the set, but still comes before the file is created.
  // The layout is moved in and must not be used afterwards.
  auto bound = bind(std::move(*layout), *rows.schema);
  if (!bound) return tl::unexpected(bound.error());
  // The callback lets write_file pull batches itself, so they needn't be gathered here first.
  auto written = write_file(request.path, *resolved, *bound, [&] { return rows.next_batch(); }, sets.warnings);
  if (!written) return tl::unexpected(written.error());
  return std::vector<std::string>{request.path};
}

void serve() {
  // One object answers the whole session. FixedWidth declares no data of its own, so it carries
  // nothing from one write to the next.
  static FixedWidth plugin;
  qel_protocol::plugin::serve_format({"fixed_width", "0.0.1-alpha-6", {}}, plugin);
}

}  // namespace qel_format_fixed_width
