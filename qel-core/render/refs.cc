/*
 * Resolves `ref()` and `dispatch()` calls made while SQL is rendered. `ref` first asks the
 * lookups: a match becomes inline SQL or the name of a relation the runner loaded, and that text
 * is cached in the shared `Lookups`. Otherwise it finds a file by stem, renders it as a template
 * of its own with the same import header, and wraps its single statement in parentheses. Rendering
 * can re-enter `ref`, so the calls share a stack of open names that stops cycles. `dispatch` walks
 * an ordered list of namespaces and returns a callable that names the chosen macro.
 */
#include "qel-core/render/refs.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "qel-core/lookups/text.h"
#include "qel-core/slash.h"
#include "qel-core/sqlsplit.h"

namespace qel_core::render {
namespace {

// The error carries only a kind and a message, no template name or line; the tests see such
// failures reported at the line of the `ref` or `dispatch` call.
jinja::Error invalid(std::string detail) { return jinja::Error(jinja::ErrorKind::InvalidOperation, std::move(detail)); }

// The SQL files being rendered by `ref()` right now, outermost first.
struct RefStack {
  // Guards `names` only. It isn't recursive, so it must not be held while a referenced file
  // renders.
  std::mutex mutex;
  std::vector<std::string> names;
};

// Lookups come into SQL either inline or through the source's `load`. A
// loaded relation is usually a temporary table of the source session; it
// stays valid for the whole binding because the run engine keeps that one
// read-write session open for the binding and never reopens it after a load.
jinja::Expected<std::string> ref_lookup(Lookups& lookups, const std::string& name, const lookups::Lookup& lookup) {
  // A cached text skips the table read, the load and the warnings, which is why repeated refs in a
  // binding give the same SQL and warn once.
  if (auto cached = lookups.cached_relation(name)) return *cached;
  auto table = lookups.table(name);
  if (!table) return tl::unexpected(table.error());
  const std::size_t rows = (*table)->rows.size();
  const auto& runner = lookups.runner();
  bool load = false;
  switch (lookup.load) {
    case lookups::LoadMode::Auto:
      // Strictly greater: with a cap of 200, a table of 200 rows is inlined and one of 201 is
      // loaded. Without a runner it is inlined and nothing is warned.
      load = runner && rows > lookups.inline_max_rows();
      break;
    case lookups::LoadMode::Inline:
      load = false;
      break;
    case lookups::LoadMode::TempTable:
      load = runner != nullptr;
      break;
  }
  std::optional<std::string> sql;
  if (load) {
    auto loaded = runner->load(name, **table);
    if (!loaded) return tl::unexpected(invalid(fmt::format("loading lookup `{}`: {}", name, loaded.error().message)));
    // Success with an empty optional means the source has no way to load the table. That isn't an
    // error: `sql` stays unset and the inline form below is used.
    if (!*loaded) {
      lookups.warn(
          fmt::format("lookup `{}` has {} rows; this source can't load it into a temp table, so it's inlined "
                      "in the SQL. Data this size probably belongs in a table in the database",
                      name, rows));
    } else {
      if ((*loaded)->note) lookups.warn(fmt::format("lookup `{}`: {}", name, *(*loaded)->note));
      sql = std::move((*loaded)->relation);
    }
  }
  if (!sql) sql = (*table)->inline_sql();
  // Reached only on success, after both the loaded and the inline path, so a failed load is tried
  // again by the next `ref`.
  lookups.cache_relation(name, *sql);
  return *sql;
}

// Failures of the nested template go back unwrapped, keeping the name and line where they arose,
// so that `locate_error` can report the referenced file instead of the caller.
jinja::Expected<std::string> render_file(jinja::State& state, const std::filesystem::path& root,
                                         const std::string& header, const std::string& name,
                                         const std::filesystem::path& relative) {
  const std::string shown = slash(relative);
  auto text = lookups::read_utf8(root / relative);
  if (!text) return tl::unexpected(invalid(fmt::format("can't read {}: {}", shown, text.error().message)));
  // The header holds no newline, so line numbers in the file stay true. The template is rendered
  // on its own and doesn't see variables the caller set.
  auto tmpl = state.env().template_from_named_str(shown, header + *text);
  if (!tmpl) return tl::unexpected(tmpl.error());
  auto out = tmpl->render();
  if (!out) return tl::unexpected(out.error());
  auto statements = sqlsplit::split(*out);
  if (statements.size() != 1) {
    return tl::unexpected(invalid(fmt::format("`ref('{}')` needs {} to hold exactly one statement, but it has {}", name,
                                              shown, statements.size())));
  }
  // The line break before `)` keeps it from being swallowed by a `--` comment at the end of the
  // statement.
  return fmt::format("(\n{}\n)", statements.front().sql);
}

}  // namespace

void add_ref(jinja::Environment& env, std::filesystem::path root, std::string header, std::shared_ptr<Lookups> lookups,
             std::shared_ptr<const std::map<std::string, std::filesystem::path>> sql) {
  // One stack per environment, held by pointer because a mutex can't be copied along with the
  // lambda.
  auto stack = std::make_shared<RefStack>();
  env.add_function(
      "ref",
      [root = std::move(root), header = std::move(header), lookups = std::move(lookups), sql = std::move(sql), stack](
          jinja::State& state, const std::string& name) -> jinja::Expected<jinja::Value> {
        if (const lookups::Lookup* lookup = lookups->find(name)) {
          auto text = ref_lookup(*lookups, name, *lookup);
          if (!text) return tl::unexpected(text.error());
          return jinja::Value(std::move(*text));
        }
        auto file = sql->find(name);
        if (file == sql->end()) {
          return tl::unexpected(
              invalid(fmt::format("`ref('{0}')`: no `{0}.sql` and no lookup `{0}` in the project", name)));
        }
        {
          std::lock_guard lock(stack->mutex);
          if (std::find(stack->names.begin(), stack->names.end(), name) != stack->names.end()) {
            // The repeated name is added so that the message shows the closed loop, as in a → b →
            // a. Clearing the stack then makes the unwinding calls below find nothing to pop.
            stack->names.push_back(name);
            std::string path = fmt::format("{}", fmt::join(stack->names, " \u2192 "));
            stack->names.clear();
            return tl::unexpected(invalid(fmt::format("`ref()` cycle: {}", path)));
          }
          stack->names.push_back(name);
        }
        // Runs unlocked, since a nested `ref` takes the same mutex. The pop comes before the error
        // check, so a failed file doesn't stay on the stack.
        auto text = render_file(state, root, header, name, file->second);
        {
          std::lock_guard lock(stack->mutex);
          if (!stack->names.empty() && stack->names.back() == name) stack->names.pop_back();
        }
        if (!text) return tl::unexpected(text.error());
        return jinja::Value(std::move(*text));
      });
}

jinja::Expected<jinja::Value> Dispatched::call(jinja::State& state, const jinja::Args& args) const {
  // The object stores two strings, not the macro, so the template is looked up again in the
  // calling environment at each call.
  auto tmpl = state.env().get_template(template_);
  if (!tmpl) return tl::unexpected(tmpl.error());
  return tmpl->call_macro(name_, args);
}

void add_dispatch(jinja::Environment& env, DispatchSetup setup) {
  env.add_function("dispatch",
                   [setup = std::move(setup)](jinja::State& state, const std::string& name,
                                              std::optional<std::string> package) -> jinja::Expected<jinja::Value> {
                     const std::string p = package.value_or(setup.project_name);
                     std::vector<std::string> order;
                     // A configured order wins outright. Without one, a package is searched after
                     // the project: `dispatch('trunc', 'pkg')` in project shop gives shop, pkg.
                     if (auto it = setup.dispatch.find(p); it != setup.dispatch.end())
                       order = it->second;
                     else if (p != setup.project_name)
                       order = {setup.project_name, p};
                     else
                       order = {setup.project_name};
                     const std::string specific = fmt::format("{}__{}", setup.source_type, name);
                     const std::string fallback = fmt::format("default__{}", name);
                     for (const auto& ns : order) {
                       std::string template_name;
                       if (ns == setup.project_name) {
                         // Without project macros the template isn't registered, so the namespace
                         // is skipped rather than looked up, which would end the search with an
                         // error.
                         if (!setup.project_macros) continue;
                         template_name = "__qel_macros__";
                       } else {
                         auto it = setup.package_templates.find(ns);
                         if (it == setup.package_templates.end()) continue;
                         template_name = it->second;
                       }
                       auto tmpl = state.env().get_template(template_name);
                       if (!tmpl) return tl::unexpected(tmpl.error());
                       auto exports = tmpl->exports();
                       if (!exports) return tl::unexpected(exports.error());
                       // Both names are tried in one namespace before the next is opened, so an
                       // earlier `default__trunc` beats a later `postgres__trunc`.
                       for (const auto& candidate : {specific, fallback}) {
                         const jinja::Value* v = exports->find(candidate);
                         if (v && !v->is_undefined()) {
                           return jinja::Value(std::make_shared<Dispatched>(template_name, candidate));
                         }
                       }
                     }
                     return tl::unexpected(invalid(fmt::format("`dispatch('{}', '{}')`: no `{}` or `{}` in {}", name, p,
                                                               specific, fallback, fmt::join(order, ", "))));
                   });
}

}  // namespace qel_core::render
