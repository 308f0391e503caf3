/*
 * Turns the shared project options into the forms the loader and runner take, and checks single
 * values along the way.
 */
#include "qel-cli/app/project_args.h"

#include "utf8/utf8.h"

namespace qel_cli::app {

qel_core::project::LoadOptions ProjectArgs::load_options() const {
  qel_core::project::LoadOptions options;
  options.profiles_dir = profiles_dir;
  options.target = target;
  // Assignment overwrites, unlike insert, so region=north followed by region=south leaves south.
  for (const auto& [name, value] : vars) options.vars[name] = value;
  return options;
}

std::optional<std::string> ProjectArgs::run_timezone(const char* env) const {
  if (timezone) return timezone;
  // The null test must come first, since the next one reads through the pointer.
  if (env != nullptr && *env != '\0' && valid_utf8(env)) return std::string(env);
  return std::nullopt;
}

result::Result<std::pair<std::string, std::string>> parse_var(std::string_view text) {
  const auto eq = text.find('=');
  // A missing "=" gives an empty name, so one test below rejects both cases and eq is a real
  // position after it. "url=a=b" gives "url" and "a=b".
  const auto name = eq == std::string_view::npos ? std::string_view() : utf8::trim_ascii_space(text.substr(0, eq));
  if (name.empty()) return result::fail("expected NAME=VALUE, got `{}`", text);
  return std::pair(std::string(name), std::string(text.substr(eq + 1)));
}

std::filesystem::path absolute_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(dir, ec);
  if (ec) return dir;  // no working directory: the path stays as given
  absolute = absolute.lexically_normal();
  // "/a/b/" has an empty file name, and its parent path is "/a/b". The root "/" has no relative
  // part and stays whole.
  if (!absolute.has_filename() && absolute.has_relative_path()) absolute = absolute.parent_path();
  return absolute;
}

bool valid_utf8(std::string_view text) { return utf8::valid(text); }

}  // namespace qel_cli::app
