// Typing a Binding's settings into its `Output`: format and options,
// destinations, an XLSX template and the file extension.
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "qel-core/preflight.h"
#include "qel-core/project/loader.h"
#include "qel-core/project/names.h"
#include "qel-core/project/outputs.h"
#include "qel-protocol/util.h"

namespace qel_core::project {
namespace {

using yaml::Value;

// typed_template checks entries against this list. A text key outside it is reported by name, but
// the entry is still typed.
constexpr std::array<std::string_view, 9> kTemplateBindingKeys = {
    "sheet", "query", "result_index", "anchor", "header", "columns", "cell", "value", "column"};

// Looks through a YAML tag before testing for a string. Nullopt covers both an absent key and a
// value that isn't a string, so a caller that needs the field gives one message for both cases.
std::optional<std::string> str_field(const Value& map, std::string_view key) {
  const Value* v = map.get(key);
  const std::string* s = v ? v->untag().as_string() : nullptr;
  return s ? std::optional<std::string>(*s) : std::nullopt;
}

bool has_query(const std::vector<QueryEntry>& queries, std::string_view name) {
  return std::any_of(queries.begin(), queries.end(),
                     [&](const QueryEntry& q) { return q.query == name; });
}

}  // namespace

// Builds the Binding in dependent steps: tab names go onto the queries, then the format is
// settled, because the default options and the template check both read it, then destinations,
// template and extension follow. Problems go to `diags` and don't stop the work, so one run
// reports as many as it can and a Binding comes back even after errors.
Binding Loader::finish_binding(const std::string& report, const std::optional<std::string>& set,
                               const BindingBase& base, const yaml::Value* tab_names,
                               std::vector<QueryEntry> queries,
                               const std::filesystem::path& file, Usage& usage,
                               diag::Diagnostics& diags) const {
  const std::string label = set ? fmt::format("report `{}`, Set `{}`", report, *set)
                                : fmt::format("report `{}`", report);
  auto error = [&](std::string_view code, std::string message) {
    diags.error(code, file, std::nullopt, std::move(message));
  };

  // A null pointer or a value that isn't a map skips this step without a message. Names are
  // written into this function's own copy of the queries, which moves into the Binding at the end.
  if (const yaml::Mapping* names = tab_names ? tab_names->as_map() : nullptr)
    for (const auto& e : *names) {
      const std::string* query = yaml::key_text(e);
      if (!query) continue;
      auto q = std::find_if(queries.begin(), queries.end(),
                            [&](const QueryEntry& x) { return x.query == *query; });
      if (q == queries.end()) {
        error("unknown-query",
              fmt::format("{}: `tab_names` names `{}`, which isn't one of this Binding's queries",
                          label, *query));
      } else if (const std::string* name = e.value.as_string()) {
        q->tab_name = *name;
      } else {
        error("invalid-field", fmt::format("{}: {}", label, bad_tab_name(*query, e.value)));
      }
    }

  const Value settings{base.output};
  Output out;
  // Falls back to csv when `format` is absent or not a string. This has to come before the
  // defaults loop and the template, which compare against it.
  out.format = str_field(settings, "format").value_or("csv");
  // Keeps the label and file of the first Binding seen with this format; later ones leave the
  // record alone.
  if (!usage.formats.count(out.format)) usage.formats[out.format] = {label, file};

  // Keys that is_output_key doesn't claim become format options. The Binding's own go in first, so
  // that the defaults below can only fill gaps.
  for (const auto& e : base.output)
    if (const std::string* k = yaml::key_text(e);
        k && !is_output_key(*k))
      out.options[*k] = yaml::to_json(e.value);
  // Adds the project-wide defaults for the chosen format. With `{a: 1}` on the Binding and `{a: 2,
  // b: 3}` as defaults the result is `{a: 1, b: 3}`. Only the first entry for the format is used,
  // even when its value isn't a map.
  for (const auto& e : format_options_)
    if (const std::string* f = yaml::key_text(e); f && *f == out.format) {
      if (const yaml::Mapping* defaults = e.value.as_map())
        for (const auto& d : *defaults)
          if (const std::string* k = yaml::key_text(d); k && !is_output_key(*k) && !out.options.contains(*k))
            out.options[*k] = yaml::to_json(d.value);
      break;
    }

  // An absent or null `destination` leaves the list empty without a message. A single map and a
  // list of maps both end up as entries of `out.destinations`.
  if (const Value* dest = settings.get("destination"); dest && !dest->is_null()) {
    if (dest->is_map()) {
      // An empty result means typed_destination has already reported the problem, so nothing more
      // is said here.
      if (auto d = typed_destination(*dest, label, file, usage, diags))
        out.destinations.push_back(std::move(*d));
    } else if (const yaml::Sequence* list = dest->as_seq()) {
      if (list->empty())
        error("invalid-field",
              fmt::format("{}: `output.destination` is an empty list; name at least one "
                          "destination, or remove it to keep the output in target/",
                          label));
      // A bad entry is reported and passed over while the others are still typed. Messages count
      // from 1, so index 0 is "entry 1".
      for (std::size_t i = 0; i < list->size(); ++i) {
        if (!(*list)[i].untag().is_map()) {
          error("invalid-field",
                fmt::format("{}: `output.destination` entry {} must be a map", label, i + 1));
        } else if (auto d = typed_destination((*list)[i].untag(), label, file, usage, diags)) {
          out.destinations.push_back(std::move(*d));
        }
      }
    } else {
      error("invalid-field",
            fmt::format("{}: `output.destination` must be a map or a list of maps", label));
    }
  }

  // Needs `out.format` set and `queries` not yet moved away, since the template's bindings are
  // checked against both.
  if (const Value* tmpl = settings.get("template"); tmpl && !tmpl->is_null())
    out.template_ = typed_template(*tmpl, out, queries, label, file, diags);

  // Three outcomes must stay apart: no key leaves `out.extension` unset, null or `false` sets it
  // to the empty string, and text sets it without its leading dot. `true` isn't text and isn't
  // "none", so it reaches the error at the bottom.
  if (const Value* ext = settings.get("extension")) {
    const bool* flag = ext->as_bool();
    if (ext->is_null() || (flag && !*flag)) {
      out.extension = "";
    } else if (const std::string* text = ext->as_string()) {
      // Only one leading dot is dropped: `.aba` and `aba` both give `aba`, while `.tar.gz` gives
      // `tar.gz`. The text is stored even when the check below reports it.
      std::string rest = text->starts_with(".") ? text->substr(1) : *text;
      if (rest.find_first_of("/\\") != std::string::npos || has_white_space(rest))
        error("invalid-output-option",
              fmt::format("{}: `extension` must be a file extension like `aba` (no path, no "
                          "spaces)",
                          label));
      out.extension = std::move(rest);
    } else {
      error("invalid-output-option",
            fmt::format("{}: `extension` must be a string (`aba`), or `\"\"`/`false` for none",
                        label));
    }
    // Tests whether an extension was set, not whether it has text, so `extension: false` is also
    // an error for xlsx. A value of the wrong type left it unset and gets just the one error
    // above.
    if (out.format == "xlsx" && out.extension)
      error("invalid-output-option",
            fmt::format("{}: `extension` doesn't apply to xlsx (Excel only opens .xlsx "
                        "workbooks)",
                        label));
  }

  Binding b;
  b.set = set;
  // Records the profile as a source in `usage`. Without one the error is reported and the Binding
  // is returned with `profile` unset, so a caller has to look at the diagnostics before relying on
  // it.
  if (base.profile) {
    usage.source(*base.profile, std::nullopt, std::nullopt);
    b.profile = base.profile;
  } else {
    error("no-source-profile",
          fmt::format("{} has no source profile: declare `profile:` (report, Set or folder "
                      "`+profile`) or `default_profile` in {}",
                      label, "qel_project.yml"));
  }
  b.vars = base.vars;
  // The moves come last because the template step above still reads both `queries` and `out`.
  b.queries = std::move(queries);
  b.output = std::move(out);
  return b;
}

// Types one destination map. The caller must have checked that `mapping` is a map, because its
// entries are read below without a test. Only a missing `profile` rejects the destination; a
// `path` of the wrong type is reported and the destination is kept without one.
std::optional<Destination> Loader::typed_destination(const Value& mapping,
                                                     const std::string& label,
                                                     const std::filesystem::path& file,
                                                     Usage& usage,
                                                     diag::Diagnostics& diags) const {
  auto profile = str_field(mapping, "profile");
  if (!profile) {
    diags.error("invalid-field", file, std::nullopt,
                fmt::format("{}: `output.destination` needs a `profile:` naming a profiles.yml "
                            "entry",
                            label));
    return std::nullopt;
  }
  Destination d;
  d.profile = *profile;
  if (const Value* path = mapping.get("path"); path && !path->is_null()) {
    if (const std::string* s = path->as_string())
      d.path = *s;
    else
      diags.error("invalid-field", file, std::nullopt,
                  fmt::format("{}: destination `{}`: `path` must be a string", label, *profile));
  }
  // The lookup creates the entry on first use, and the file is filled in only while it is still
  // unset, so the first Binding naming this profile is the one remembered.
  auto& place = usage.destinations[*profile];
  if (!place.file) place = {file, std::nullopt};
  // Whatever isn't `path` or `profile` is passed on as an option; no key is rejected here.
  for (const auto& e : *mapping.as_map())
    if (const std::string* k = yaml::key_text(e); k && *k != "path" && *k != "profile")
      d.options[*k] = yaml::to_json(e.value);
  return d;
}

// Types the template map and its bindings. A format other than xlsx is reported but typing goes
// on, so mistakes inside the template show up in the same run. Nullopt is returned only when
// `file` is missing; a binding that can't be typed is dropped alone.
std::optional<Template> Loader::typed_template(const Value& value, const Output& output,
                                               const std::vector<QueryEntry>& queries,
                                               const std::string& label,
                                               const std::filesystem::path& file,
                                               diag::Diagnostics& diags) const {
  auto problem = [&](std::string text) {
    diags.error("invalid-template", file, std::nullopt, fmt::format("{}: {}", label, text));
  };
  if (output.format != "xlsx")
    diags.error("invalid-output-option", file, std::nullopt,
                fmt::format("{}: `output.template` only applies to the xlsx format", label));
  const Value& tv = value.untag();
  auto file_name = str_field(tv, "file");
  if (!file_name) {
    problem("`output.template` needs a `file:`");
    return std::nullopt;
  }
  Template t;
  t.file = *file_name;
  // Stays null when `bindings` is absent or isn't a list. The loop condition tests it, so a
  // template without bindings comes out with an empty list.
  const yaml::Sequence* items = nullptr;
  if (const Value* b = tv.get("bindings")) {
    items = b->as_seq();
    if (!items) problem("`output.template.bindings` must be a list");
  }
  // `n` is the number shown in messages and starts at 1, hence the `n - 1` when indexing.
  for (std::size_t n = 1; items && n <= items->size(); ++n) {
    const Value& item = (*items)[n - 1].untag();
    if (!item.is_map()) {
      problem(fmt::format("template binding {} must be a map", n));
      continue;
    }
    for (const auto& e : *item.as_map())
      if (const std::string* k = yaml::key_text(e);
          k && std::find(kTemplateBindingKeys.begin(), kTemplateBindingKeys.end(), *k) ==
                   kTemplateBindingKeys.end())
        problem(fmt::format("template binding {} has unknown key `{}`", n, *k));
    auto sheet = str_field(item, "sheet");
    // An entry that isn't a map or lacks a sheet is dropped. The checks further down only report,
    // and their entry is still added.
    if (!sheet) {
      problem(fmt::format("template binding {} needs a `sheet:`", n));
      continue;
    }
    TemplateBinding tb;
    tb.sheet = *sheet;
    tb.query = str_field(item, "query");
    tb.anchor = str_field(item, "anchor");
    tb.cell = str_field(item, "cell");
    tb.value = str_field(item, "value");
    tb.column = str_field(item, "column");
    if (const Value* h = item.get("header"); h && h->untag().is_bool())
      tb.header = *h->untag().as_bool();
    if (const Value* r = item.get("result_index")) tb.result_index = r->untag().as_u64();
    if (const Value* c = item.get("columns"))
      if (auto list = string_list(*c)) tb.columns = std::move(*list);

    if (tb.query && !has_query(queries, *tb.query))
      problem(fmt::format("template binding {} uses query `{}`, which isn't one of this "
                          "Binding's queries",
                          n, *tb.query));
    // Zero and a value that doesn't read as an unsigned number both become 0 here and give the
    // same error. The `has` test keeps an absent key, which is allowed, from being reported.
    if (item.has("result_index") && tb.result_index.value_or(0) == 0)
      problem(fmt::format("template binding {}: `result_index` must be 1 or more", n));
    // The presence of `cell` picks the kind of binding. Without it this is a table block, which
    // needs a query and may have an anchor; with it this is a single cell, filled from a literal
    // value or from one column of a query.
    if (!tb.cell) {
      if (!tb.query)
        problem(fmt::format("template binding {}: a table block needs a `query` (or use `cell` "
                            "for a single cell)",
                            n));
      if (tb.anchor && !qel_protocol::util::parse_cell(*tb.anchor))
        problem(fmt::format("template binding {}: `anchor` `{}` isn't a valid cell reference", n,
                            *tb.anchor));
      if (tb.value || tb.column)
        problem(fmt::format("template binding {}: `value`/`column` apply to single-cell "
                            "bindings (add `cell`)",
                            n));
    } else {
      if (!qel_protocol::util::parse_cell(*tb.cell))
        problem(fmt::format("template binding {}: `cell` `{}` isn't a valid cell reference", n,
                            *tb.cell));
      bool value_alone = tb.value && !tb.query && !tb.column;
      bool query_column = tb.query && tb.column && !tb.value;
      // The two flags can't both be true, as one needs `value` set and the other needs it unset,
      // so equal means both are false. `query` + `column` gives false and true and passes; `value`
      // + `query`, or `query` alone, gives false twice and is reported.
      if (value_alone == query_column)
        problem(fmt::format("template binding {}: a single-cell binding needs exactly one of "
                            "`value` or `query` + `column`",
                            n));
      if (tb.anchor || tb.columns)
        problem(fmt::format("template binding {}: `anchor`/`columns` apply to table blocks, not "
                            "single cells",
                            n));
    }
    t.bindings.push_back(std::move(tb));
  }
  return t;
}

void Loader::check_vars(const std::filesystem::path& file, std::string_view text,
                        std::uint64_t line_offset, const Binding& binding,
                        const std::map<std::string, std::string>& cli_vars,
                        std::string_view label, diag::Diagnostics& diags) {
  for (const auto& call : preflight::calls(text)) {
    if (call.function != preflight::Function::Var || call.has_default) continue;
    if (binding.vars.contains(call.name) || cli_vars.count(call.name)) continue;
    diags.error("unresolved-var", file, line_offset + call.line,
                fmt::format("`var('{}')` has no value for {} (checked --var, Set, report, "
                            "folder and project vars) and no default",
                            call.name, label));
  }
}

}  // namespace qel_core::project
