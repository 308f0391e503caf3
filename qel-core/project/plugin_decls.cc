// Phase 14: the plugins the project declares, merged into one requirement
// each, and every plugin it uses checked against them.
#include <fmt/format.h>

#include "qel-core/constraints.h"
#include "qel-core/project/loader.h"
#include "qel-core/slash.h"

namespace qel_core::project {
namespace {

using yaml::Value;

// One accepted declaration of a plugin. The text is kept beside the parsed requirement so that a
// conflict message can quote what was written.
struct Decl {
  PluginSource source;
  semver::Requirement req;
  std::string text;
  std::filesystem::path file;
};

// A plugin as read from one entry, before its version is parsed. `requirement` points into the
// declaration's YAML, which must outlive it; null means that no version was given.
struct Candidate {
  std::string name;
  const Value* requirement = nullptr;
  PluginSource source;
};

// A default source has no lock key, so the kinds are compared first and the keys then tell two
// sources of one kind apart.
bool same_source(const PluginSource& a, const PluginSource& b) {
  return a.where.index() == b.where.index() && a.lock_key() == b.lock_key();
}

std::string_view section_word(Kind kind) {
  switch (kind) {
    case Kind::Source: return "sources";
    case Kind::Format: return "formats";
    case Kind::Destination: return "destinations";
  }
  return "";
}

}  // namespace

// Needs the plugin declarations, the usage and the profiles to be filled in beforehand. It first
// collects declarations by kind and name, then merges each group into project_.plugins, and last
// compares what the project uses with the collected groups. Problems are added to the diagnostics
// and the work goes on, so one run can report several.
void Loader::check_plugins() {
  // Being a sorted map, it makes the order of project_.plugins depend on kind and name, while each
  // list keeps the order of declaration.
  std::map<std::pair<Kind, std::string>, std::vector<Decl>> decls;

  for (const auto& declaration : plugin_declarations_) {
    // Named, not a structured binding: the lambdas below capture it.
    const auto& file = declaration.file;
    for (const auto& section : declaration.entries) {
      const std::string* key = yaml::key_text(section);
      if (!key) continue;
      // The result of parse is dereferenced unchecked, so the entries may hold just keys that
      // Kind::parse accepts.
      const Kind kind = *Kind::parse(*key);
      const auto section_line = file->line_of(*key);
      const std::string_view word = kind.word();
      auto invalid = [&](std::optional<std::uint64_t> line, std::string message) {
        diags_.error("invalid-plugin-declaration", file->path, line, std::move(message));
      };

      std::vector<Candidate> candidates;
      const Value& v = section.value;
      // A section with nothing under it is allowed and declares no plugin.
      if (v.is_null()) continue;
      // The map form, such as `duckdb: ">=1.0"` directly under the section, where each key is a
      // plugin name and its value the version.
      if (const yaml::Mapping* m = v.as_map()) {
        for (const auto& e : *m)
          if (const std::string* name = yaml::key_text(e))
            candidates.push_back({*name, &e.value, {}});
      } else if (const yaml::Sequence* list = v.as_seq()) {
        for (const Value& item : *list) {
          const yaml::Mapping* m = item.as_map();
          if (const std::string* s = item.as_string()) {
            // A bare name carries no requirement and ends up with the version `*`.
            candidates.push_back({*s, nullptr, {}});
          } else if (m && !item.has("name") && m->size() == 1) {
            if (const std::string* name = yaml::key_text(m->front()))
              candidates.push_back({*name, &m->front().value, {}});
          } else if (m && item.has("name")) {
            const std::string* n = item.get("name")->untag().as_string();
            // A name of another type becomes empty text here, so the check below rejects it
            // together with a name that was written empty.
            const std::string name = n ? *n : "";
            auto fail = [&](std::string text) {
              invalid(file->line_of(name, section_line),
                      fmt::format("{} plugin `{}`: {}", word, name, text));
            };
            if (name.empty()) {
              fail("`name` must be a non-empty string");
              continue;
            }
            const std::string* unknown = nullptr;
            for (const auto& e : *m)
              if (const std::string* k = yaml::key_text(e);
                  k && *k != "name" && *k != "local" && *k != "github" && *k != "version" &&
                  *k != "registry") {
                unknown = k;
                break;
              }
            if (unknown) {
              fail(fmt::format("unknown key `{}`; use `name`, `version` and one of `github`, "
                               "`local`, `registry`",
                               *unknown));
              continue;
            }
            // A source whose value is not a string is kept with empty text instead of being
            // dropped. It still counts towards the limit of one source, and alone it gets the
            // message about a non-empty string.
            std::vector<std::pair<std::string, std::string>> given;
            for (std::string_view k : {"github", "local", "registry"})
              if (const Value* s = item.get(k)) {
                const std::string* text = s->untag().as_string();
                given.emplace_back(k, text ? *text : "");
              }
            // The source starts as the default and stays so when none of the three keys is given.
            Candidate c{name, item.get("version"), {}};
            if (given.size() > 1) {
              fail("give only one of `github`, `local` and `registry`");
              continue;
            }
            if (given.size() == 1) {
              const auto& [k, text] = given.front();
              if (text.empty()) {
                fail(fmt::format("`{}` must be a non-empty string", k));
                continue;
              }
              if (k == "local") {
                if (item.has("version")) {
                  fail("a `local` plugin has no `version`: it's used as it is");
                  continue;
                }
                c.source.where = PluginSource::Local{text};
              } else if (k == "github") {
                auto slash = text.find('/');
                // Exactly one slash with text on both sides passes. `a/b` has its slash at 1 and
                // size 3, so it is accepted; `/b`, `a/` and `a/b/c` each fail one of these tests.
                if (slash == std::string::npos || slash == 0 || slash + 1 == text.size() ||
                    text.find('/', slash + 1) != std::string::npos) {
                  fail(fmt::format("`github: {}` must be `owner/repo`", text));
                  continue;
                }
                c.source.where = PluginSource::Github{text};
              } else {
                c.source.where = PluginSource::Registry{text};
              }
            }
            candidates.push_back(std::move(c));
          } else {
            invalid(section_line,
                    fmt::format("each `{}` entry is a name, `name: \"<version>\"`, or a map with "
                                "`name:` and one of `github:`, `local:`, `registry:`",
                                *key));
          }
        }
      } else {
        invalid(section_line,
                fmt::format("`{}` must be a list like `- duckdb: \">=1.0\"`", *key));
        continue;
      }

      for (auto& c : candidates) {
        // An absent or null version accepts any version. A value that scalar_str cannot turn into
        // text is passed on as empty text for the parser to judge.
        std::string text = "*";
        if (c.requirement && !c.requirement->is_null())
          text = yaml::scalar_str(*c.requirement).value_or("");
        auto req = semver::Requirement::parse(text);
        if (!req) {
          diags_.error("invalid-version-constraint", file->path,
                       file->line_of(c.name, section_line),
                       fmt::format("{} plugin `{}`: invalid version constraint `{}`: {}", word,
                                   c.name, text, req.error().message));
          // Only this candidate is dropped; the others of the section are still recorded.
          continue;
        }
        // Declarations from different files meet under one key, which is what lets the next loop
        // compare them.
        decls[{kind, c.name}].push_back({std::move(c.source), std::move(*req), text, file->path});
      }
    }
  }

  for (const auto& [key, list] : decls) {
    const auto& [kind, name] = key;
    PluginSource chosen;
    // The first explicit source wins, and a default one agrees with whatever was chosen. A plugin
    // declared plainly in one file and with `github` in another therefore gets the github source.
    for (const auto& d : list)
      if (!d.source.is_default()) {
        chosen = d.source;
        break;
      }
    // With no explicit source in the list nothing can match, so when a conflict is found `chosen`
    // is explicit too. Both lock keys printed below therefore exist.
    auto conflict = std::find_if(list.begin(), list.end(), [&](const Decl& d) {
      return !d.source.is_default() && !same_source(d.source, chosen);
    });
    if (conflict != list.end()) {
      diags_.error("conflicting-plugin-sources", conflict->file, std::nullopt,
                   fmt::format("{} plugin `{}` is declared with two sources: {} and {}",
                               kind.word(), name, *chosen.lock_key(),
                               *conflict->source.lock_key()));
      // Versions are not compared once the sources disagree, and the plugin is not added to the
      // project.
      continue;
    }
    std::vector<const semver::Requirement*> reqs;
    for (const auto& d : list) reqs.push_back(&d.req);
    // All requirements are tested together first; the search for pairs below runs only when this
    // fails.
    if (constraints::compatible(reqs)) {
      PluginRequirement r;
      r.kind = kind;
      r.name = name;
      r.version = constraints::combine(reqs).to_string();
      // Each file is compared just with the last one added, which suffices while the declarations
      // of one file stand next to each other. Two from a.yml and then one from b.yml give a.yml,
      // b.yml.
      for (const auto& d : list)
        if (r.declared_in.empty() || r.declared_in.back() != d.file) r.declared_in.push_back(d.file);
      r.source = chosen;
      project_.plugins.push_back(std::move(r));
      continue;
    }
    // Names the pairs that clash, with the error placed in the file of the later one. For `>=2.0`,
    // `<1.0` and `>=3.0` that is the first with the second and the second with the third.
    for (std::size_t i = 0; i < list.size(); ++i)
      for (std::size_t j = i + 1; j < list.size(); ++j) {
        const semver::Requirement* pair[] = {&list[i].req, &list[j].req};
        if (constraints::compatible(pair)) continue;
        diags_.error("conflicting-plugin-constraints", list[j].file, std::nullopt,
                     fmt::format("{} plugin `{}` is declared `{}` in {} and `{}` in {}; no "
                                 "version satisfies both",
                                 kind.word(), name, list[i].text, slash(list[i].file),
                                 list[j].text, slash(list[j].file)));
      }
  }

  // Shared by profiles and formats so that both give the same advice. The structured plugin
  // reference names the kind and plugin apart from the message text.
  auto undeclared = [&](Kind kind, const std::string& name,
                        std::optional<std::filesystem::path> file,
                        std::optional<std::uint64_t> line, std::string message) {
    diag::Diagnostic d;
    d.code = "undeclared-plugin";
    d.message = fmt::format("{} \u2014 add `{}` under `{}:` in dependencies.yml, then run `qel "
                            "deps`",
                            message, name, section_word(kind));
    d.file = std::move(file);
    d.line = line;
    d.plugin = diag::PluginRef{kind, name};
    diags_.push(std::move(d));
  };
  const profiles::Profiles& profiles = project_.profiles;
  // A profile does not name a plugin itself; its targets do through their `type`. Each target of a
  // used profile is checked, so one profile can lead to several diagnostics.
  auto profile_types = [&](Kind kind, const std::map<std::string, Usage::Place>& used,
                           const std::map<std::string, profiles::Profile>& defined,
                           std::string_view section) {
    const std::string_view role = kind.word();
    for (const auto& [name, place] : used) {
      auto profile = defined.find(name);
      // A used profile that is not defined has no types to look at, so it is passed over here.
      if (profile == defined.end()) continue;
      for (const auto& [target, t] : profile->second.targets) {
        // Presence in `decls` is enough, so a plugin whose declarations conflict is not reported
        // as undeclared as well.
        if (decls.count({kind, t.type})) continue;
        // The `local` destination type needs no declaration. A source of that type gets no such
        // exception.
        if (kind == Kind::Destination && t.type == "local") continue;
        std::optional<std::uint64_t> line;
        if (profiles.file) line = profiles.file->line_of(name, profiles.file->line_of(section));
        undeclared(kind, t.type,
                   profiles.file ? std::optional(profiles.file->path) : std::nullopt, line,
                   fmt::format("`type: {}` used by {} profile `{}`, but `{}` isn't declared as a "
                               "required {} plugin anywhere in the project",
                               t.type, role, name, t.type, role));
      }
    }
  };
  profile_types(Kind::Source, usage_.sources, profiles.sources, "sources");
  profile_types(Kind::Destination, usage_.destinations, profiles.destinations, "destinations");
  // Formats are used by name, without a profile in between. The stored place supplies the
  // description and the file, and no line is given.
  for (const auto& [format, first] : usage_.formats) {
    if (decls.count({Kind::Format, format})) continue;
    undeclared(Kind::Format, format, first.second, std::nullopt,
               fmt::format("format `{}` is used by {}{}, but isn't declared anywhere in the "
                           "project",
                           format, first.first,
                           format == "csv" ? " (csv is the built-in default output)" : ""));
  }
}

}  // namespace qel_core::project
