/*
 * Builds the template environment of a binding, renders queries in it and traces failures back to
 * source files. Macro files are joined into one template for the project and one per package, and
 * a header of import tags is generated for them. That set is parsed once and can serve several
 * renderers, each of which registers the parsed templates in its own environment. Rendering puts
 * the header before the query text. Since a failure may name a combined template, the line spans
 * recorded while joining are used to turn its line into a file and a line within it.
 */
#include "qel-core/render/renderer.h"

// Must come before pcre2.h is included; 8 selects the functions that work on bytes, as UTF-8 text
// needs.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <fmt/format.h>
#include <pcre2.h>

#include <algorithm>
#include <array>

#include "qel-core/dates/templating.h"
#include "qel-core/lookups/text.h"
#include "qel-core/render/objects.h"
#include "qel-core/render/refs.h"
#include "qel-core/slash.h"
#include "qel-protocol/host/interrupt.h"

namespace qel_core::render {
namespace {

// The literal in `add_dispatch` has to stay equal to this name, or project macros couldn't be
// found there.
constexpr std::string_view kProjectMacros = "__qel_macros__";
// Group 1 is the macro's name: `{%- macro trunc(x) %}` gives trunc.
constexpr std::string_view kMacroPattern = R"(\{%-?\s*macro\s+([A-Za-z_]\w*))";

// Counts newlines, not lines: "a\nb" gives 1, so callers add 1 to get a line number or a line
// total.
std::uint32_t count_lines(std::string_view text) {
  return static_cast<std::uint32_t>(std::count(text.begin(), text.end(), '\n'));
}

// Every match of the macro pattern, left to right. The text is valid UTF-8.
void macro_names(std::string_view text, std::vector<std::string>& names) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)> code(
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kMacroPattern.data()), kMacroPattern.size(), PCRE2_UTF | PCRE2_UCP,
                    &error, &offset, nullptr),
      &pcre2_code_free);
  if (!code) return;  // a fixed pattern: cannot happen
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(code.get(), nullptr), &pcre2_match_data_free);
  PCRE2_SIZE from = 0;
  while (from < text.size()) {
    int rc =
        pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from, 0, data.get(), nullptr);
    // Negative when nothing more matches or matching fails. A match with the name captured returns
    // 2, for the whole match and group 1.
    if (rc < 2) return;
    // Pairs of byte offsets: entries 0 and 1 bound the whole match, 2 and 3 the name.
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
    names.emplace_back(text.substr(ov[2], ov[3] - ov[2]));
    from = ov[1];  // a match is never empty
  }
}

// Shortens a path for messages by comparing path text alone, without touching the disk. With root
// /p, /p/packages/m.sql becomes packages/m.sql, while /q/m.sql would need a leading `..` and is
// kept whole.
std::filesystem::path shown_under(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto relative = path.lexically_relative(root);
  if (relative.empty() || *relative.begin() == "..") return path;
  return relative;
}

}  // namespace

std::string RenderError::to_string() const {
  if (line) return fmt::format("{}:{}: {}", slash(path), *line, message);
  return fmt::format("{}: {}", slash(path), message);
}

tl::expected<Combined, RenderError> combine(
    const std::vector<std::pair<std::filesystem::path, std::filesystem::path>>& files) {
  Combined out;
  for (const auto& [read_path, shown] : files) {
    auto text = lookups::read_utf8(read_path);
    if (!text) {
      return tl::unexpected(
          RenderError{shown, std::nullopt, fmt::format("can't read macro file: {}", text.error().message)});
    }
    const std::uint32_t first = 1 + count_lines(out.text);
    macro_names(*text, out.names);
    out.text += *text;
    // A file without a final newline gets one, so the next file can't continue its last line.
    if (out.text.empty() || out.text.back() != '\n') out.text += '\n';
    out.spans.push_back(FileSpan{first, shown, 1 + count_lines(*text)});
  }
  return out;
}

// The name becomes a variable in the header's `import ... as` tag, so it must be an identifier and
// must not be a word with a meaning in templates.
bool usable_package_name(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kReserved = {"true",  "false", "none", "True",
                                                                "False", "None",  "loop", "self"};
  if (!lookups::is_ident(name)) return false;
  return std::find(kReserved.begin(), kReserved.end(), name) == kReserved.end();
}

