/*
 * Describes, checks and runs the delimited text format. The option list supplies defaults,
 * validate() looks for mistakes before a write, and write() resolves the options again and streams
 * one result set into one file. Options::resolve serves both paths, so they read the options
 * alike.
 */
#include "plugins/format-csv/delimited.h"

#include "encoding/text_file.h"
#include "plugins/format-csv/options.h"
#include "plugins/format-csv/writer.h"
#include "qel-protocol/plugin/serve.h"

namespace qel_format_csv {

using qel_protocol::Json;
using qel_protocol::options::OptionField;
using qel_protocol::options::OptionType;

std::vector<OptionField> Delimited::options() {
  // Takes the default as JSON so that one helper serves texts and booleans alike.
  const auto field = [](const char* name, OptionType type, const char* description, Json default_value) {
    OptionField f(name, type, description);
    f.default_value = std::move(default_value);
    return f;
  };
  return {
      field("delimiter", OptionType::Char, "separates fields", ","),
      field("quote", OptionType::Char, "wraps quoted fields; doubled inside them", "\""),
      field("quoting", OptionType::String,
            "which fields are quoted: only where needed, all, text columns, or none", "minimal")
          .with_choices({"minimal", "all", "strings", "none"}),
      field("header", OptionType::Boolean, "write the column names first", true),
      field("line_ending", OptionType::String, "ends each line", "\r\n").with_choices({"\n", "\r\n"}),
      field("encoding", OptionType::String, "text encoding, e.g. utf-8, latin1, windows-1252", "utf-8"),
      field("null", OptionType::String, "written for a null value", ""),
      field("byte_order_mark", OptionType::Boolean, "start a UTF-8 file with a byte order mark", false),
  };
}

std::vector<std::string> Delimited::validate(const Json& options) {
  if (!options.is_object()) return {};
  // A template text is rendered by the host before the write, and checked
  // then.
  const auto rendered_later = [&](const char* key) {
    // Only a string can be a template; an absent key or another type is checked now.
    auto it = options.find(key);
    return it != options.end() && it->is_string() &&
           qel_protocol::options::is_template(it->get_ref<const std::string&>());
  };
  std::vector<std::string> errors;
  if (auto it = options.find("encoding"); it != options.end() && it->is_string() && !rendered_later("encoding")) {
    const auto& label = it->get_ref<const std::string&>();
    if (!encoding::writable(label)) errors.push_back(fmt::format("unknown or unsupported `encoding` \"{}\"", label));
  }
  // Conflicts are judged with both characters known, so a template in either one postpones the
  // whole check.
  if (!rendered_later("delimiter") && !rendered_later("quote")) {
    for (auto& conflict : Options::resolve(options).conflicts()) errors.push_back(std::move(conflict));
  }
  return errors;
}

result::Result<std::vector<std::string>> Delimited::write(const qel_protocol::plugin::WriteRequest& request,
                                                          qel_protocol::plugin::ResultSets& sets) {
  // Refused before any output is created, because one path can hold only one table.
  if (request.result_sets.size() != 1) {
    return result::fail("`{}` writes exactly one result set per file, got {}", request.format,
                        request.result_sets.size());
  }
  const auto options = Options::resolve(request.options);
  auto set = sets.next_set();
  if (!set) return tl::unexpected(set.error());
  // The request may promise a set that the stream doesn't deliver, so an empty result is handled
  // separately from a failed read.
  if (!*set) return result::fail("`{}` writes exactly one result set per file, got 0", request.format);
  auto& rows = **set;
  // The callback pulls one batch at a time, so this function never gathers all rows itself.
  auto written = write_file(request.path, options, *rows.schema, [&] { return rows.next_batch(); });
  if (!written) return tl::unexpected(written.error());
  return std::vector<std::string>{request.path};
}

void serve(std::string_view name) {
  // Static, so the object lives as long as the process, which this call never returns from.
  static Delimited plugin;
  qel_protocol::plugin::serve_format({std::string(name), "0.0.1-alpha-6", {}}, plugin);
}

}  // namespace qel_format_csv
