/*
 * Turns a profile target's options into settings that plugins and templates can use, rendering
 * strings through a Jinja environment whose one added function is `env_var`. A template's request
 * for a profile goes through `source` or `profile` to `view`, which picks the target, collects the
 * names of secret fields and renders the values last. Those names come from the plugin's own
 * description, or from a guess by field name when it gives none. Descriptions are kept in a
 * process-wide cache behind a mutex, shared by all `ProfileConnections` objects.
 */
#include "qel-core/run/connections.h"

#include <cstdlib>

#include <fmt/format.h>

#include "jinja/environment.h"
#include "qel-core/diag.h"
#include "qel-core/run/plugin_lookup.h"
#include "qel-protocol/host/process.h"

namespace qel_core::run {

namespace {

// Built on first use and never deleted, so no destructor runs at exit while another thread may
// still render.
const jinja::Environment& connection_environment() {
  static const jinja::Environment* env = [] {
    auto* e = new jinja::Environment();
    // Jinja drops one final newline by default, which would alter a value that has to end with it.
    e->set_keep_trailing_newline(true);
    e->add_function("env_var", [](const std::string& name,
                                  std::optional<jinja::Value> fallback) -> jinja::Expected<jinja::Value> {
      const char* value = std::getenv(name.c_str());
      // A value that isn't valid UTF-8 counts as unset: the fallback applies, or the error.
      if (value && diag::valid_utf8(value)) return jinja::Value(std::string(value));
      if (fallback) return *fallback;
      return tl::unexpected(jinja::Error(
          jinja::ErrorKind::InvalidOperation,
          fmt::format("`env_var('{0}')`: environment variable `{0}` is not set and no default is given", name)));
    });
    return e;
  }();
  return *env;
}

// Recurses through arrays and objects and stops at the first error. Keys, numbers, booleans and
// nulls pass unrendered.
result::Result<Json> walk(const Json& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text.find("{{") == std::string::npos && text.find("{%") == std::string::npos) return value;
    auto rendered = connection_environment().render_str(text);
    if (!rendered) {
      const auto& detail = rendered.error().detail();
      return result::fail("profiles.yml: {}", detail.empty() ? "render error" : detail);
    }
    // The result stays a string: `{{ 1 + 1 }}` gives "2", not 2.
    return Json(std::move(*rendered));
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) {
      auto walked = walk(item);
      if (!walked) return walked;
      out.push_back(std::move(*walked));
    }
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, item] : value.items()) {
      auto walked = walk(item);
      if (!walked) return walked;
      out[key] = std::move(*walked);
    }
    return out;
  }
  return value;
}

bool secret_by_name(std::string key) {
  for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Matches anywhere in the lowercased name, so `Access_Token` and `api_key` count, and so does
  // `monkey`.
  for (const char* word : {"password", "secret", "token", "key", "credential"})
    if (key.find(word) != std::string::npos) return true;
  return false;
}

}  // namespace

result::Result<Json> render_connection(const profiles::ProfileTarget& target) { return walk(target.options); }

DescribedCache& DESCRIBED() {
  static DescribedCache cache;
  return cache;
}

ProfileConnections::ProfileConnections(const project::Project& project, std::optional<std::string> source,
                                       std::optional<std::string> target, LogSink log)
    : profiles_(project.profiles),
      source_(std::move(source)),
      target_(std::move(target)),
      dir_(project.root),
      plugins_(project.plugins),
      log_(std::move(log)) {}

result::Result<render::Connection> ProfileConnections::source() {
  if (!source_) return result::fail("no source profile resolves for this Binding");
  return view(profiles::Role::Source, *source_);
}

result::Result<render::Connection> ProfileConnections::profile(const std::string& name,
                                                               const std::optional<std::string>& role) {
  if (role) return view(*role == "source" ? profiles::Role::Source : profiles::Role::Destination, name);
  // A name declared on neither side goes on as a destination, which lets the built-in `local` be
  // found and otherwise gives the missing-destination error.
  const bool source = profiles_.sources.contains(name);
  if (source && profiles_.destinations.contains(name)) {
    return result::fail(
        "`{0}` is both a source and a destination profile; say which with `profile('{0}', role='source')` or "
        "`role='destination'`",
        name);
  }
  return view(source ? profiles::Role::Source : profiles::Role::Destination, name);
}

result::Result<render::Connection> ProfileConnections::view(profiles::Role role, const std::string& name) const {
  const auto& declared = role == profiles::Role::Source ? profiles_.sources : profiles_.destinations;
  render::Connection out;
  out.profile = name;
  const profiles::ProfileTarget* target = nullptr;
  auto profile = declared.find(name);
  if (profile == declared.end()) {
    if (role != profiles::Role::Destination || name != "local")
      return result::fail("no {} profile `{}` in {}", profiles::word(role), name, profiles_.path);
    out.target = "default";
    target = &profiles::BUILTIN_LOCAL;
  } else {
    // An unknown `--target` falls back to the default target here, silently.
    out.target = target_ && profile->second.targets.contains(*target_) ? *target_ : profile->second.target;
    auto found = profile->second.targets.find(out.target);
    if (found == profile->second.targets.end())
      return result::fail("profile `{}` has no `{}` target", name, out.target);
    target = &found->second;
  }
  out.kind = target->type;

  // This reads the text before rendering, since the rendered value no longer shows which variable
  // it came from.
  for (const auto& [key, value] : target->options.items())
    if (value.is_string() && value.get_ref<const std::string&>().find("QEL_SECRET_") != std::string::npos)
      out.secrets.push_back(key);
  // An empty list is an answer too: the plugin declares no secrets, and names aren't guessed. Only
  // a missing list leads to the guess.
  if (auto secret_fields = described(role, target->type)) {
    out.secrets.insert(out.secrets.end(), secret_fields->begin(), secret_fields->end());
  } else {
    for (const auto& [key, value] : target->options.items())
      if (secret_by_name(key)) out.secrets.push_back(key);
  }

  auto fields = render_connection(*target);
  if (!fields) return tl::unexpected(fields.error());
  out.fields = std::move(*fields);
  return out;
}

std::optional<std::vector<std::string>> ProfileConnections::described(profiles::Role role,
                                                                      const std::string& type) const {
  auto& cache = DESCRIBED();
  const auto key = std::make_tuple(dir_, role, type);
  {
    std::lock_guard lock(cache.mutex);
    if (auto it = cache.entries.find(key); it != cache.entries.end()) return it->second;
  }
  // The plugin runs without the lock held.
  std::optional<std::vector<std::string>> secrets;
  // A failed lookup, start or describe leaves `secrets` unset, and that is cached as well, so the
  // plugin isn't asked again in this process.
  if (type == "local") {
    // Engaged but empty: `local` has no plugin to ask and no secret fields.
    secrets.emplace();
  } else if (auto path = find_plugin_in(dir_, plugins_,
                                        role == profiles::Role::Source ? qel_protocol::Kind::Source
                                                                       : qel_protocol::Kind::Destination,
                                        type)) {
    if (auto plugin = qel_protocol::host::PluginProcess::start_in(*path, log_, dir_)) {
      if (auto fields = plugin->describe()) {
        secrets.emplace();
        for (const auto& field : *fields)
          if (field.secret) secrets->push_back(field.name);
      }
      plugin->close();
    }
  }
  // Two threads may both have missed the entry and asked the plugin; `emplace` keeps the first
  // result and both return that one.
  std::lock_guard lock(cache.mutex);
  return cache.entries.emplace(key, std::move(secrets)).first->second;
}

}  // namespace qel_core::run