tl::expected<std::shared_ptr<const MacroSet>, RenderError> load_macros(const std::filesystem::path& root,
                                                                       const std::vector<std::filesystem::path>& macros,
                                                                       const std::vector<Package>& packages) {
  auto set = std::make_shared<MacroSet>();
  // Filled in step with `set->templates`: entry i of one belongs to entry i of the other, and
  // entry 0 is the project's.
  std::vector<Combined> texts;

  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> files;
  for (const auto& path : macros) files.emplace_back(root / path, path);
  auto project = combine(files);
  if (!project) return tl::unexpected(project.error());
  set->project_macros = !project->names.empty();
  // Without any macro the import list would be empty, so the header then names packages only.
  if (set->project_macros)
    set->header = fmt::format("{{% from \"{}\" import {} %}}", kProjectMacros, fmt::join(project->names, ", "));
  set->templates.push_back({std::string(kProjectMacros), {}, std::nullopt});
  texts.push_back(std::move(*project));

  for (const auto& package : packages) {
    files.clear();
    for (const auto& path : package.macros) files.emplace_back(path, shown_under(path, root));
    // The name is bound in every query's header: one the engine can't bind
    // would break every render of the binding, so refuse it here, once.
    if (!usable_package_name(package.name)) {
      // Points at the package's first macro file, or at the package's name if it has none.
      return tl::unexpected(RenderError{
          files.empty() ? std::filesystem::path(package.name) : files.front().second, std::nullopt,
          fmt::format("package name `{}` can't be used in templates: it must be letters, digits and _ (not starting "
                      "with a digit) and not one of true, false, none, loop or self",
                      package.name)});
    }
    auto combined = combine(files);
    if (!combined) return tl::unexpected(combined.error());
    std::string name = fmt::format("__qel_package_{}__", package.name);
    // Appended without a newline, because queries follow the header on the same line and must keep
    // their numbering.
    set->header += fmt::format("{{% import \"{}\" as {} %}}", name, package.name);
    set->package_templates[package.name] = name;
    set->templates.push_back({std::move(name), {}, std::nullopt});
    texts.push_back(std::move(*combined));
  }

  // Parsed as the renderers' environments parse (the final newline kept).
  jinja::Environment parser;
  parser.set_keep_trailing_newline(true);
  std::map<std::string, std::vector<FileSpan>> lines;
  for (std::size_t i = 0; i < set->templates.size(); ++i) {
    MacroSet::Template& t = set->templates[i];
    t.spans = std::move(texts[i].spans);
    // Copied before parsing, so that a syntax error in this template can already be mapped to its
    // macro file.
    lines[t.name] = t.spans;
    const bool registered = i > 0 || set->project_macros;
    // Only the project's template can be skipped, when no macro was found. Its entry stays in the
    // list without a parsed template, and `create` then doesn't register it.
    if (!registered) continue;
    auto parsed = parser.parse_template(t.name, texts[i].text);
    if (!parsed) return tl::unexpected(locate_error(lines, t.name, parsed.error()));
    t.parsed = std::move(*parsed);
  }
  return set;
}

