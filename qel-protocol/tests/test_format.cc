// qel-format-testformat: a format plugin that writes a plain-text account
// of the result sets it receives, for testing hosts and run engines against
// the real serve loop. See README.md.

#include <fstream>

#include <fmt/core.h>

#include "columnar/array.h"
#include "qel-protocol/plugin/serve.h"

namespace {

using namespace qel_protocol;  // NOLINT: a test program
using options::OptionField;
using options::OptionType;

// Nulls are tested before the type, so a null shows as `null` even in a column whose values would
// show as `?`. Each cast relies on the type id just matched.
std::string cell(const columnar::Array& array, std::int64_t row) {
  if (array.is_null(row)) return "null";
  switch (array.type_id()) {
    case columnar::TypeId::Int64: return std::to_string(static_cast<const columnar::Int64Array&>(array).value(row));
    case columnar::TypeId::Utf8: return std::string(static_cast<const columnar::StringArray&>(array).value(row));
    case columnar::TypeId::Boolean: return static_cast<const columnar::BooleanArray&>(array).value(row) ? "true" : "false";
    default: return "?";
  }
}

// Collects the whole account in memory and opens the output file last, so a failed read or a
// requested failure leaves the file untouched.
class TestFormat : public plugin::Format {
 public:
  std::vector<OptionField> options() override {
    OptionField width("width", OptionType::Integer, "a number that is only checked");
    width.min = 1;
    width.max = 10;
    return {OptionField("read", OptionType::String, "how much of the result sets to read")
                .with_choices({"all", "first", "none"}),
            OptionField("cells", OptionType::Boolean, "also write the cells of int64, utf8 and boolean columns"),
            OptionField("fail", OptionType::String, "fail the write with this text after reading"),
            OptionField("warn", OptionType::String, "add this warning"),
            OptionField("reject", OptionType::String, "make validate answer this text"),
            OptionField("report", OptionType::String, "also report this path as written"),
            OptionField("delimiter", OptionType::Char, "a character that is only checked"),
            width};
  }

  // Gives one message when `reject` is set and an empty list otherwise.
  std::vector<std::string> validate(const Json& options) override {
    if (auto reject = plugin::conn_str(options, "reject")) return {*reject};
    return {};
  }

  result::Result<std::vector<std::string>> write(const plugin::WriteRequest& request, plugin::ResultSets& sets) override {
    const std::string read = plugin::conn_str(request.options, "read").value_or("all");
    const bool cells = plugin::conn_bool(request.options, "cells").value_or(false);
    std::string out = fmt::format("format {}\n", request.format);
    if (request.template_value) out += fmt::format("template {}\n", compact(*request.template_value));
    // With `none` no set is requested at all. Otherwise the condition stays true and the loop ends
    // through a break or a return.
    while (read != "none") {
      auto set = sets.next_set();
      // Two outcomes are kept apart: a failed result is an error to pass on, while a successful
      // but empty one marks the end of the sets. Batches below follow the same pattern.
      if (!set) return tl::unexpected(set.error());
      if (!*set) break;
      auto& s = **set;
      std::string columns;
      for (const auto& field : s.schema->fields()) columns += (columns.empty() ? "" : ",") + field->name();
      std::string body;
      std::int64_t rows = 0;
      for (;;) {
        auto batch = s.next_batch();
        if (!batch) return tl::unexpected(batch.error());
        if (!*batch) break;
        rows += (*batch)->num_rows();
        // Rows are counted above whether or not cells are written; without `cells` this loop ends
        // at once.
        for (std::int64_t r = 0; cells && r < (*batch)->num_rows(); ++r) {
          std::string line;
          for (const auto& column : (*batch)->columns()) {
            if (!line.empty()) line += ',';
            line += cell(*column, r);
          }
          body += line + "\n";
        }
        // With `first`, rows counts one batch only: a set sent as 8192 and 3616 rows is reported
        // with 8192. The matching break below then leaves the remaining sets unread.
        if (read == "first") break;
      }
      // The heading needs the final row count, so it is added after the batches are read and the
      // cell lines wait in body until then.
      out += fmt::format("set {} query {} index {} columns {} rows {}\n", s.meta.name, s.meta.query,
                         s.meta.result_index, columns, rows);
      out += body;
      if (read == "first") break;
    }
    // Added before the failure test, so a write told to fail has still recorded its warning.
    if (auto warning = plugin::conn_str(request.options, "warn")) sets.warnings.push_back(*warning);
    if (auto failure = plugin::conn_str(request.options, "fail")) return result::fail(*failure);
    std::ofstream file(request.path, std::ios::binary);
    file << out;
    // Flushing brings buffered write errors out here, and a failed open shows up too. Left to the
    // destructor, a write error would go unnoticed.
    if (!file.flush()) return result::fail("can't write `{}`", request.path);
    std::vector<std::string> files{request.path};
    // The extra path is only listed; nothing is created there.
    if (auto extra = plugin::conn_str(request.options, "report")) files.push_back(*extra);
    return files;
  }
};

}  // namespace

int main() {
  TestFormat format;
  plugin::serve_format({"testformat", "0.0.1-alpha-6", {}}, format);
}
