/*
 * Finds the directory of `profiles.yml` and turns the file into source and destination profiles.
 * `load` walks the top-level sections and hands each entry to a Reader, which returns a complete
 * profile or pushes diagnostics and returns none, so one bad profile does not stop the others. The
 * stored profiles therefore have a default target that exists, and lookups can fall back on it.
 * `locate` is separate and comes first: its directory and origin are what a caller passes to
 * `load`.
 */
#include "qel-core/profiles.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "qel-core/slash.h"

namespace qel_core::profiles {
namespace {

using yaml::Value;

// An empty HOME counts as unset; the password database entry of the real user id is tried next.
// When neither gives a directory the result is an empty path, to which `locate` still appends
// ".qel".
std::filesystem::path home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  return {};
}

// Every key but `type`; the last entry takes the slot that `type` held.
nlohmann::ordered_json target_options(const yaml::Mapping& entry) {
  yaml::Mapping rest = entry;
  auto it = std::find_if(rest.begin(), rest.end(), [](const yaml::Entry& e) {
    const std::string* k = yaml::key_text(e);
    return k && *k == "type";
  });
  if (it != rest.end()) {
    // Fills the gap without shifting the rest, so order changes: {type, host, port, user} becomes
    // {user, host, port}. When `type` is already last there is nothing to move, and {host, port,
    // type} just loses its tail.
    if (it != rest.end() - 1) *it = std::move(rest.back());
    rest.pop_back();
  }
  return yaml::to_json(Value(std::move(rest)));
}

// Reads one profile entry at a time, pushing "invalid-profile" for each fault.
class Reader {
 public:
  // Keeps references only, so the file and the diagnostics must outlive the reader.
  Reader(const yaml::YamlFile& file, diag::Diagnostics& diags) : file_(file), diags_(diags) {}

  // Gives a profile only when all of it is usable. Line lookups are passed the line of the
  // enclosing item: the section's for the profile name, then the profile's own for `target` and
  // the target names, since the same words can occur elsewhere in the file.
  std::optional<Profile> profile(Role role, const std::string& name, const Value& raw,
                                 std::optional<std::uint64_t> section_line) {
    std::string label = fmt::format("{} profile `{}`", word(role), name);
    auto line = file_.line_of(name, section_line);
    const Value& value = raw.untag();
    if (!value.is_map()) {
      error(line, fmt::format("{} must be a map with `target` and `targets`", label));
      return std::nullopt;
    }
    const Value* target = value.get("target");
    const Value* targets = value.get("targets");
    const std::string* target_name = target ? target->untag().as_string() : nullptr;
    const yaml::Mapping* target_map = targets ? targets->untag().as_map() : nullptr;
    // One message covers either key being absent or of the wrong kind. A profile with `outputs`
    // also gets a hint about the renamed key.
    if (!target_name || !target_map) {
      error(line, fmt::format("{} needs a `target` and a map of named `targets`{}", label,
                              value.has("outputs") ? " (`outputs:` is now `targets:`)" : ""));
      return std::nullopt;
    }
    Profile out{*target_name, {}};
    bool failed = false;
    // Goes on after a faulty target, so that one run reports each target without a `type`; the
    // profile is refused only after the loop.
    for (const auto& e : *target_map) {
      const std::string* tname = yaml::key_text(e);
      if (!tname) continue;
      const Value& tvalue = e.value.untag();
      // A target that is not a map, such as `b: 5`, has no `type` either and ends in the same
      // error. Past that check `tvalue` must be a map, which the `as_map` dereference below relies
      // on.
      const Value* type = tvalue.get("type");
      const std::string* type_text = type ? type->untag().as_string() : nullptr;
      if (!type_text) {
        error(file_.line_of(*tname, line),
              fmt::format("target `{}` of {} has no `type`", *tname, label));
        failed = true;
        continue;
      }
      out.targets[*tname] = ProfileTarget{*type_text, target_options(*tvalue.as_map())};
    }
    // Must come before the check of the default: a default target dropped above for lack of a
    // `type` would otherwise be reported again as not existing.
    if (failed) return std::nullopt;
    if (!out.targets.contains(out.target)) {
      std::string names;
      // The map is sorted, so names are listed alphabetically, not in file order; with no targets
      // the parentheses stay empty.
      for (const auto& [n, _] : out.targets) names += fmt::format("{}`{}`", names.empty() ? "" : ", ", n);
      error(file_.line_of("target", line),
            fmt::format("{} has target `{}`, which isn't one of its targets ({})", label,
                        out.target, names));
      return std::nullopt;
    }
    return out;
  }