// Parts of `setup` are moved away as they are used, so the order of the steps matters. Lookups and
// `ref` share one lookup state, which makes a relation cached by one visible to the other.
tl::expected<Renderer, RenderError> Renderer::create(RenderSetup setup) {
  auto env = std::make_unique<jinja::Environment>();
  env->set_keep_trailing_newline(true);  // undefined values are strict in this engine already
  // SIGINT or SIGTERM ends a long render at its next step.
  env->set_stop_flag(&qel_protocol::host::stop_flag());

  add_var(*env, std::move(setup.vars), std::move(setup.overrides));
  add_env_var(*env);
  add_raise_error(*env);

  const RunContext& context = setup.context;
  dates::register_functions(*env, context.calendar, context.date);
  // Copied because the context is moved into `run` on the next line, while `dispatch` needs the
  // source type later. The calendar and date above are read before the move for the same reason.
  const std::string source_type = context.source_type;
  env->add_global("run", jinja::Value(std::make_shared<Run>(std::move(setup.context))));

  if (setup.connections) {
    env->add_global("target", jinja::Value(std::make_shared<LazyTarget>(setup.connections)));
    add_profile(*env, setup.connections);
  }

  auto warnings = std::make_shared<Warnings>();
  auto lookup_state = std::make_shared<Lookups>(setup.root, std::move(setup.lookups), setup.lookup_inline_max_rows,
                                                setup.runner, warnings);
  add_lookup(*env, lookup_state);
  add_run_query(*env, setup.runner, setup.run_query_max_rows);
  auto column_cache = std::make_shared<ColumnCache>();
  add_columns(*env, column_cache, setup.runner);

  std::shared_ptr<const MacroSet> macros = std::move(setup.macro_set);
  // A set supplied by the caller is used as it is; otherwise the macro files are read and parsed
  // here, and a failure there ends the creation.
  if (!macros) {
    auto loaded = load_macros(setup.root, setup.macros, setup.packages);
    if (!loaded) return tl::unexpected(loaded.error());
    macros = std::move(*loaded);
  }
  add_ref(*env, setup.root, macros->header, lookup_state, std::move(setup.sql));
  add_dispatch(*env, DispatchSetup{setup.project_name, source_type, std::move(setup.dispatch),
                                   macros->package_templates, macros->project_macros});

  Renderer renderer;
  renderer.header_ = macros->header;
  renderer.env_ = std::move(env);
  renderer.columns_ = std::move(column_cache);
  renderer.warnings_ = std::move(warnings);
  for (const MacroSet::Template& t : macros->templates) {
    // Spans are kept for every template, registered or not; `error` needs them to locate failures
    // inside macros.
    renderer.macro_lines_[t.name] = t.spans;
    if (t.parsed) renderer.env_->add_template(t.name, *t.parsed);
  }
  return renderer;
}

tl::expected<std::string, RenderError> Renderer::render(const std::filesystem::path& path, std::string_view text) {
  {
    // Column results live for one query only: each render starts with an empty cache.
    std::lock_guard lock(columns_->mutex);
    columns_->values.clear();
  }
  std::string source = header_;
  source += text;
  // The template's name has the same slashed form that `locate_error` compares with, which is how
  // it tells the query from a referenced file.
  auto tmpl = env_->template_from_named_str(slash(path), source);
  if (!tmpl) return tl::unexpected(error(path, tmpl.error()));
  auto out = tmpl->render();
  if (!out) return tl::unexpected(error(path, out.error()));
  return std::move(*out);
}

RenderError Renderer::error(const std::filesystem::path& path, const jinja::Error& failure) const {
  return locate_error(macro_lines_, path, failure);
}

RenderError locate_error(const std::map<std::string, std::vector<FileSpan>>& macro_lines,
                         const std::filesystem::path& path, const jinja::Error& failure) {
  // The innermost error tells where things went wrong, while outer ones only tell how the render
  // got there. If it has no name, the name and line are both taken from the outer error, so they
  // stay a matching pair.
  const jinja::Error& inner = failure.innermost();
  std::string name = inner.name();
  std::uint32_t line = inner.line();
  if (name.empty()) {
    name = failure.name();
    line = failure.line();
  }
  std::optional<std::uint32_t> at;
  if (line != 0) at = line;
  const std::string own = slash(path);
  if (name.empty()) name = own;
  RenderError out{path, at, inner.message()};
  if (auto spans = macro_lines.find(name); spans != macro_lines.end()) {
    // Without a line there is no telling which of the joined files is meant, so the path passed in
    // is kept.
    if (!at) return out;
    // A line shared by two files (the joint) belongs to the later one.
    // The last file also holds the line past its end, where an unclosed
    // block is reported.
    for (auto it = spans->second.rbegin(); it != spans->second.rend(); ++it) {
      const std::uint32_t past = it == spans->second.rbegin() ? 1 : 0;
      if (*at >= it->first_line && *at < it->first_line + it->line_count + past) {
        out.path = it->shown;
        out.line = *at - it->first_line + 1;
        return out;
      }
    }
    return out;
  }
  // A file that `ref()` brought in is named by its project-relative path:
  // report the error there rather than at the calling query's line.
  if (name != own) out.path = name;
  return out;
}

}  // namespace qel_core::render
