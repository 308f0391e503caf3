/*
 * Connects the plugin interface to the two ways of producing a workbook: filling a template when
 * the request carries one, otherwise writing a new file from the result sets. Conversion warnings
 * gather outside this class during a write, so each write collects them before it returns.
 */
#include "plugins/format-xlsx/xlsx.h"

#include "plugins/format-xlsx/cells.h"
#include "plugins/format-xlsx/options.h"
#include "plugins/format-xlsx/templates/fill.h"
#include "plugins/format-xlsx/writer.h"
#include "qel-protocol/plugin/serve.h"

namespace qel_format_xlsx {

std::vector<qel_protocol::options::OptionField> Xlsx::options() { return option_fields(); }

result::Result<std::vector<std::string>> Xlsx::write(const qel_protocol::plugin::WriteRequest& request,
                                                     qel_protocol::plugin::ResultSets& sets) {
  // Starts out as success and takes the error of either branch, so that a failure still passes
  // through take_warnings() instead of returning early and leaving its warnings to the next write.
  result::Result<void> written;
  if (request.template_value) {
    auto filled = templates::fill(request, sets);
    if (!filled) written = tl::unexpected(filled.error());
  } else {
    written = write_new_workbook(request.path, Options::resolve(request.options), [&] { return sets.next_set(); });
  }
  // The counts belong to this write: reported when it succeeds, dropped
  // when it fails.
  auto warnings = cells::take_warnings();
  if (!written) return tl::unexpected(written.error());
  sets.warnings.insert(sets.warnings.end(), warnings.begin(), warnings.end());
  return std::vector<std::string>{request.path};
}

void serve() {
  static Xlsx plugin;
  qel_protocol::plugin::serve_format({"xlsx", "0.0.1-alpha-6", {}}, plugin);
}

}  // namespace qel_format_xlsx