  void error(std::optional<std::uint64_t> line, std::string message) {
    diags_.error("invalid-profile", file_.path, line, std::move(message));
  }

 private:
  const yaml::YamlFile& file_;
  diag::Diagnostics& diags_;
};

}  // namespace

std::string_view word(Role role) { return role == Role::Source ? "source" : "destination"; }

Profiles Profiles::load(const std::filesystem::path& dir, std::string origin,
                        diag::Diagnostics& diags) {
  Profiles out;
  std::filesystem::path path = dir / "profiles.yml";
  // Path and origin are set before the first return, so callers can name the place looked at even
  // when no file is there.
  out.path = shown(path);
  out.origin = std::move(origin);
  std::error_code ec;
  // The error_code overload reports a failed lookup as false instead of throwing, so an unreadable
  // location is treated like a missing file, without a diagnostic.
  if (!std::filesystem::is_regular_file(path, ec)) return out;
  auto file = yaml::YamlFile::load(path, out.path, diags);
  if (!file) {
    // Stands in for a file that exists but could not be loaded, so that callers can tell it from a
    // missing one.
    out.file = yaml::YamlFile{out.path, "", Value()};
    return out;
  }
  out.file = std::move(file);
  // `f`, `top` and the reader all refer into `out.file`, which must not be reassigned from here
  // on.
  const yaml::YamlFile& f = *out.file;
  if (f.value.is_null()) return out;
  const yaml::Mapping* top = f.value.as_map();
  if (!top) {
    diags.error("invalid-profiles", f.path, std::nullopt,
                "profiles.yml must be a map with `sources:` and/or `destinations:`");
    return out;
  }
  Reader reader(f, diags);
  for (const auto& e : *top) {
    const std::string* k = yaml::key_text(e);
    // A key without text becomes an empty name and is reported below as an unknown section.
    std::string key = k ? *k : std::string();
    auto key_line = f.line_of(key);
    if (key != "sources" && key != "destinations") {
      diags.error("invalid-profiles", f.path, key_line,
                  fmt::format("unknown profiles.yml section `{}`; profiles go under `sources:` "
                              "or `destinations:`",
                              key));
      continue;
    }
    Role role = key == "sources" ? Role::Source : Role::Destination;
    // Collected apart, then assigned whole to the map of its role; a null or malformed section
    // leaves that map empty.
    std::map<std::string, Profile> section;
    if (const yaml::Mapping* entries = e.value.as_map()) {
      for (const auto& p : *entries) {
        const std::string* name = yaml::key_text(p);
        if (!name) continue;
        if (auto profile = reader.profile(role, *name, p.value, key_line))
          section[*name] = std::move(*profile);
      }
    } else if (!e.value.is_null()) {
      diags.error("invalid-profiles", f.path, key_line,
                  fmt::format("`{}` must be a map of profile names", key));
    }
    (role == Role::Source ? out.sources : out.destinations) = std::move(section);
  }
  return out;
}

std::optional<std::pair<std::string_view, const ProfileTarget*>> Profiles::target(
    Role role, std::string_view profile, std::optional<std::string_view> target) const {
  const auto& profiles = role == Role::Source ? sources : destinations;
  auto p = profiles.find(std::string(profile));
  if (p == profiles.end()) return std::nullopt;
  // The default applies only when no target is given; an unknown name yields none instead of
  // falling back.
  auto t = p->second.targets.find(std::string(target.value_or(p->second.target)));
  if (t == p->second.targets.end()) return std::nullopt;
  // Both halves point into the maps of this object, not at the arguments, so the caller's strings
  // may go away.
  return std::pair<std::string_view, const ProfileTarget*>(t->first, &t->second);
}

Location locate(const std::optional<std::filesystem::path>& profiles_dir,
                const std::optional<std::filesystem::path>& project_dir) {
  // An explicit directory wins even when it does not exist; a mistyped one leads `load` to find no
  // file, not to another directory being used.
  if (profiles_dir) return {*profiles_dir, "--profiles-dir"};
  if (const char* env = std::getenv("QEL_PROFILES_DIR"); env && *env)
    return {std::filesystem::path(env), "QEL_PROFILES_DIR"};
  std::error_code ec;
  if (project_dir && std::filesystem::is_regular_file(*project_dir / "profiles.yml", ec))
    return {*project_dir, "the project directory"};
  return {home_dir() / ".qel", "~/.qel"};
}

std::filesystem::path profiles_dir(const std::optional<std::filesystem::path>& dir) {
  return locate(dir, std::nullopt).dir;
}

}  // namespace qel_core::profiles
