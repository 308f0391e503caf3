// Phase 16: every template text a run could render is checked without
// rendering it (a parse and the scanners' regular expressions), then the
// workbook templates of outputs are opened for their sheet names.
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <tuple>

#include <fmt/format.h>

#include "qel-core/preflight.h"
#include "qel-core/project/loader.h"
#include "qel-core/project/outputs.h"
#include "qel-core/slash.h"

namespace qel_core::project {
namespace {

// Tail of each "unknown-run-attribute" message. It is plain text, so a new attribute of `run`
// shows up there only when it is added here too.
constexpr std::string_view kRunContext =
    "run.report, run.set, run.target, run.profile, run.source_type, run.schedule, run.date (a date: "
    ".prev_month, .month_start, .yyyymmdd, ...), run.now, run.timezone, run.date_format(...)";

std::string binding_label(const Report& report, const Binding& binding) {
  if (binding.set) return fmt::format("report `{}`, Set `{}`", report.name, *binding.set);
  return fmt::format("report `{}`", report.name);
}

// Only an opening `{{` or `{%` counts. A string with nothing but a `{#` comment is not a template
// here, and the output checks pass over it.
bool is_template(std::string_view s) {
  return s.find("{{") != std::string_view::npos || s.find("{%") != std::string_view::npos;
}

}  // namespace

// What the template checks of one load share across Bindings: each file is
// read once and its whole text checked once, however many Bindings reach it.
struct Loader::TemplateChecks {
  // A file that can't be read stays in the map as nullopt, so it isn't tried again for the next
  // Binding.
  std::map<std::filesystem::path, std::optional<std::string>> texts;  // relative path -> text
  // Covers only the checks that don't depend on a Binding. Var checks ignore this set, because the
  // same file can be fine for one Binding and lack a var in another.
  std::set<std::filesystem::path> checked;
  // Macro name to its file and definition. When two files define the same name, the one discovered
  // later replaces the other.
  std::map<std::string, std::pair<std::filesystem::path, preflight::MacroDef>> macros;

