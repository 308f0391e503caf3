/*
 * Collects the `packages:` lists of dependencies.yml and then packages.yml into one vector of
 * sources. read_element sorts an element by which of its keys hold text and returns either a
 * source or a refusal, which declared() reports as an error at the line of the `packages` key. A
 * readable element joins the vector only if no entry already there has its local path or git URL,
 * so the first declaration wins, across both files as well as within one.
 */
#include "qel-core/packages/declared.h"

#include <algorithm>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "qel-core/yaml.h"

namespace qel_core::packages {

namespace {

constexpr std::string_view kInvalid = "invalid-packages";

/// A key's value counts only as a string: a bare number such as 2024 is as
/// good as absent.
std::optional<std::string> text_of(const yaml::Value& element, std::string_view key) {
  const yaml::Value* v = element.untag().get(key);
  if (!v) return std::nullopt;
  if (const std::string* s = v->untag().as_string()) return *s;
  return std::nullopt;
}

/// The element's declaration, or the message that refuses it.
std::variant<Source, std::string> read_element(const yaml::Value& element) {
  // Non-text counts as absent before the three are weighed, so `git: 5` alone matches no branch
  // and ends in the last message.
  const auto git = text_of(element, "git");
  const auto local = text_of(element, "local");
  const auto package = text_of(element, "package");
  if (git && !local && !package) {
    const auto revision = text_of(element, "revision");
    if (!revision) return fmt::format("git package `{}` needs a `revision` (a tag, branch or commit)", *git);
    return Source{GitSource{*git, *revision}};
  }
  if (!git && local && !package) return Source{LocalSource{*local}};
  if (!git && !local && package)
    return fmt::format("`package: {}`: registry packages aren't available yet; use `git:` or `local:`", *package);
  return std::string("each package needs exactly one of `git:` (with `revision:`) or `local:`");
}

}  // namespace

std::vector<Declared> declared(const std::filesystem::path& root, diag::Diagnostics& diags) {
  std::vector<Declared> out;
  for (const std::string_view name : {"dependencies.yml", "packages.yml"}) {
    const std::string file(name);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(root / file, ec)) continue;
    diag::Diagnostics scratch;
    const auto yaml = yaml::YamlFile::load(root / file, file, scratch);
    if (!yaml) continue;
    const yaml::Value* list = yaml->value.untag().get("packages");
    if (!list) continue;
    // One line serves the whole list: an error in the third element still points at the
    // `packages:` key.
    const auto line = yaml->line_of("packages");
    const yaml::Sequence* elements = list->untag().as_seq();
    if (!elements) {
      diags.error(kInvalid, file, line, "`packages` must be a list");
      continue;
    }
    for (const auto& element : *elements) {
      auto read = read_element(element);
      if (const auto* refused = std::get_if<std::string>(&read)) {
        diags.error(kInvalid, file, line, *refused);
        continue;
      }
      Source source = std::move(std::get<Source>(read));
      bool drop = false;
      // Paths and URLs are compared as written, so `../util` and `../util/` are two packages.
      // `drop` may be overwritten on each pass because the loop leaves at the first match.
      for (const auto& earlier : out) {
        if (const auto* mine = std::get_if<LocalSource>(&source)) {
          const auto* theirs = std::get_if<LocalSource>(&earlier.source);
          drop = theirs && theirs->path == mine->path;
        } else {
          const auto& mine_git = std::get<GitSource>(source);
          const auto* theirs = std::get_if<GitSource>(&earlier.source);
          if (theirs && theirs->url == mine_git.url) {
            drop = true;
            // With `w` held at v1, a second `w` at v1 is dropped silently and one at v2 is dropped
            // with an error.
            if (theirs->revision != mine_git.revision)
              diags.error("conflicting-packages", file, line,
                          fmt::format("this package is also declared in {} with a different revision", earlier.file));
          }
        }
        if (drop) break;
      }
      if (!drop) out.push_back(Declared{file, std::move(source)});
    }
  }
  return out;
}

}  // namespace qel_core::packages