  // The returned reference stays valid while more files are read, since inserting into a std::map
  // doesn't move its entries. Callers rely on this when they hold a text and go on to others.
  const std::optional<std::string>& text(const std::filesystem::path& root, const std::filesystem::path& rel) {
    auto [it, fresh] = texts.try_emplace(rel);
    if (fresh) {
      std::ifstream in(root / rel, std::ios::binary);
      std::stringstream s;
      // An empty file gives an empty text rather than nullopt: copying no characters sets a fail
      // bit on the string stream only, and just the file stream is tested.
      if (in && (s << in.rdbuf(), !in.bad())) it->second = s.str();
    }
    return it->second;
  }
};

void Loader::check_template_text(const std::filesystem::path& path, std::string_view text,
                                 std::uint64_t line_offset, std::optional<std::uint64_t> fixed_line) {
  auto line_of = [&](std::optional<std::size_t> found) -> std::optional<std::uint64_t> {
    if (fixed_line) return fixed_line;
    if (found) return *found + line_offset;
    return std::nullopt;
  };
  // A syntax error ends the checks of this text, so the scans below see only text that parses.
  if (auto problem = preflight::check_syntax(slash(path), text)) {
    diags_.error("jinja-syntax", path, line_of(problem->line),
                 fmt::format("Jinja syntax error: {}", problem->message));
    return;
  }
  for (const preflight::Call& call : preflight::calls(text)) {
    // A call with a default can't fail for want of the variable, so it needs no look at the
    // environment.
    if (call.function != preflight::Function::EnvVar || call.has_default) continue;
    if (std::getenv(call.name.c_str())) continue;  // set, even to the empty text
    diags_.error("unset-env-var", path, line_of(call.line),
                 fmt::format("`env_var('{0}')`: environment variable `{0}` is not set and no default is given",
                             call.name));
  }
  for (const preflight::Occurrence& ref : preflight::unknown_run_refs(text))
    diags_.error("unknown-run-attribute", path, line_of(ref.line),
                 fmt::format("`{}` isn't part of the run context; known: {}", ref.text, kRunContext));
}

// The macro files must come first: the Binding checks look up called names in the index built
// here, and a macro missing from it would be skipped as if it were a built-in.
void Loader::preflight() {
  TemplateChecks state;
  for (const std::filesystem::path& file : discovered_.macros) {
    const auto& text = state.text(root_, file);
    if (!text) continue;
    check_template_text(file, *text, 0, std::nullopt);
    state.checked.insert(file);
    for (preflight::MacroDef& def : preflight::macro_defs(*text)) {
      // The name is copied out before `def` is moved. Both are arguments of one call, whose order
      // of evaluation isn't fixed, so reading `def.name` there could find it already moved from.
      std::string name = def.name;
      state.macros.insert_or_assign(std::move(name), std::pair(file, std::move(def)));
    }
  }
  for (const Report& report : project_.reports)
    for (const Binding& binding : report.bindings) check_binding_templates(state, report, binding);
  check_workbook_templates();
}

// Follows all that the Binding's queries reach. Refs are worked off first because each SQL file
// can add both refs and macro calls, while a macro body adds only further calls. Once the refs are
// done, the list of calls grows only from macros.
void Loader::check_binding_templates(TemplateChecks& state, const Report& report, const Binding& binding) {
  const std::string label = binding_label(report, binding);
  std::vector<std::string> pending_calls;
  std::vector<std::string> pending_refs;
  // These two sets end cycles: if `a` refers to `b` and `b` to `a`, the second `a` is dropped, and
  // macros that call each other stop in the same way.
  std::set<std::string> visited_refs;
  std::set<std::string> visited_macros;

  auto check_query = [&](const std::filesystem::path& path) {
    const auto& text = state.text(root_, path);
    if (!text) return;
    // Runs for each Binding that reaches the file, unlike the text check below, because the vars
    // come from the Binding and the load options.
    check_vars(path, *text, 0, binding, options_.vars, label, diags_);
    if (state.checked.insert(path).second) check_template_text(path, *text, 0, std::nullopt);
    for (std::string& name : preflight::called_names(*text)) pending_calls.push_back(std::move(name));
    for (preflight::Occurrence& ref : preflight::refs(*text)) pending_refs.push_back(std::move(ref.text));
  };

  for (const QueryEntry& query : binding.queries) check_query(query.path);
  while (!pending_refs.empty()) {
    // The name is moved into a local before the pop. `check_query` pushes onto this same vector,
    // which may move its storage, so a reference into it would not last.
    const std::string name = std::move(pending_refs.back());
    pending_refs.pop_back();
    auto sql = project_.sql.find(name);  // a lookup, or a name that isn't there, has no text to check
    if (sql == project_.sql.end() || !visited_refs.insert(name).second) continue;
    check_query(sql->second);
  }
  while (!pending_calls.empty()) {
    const std::string name = std::move(pending_calls.back());
    pending_calls.pop_back();
    auto macro = state.macros.find(name);  // built-in functions and filters are not in the index
    if (macro == state.macros.end() || !visited_macros.insert(name).second) continue;
    const auto& [file, def] = macro->second;
    // The offset turns lines of the body into lines of the macro file. Syntax needs no check here,
    // as `preflight` has already checked the whole file.
    check_vars(file, def.body, def.body_offset, binding, options_.vars, label, diags_);
    for (std::string& called : preflight::called_names(def.body)) pending_calls.push_back(std::move(called));
  }

  // Template strings of the output are found in the report's file by the
  // line that holds them whole; a string spread over lines is found nowhere
  // and keeps its own line numbers.
  std::vector<std::string> strings;
  // Gathers the texts from three places: destination paths, the strings inside destination
  // options, and the values of template bindings.
  for (const Destination& d : binding.output.destinations) {
    if (d.path) strings.push_back(*d.path);
    for (std::string& s : json_strings(d.options)) strings.push_back(std::move(s));
  }
  if (binding.output.template_)
    for (const TemplateBinding& t : binding.output.template_->bindings)
      if (t.value) strings.push_back(*t.value);
  for (const std::string& s : strings) {
    if (!is_template(s)) continue;
    const auto& file_text = state.text(root_, report.file);
    // An unreadable report file is searched as an empty text, so the check of the string itself
    // still takes place.
    const std::optional<std::uint64_t> line = line_holding(file_text.value_or(""), s);
    check_template_text(report.file, s, 0, line);
    check_vars(report.file, s, line ? *line - 1 : 0, binding, options_.vars, label, diags_);
  }
}

void Loader::check_workbook_templates() {
  // Bindings of one report often share a workbook. The key includes the template bindings as JSON,
  // so a Set that fills other sheets is still checked, while an identical one neither opens the
  // file again nor repeats its errors.
  std::set<std::tuple<std::string, std::string, std::string>> done;
  for (const Report& report : project_.reports)
    for (const Binding& binding : report.bindings) {
      if (!binding.output.template_) continue;
      const Template& t = *binding.output.template_;
      Json bindings = Json::array();
      for (const TemplateBinding& b : t.bindings) bindings.push_back(to_json(b));
      if (!done.emplace(report.name, t.file, bindings.dump()).second) continue;

      std::filesystem::path book = root_ / t.file;
      std::error_code ec;
      // The path is tried from the project root first and then under `templates/`: `book.xlsx` in
      // both places means the one in the root. With the error code passed in, a failing file
      // system query doesn't throw but counts as no file.
      if (!std::filesystem::is_regular_file(book, ec)) book = root_ / "templates" / t.file;
      if (!std::filesystem::is_regular_file(book, ec)) {
        diags_.error("missing-template", report.file, std::nullopt,
                     fmt::format("report `{}`: template file `{}` doesn't exist", report.name, t.file));
        continue;
      }
      auto sheets = template_sheets(book);
      if (!sheets) {
        diags_.error("invalid-template", report.file, std::nullopt,
                     fmt::format("report `{}`: can't read template `{}`: {}", report.name, t.file,
                                 sheets.error().message));
        continue;
      }
      // Sheet names must match exactly, including case, and each binding that names a missing
      // sheet gets its own error.
      for (const TemplateBinding& b : t.bindings)
        if (std::find(sheets->begin(), sheets->end(), b.sheet) == sheets->end())
          diags_.error("invalid-template", report.file, std::nullopt,
                       fmt::format("report `{}`: template `{}` has no sheet `{}` (sheets: {})", report.name,
                                   t.file, b.sheet, fmt::join(*sheets, ", ")));
    }
}

}  // namespace qel_core::project
