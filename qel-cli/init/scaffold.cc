/*
 * Builds the starter project's texts in memory and then writes them below one folder. `scaffold`
 * first makes sure that the folder is missing or empty, gets the plugin list and the output block
 * from the two helpers, and writes file after file, stopping at the first failure. `new_project`
 * wraps it for the command line: it derives the name from the folder, passes no destinations and
 * turns the result into printed lines and an exit status.
 */
#include "qel-cli/init/scaffold.h"

#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "utf8/utf8.h"

#include "qel-core/yaml.h"

namespace qel_cli::init {
namespace {

namespace fs = std::filesystem;
using qel_core::yaml::scalar_text;

/// The `dependencies.yml` plugin list; a destination plugin named just before
/// is listed once.
std::string plugin_list(const Scaffold& project) {
  std::string text =
      fmt::format("sources:\n  - {}\nformats:\n  - csv\n", scalar_text(project.source));
  if (project.destinations.empty()) return text;
  text += "destinations:\n";
  const std::string* previous = nullptr;
  for (const auto& [plugin, profile] : project.destinations) {
    // A plugin is compared with the one before it, not with all earlier ones: s3, s3, email, s3
    // gives s3, email, s3.
    if (previous == nullptr || *previous != plugin) text += fmt::format("  - {}\n", scalar_text(plugin));
    previous = &plugin;
  }
  return text;
}

/// The report's `output:` block, one item per destination.
std::string output_block(const Scaffold& project) {
  if (project.destinations.empty()) return {};
  std::string text =
      "\n# Delivered in addition to the copy in target/run/, to each destination in turn.\n"
      "# Adjust the path and options for your destinations.\n"
      "output:\n"
      "  destination:\n";
  // The values hold `{{`, which would open a mapping in bare YAML, or a leading `#`, which would
  // start a comment. Nothing is escaped here, so a value must have no quote or backslash; profile
  // names go through `scalar_text` instead. As an argument, the value keeps its double braces,
  // which a format string would halve.
  const auto quoted = [](std::string_view key, std::string_view value) {
    return fmt::format("      {}: \"{}\"\n", key, value);
  };
  for (const auto& [plugin, profile] : project.destinations) {
    text += fmt::format("    - profile: {}\n", scalar_text(profile));
    if (plugin == "databricks_workspace") {
      text += quoted("path", "/Workspace/Shared/reports/{{ run.report }}-{{ run.date.yyyymmdd }}.csv");
    } else if (plugin == "databricks_volumes") {
      text += quoted("path",
                     "/Volumes/<catalog>/<schema>/<volume>/{{ run.report }}-{{ run.date.yyyymmdd }}.csv");
    } else if (plugin == "slack") {
      text += quoted("channel", "#reports");
      text += quoted("message", "{{ run.report }} for {{ run.date.iso }}");
    } else if (plugin == "email") {
      // A reserved domain, so a forgotten placeholder mails nobody.
      text += "      to: reports@example.com\n";
      text += quoted("subject", "{{ run.report }} {{ run.date.iso }}");
    } else {
      text += quoted("path", "reports/{{ run.report }}-{{ run.date.yyyymmdd }}.csv");
    }
  }
  return text;
}

}  // namespace

std::string project_name(const fs::path& dir) {
  std::string_view text = dir.native();
  // "reports/" and "reports/." name the folder "reports".
  for (;;) {
    // One cut can expose the next: "reports/./" becomes "reports/." and then "reports". The size
    // checks leave "/" and "/." whole, and the fallback below catches both.
    if (text.size() > 1 && text.ends_with('/')) {
      text.remove_suffix(1);
    } else if (text.size() > 2 && text.ends_with("/.")) {
      text.remove_suffix(2);
    } else {
      break;
    }
  }
  const auto slash = text.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? text : text.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return "my_reports";

  std::string name;
  for (std::size_t pos = 0; pos < last.size();) {
    // Decoding whole characters gives one "_" for each, however many bytes it has: "Ünïcode"
    // becomes "_n_code".
    const char32_t c = utf8::next_char(last, pos);
    if (c >= 'A' && c <= 'Z') {
      name += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      name += static_cast<char>(c);
    } else {
      name += '_';
    }
  }
  return name;
}

result::Result<std::vector<fs::path>> scaffold(const fs::path& dir, const Scaffold& project) {
  std::error_code ec;
  if (fs::exists(dir, ec)) {
    if (!fs::is_directory(dir, ec)) {
      return result::fail("{} already exists and isn't a directory; name a new or empty directory for the project",
                          dir.string());
    }
    fs::directory_iterator entries(dir, ec);
    // After an error the iterator equals the end iterator, so without this check first a folder
    // that can't be listed would pass as empty.
    if (ec) return result::fail("can't read the directory {}: {}", dir.string(), ec.message());
    if (entries != fs::directory_iterator()) {
      return result::fail("{} already exists and isn't empty", dir.string());
    }
  }

  // The order here is the order of writing and of the returned paths. The two `.gitkeep` files are
  // there because git doesn't track empty folders.
  const std::pair<const char*, std::string> files[] = {
      {"qel_project.yml",
       fmt::format("name: {}\n# Profile under `sources:` in ~/.qel/profiles.yml for reports that "
                   "don't name one.\ndefault_profile: {}\n",
                   scalar_text(project.name), scalar_text(project.profile))},
      {"dependencies.yml",
       "# Plugins this project needs. `qel deps` installs them.\n" + plugin_list(project)},
      {"reports/examples/hello/hello.yml",
       "# A managed report: its queries, and (optionally) output, Sets and schedule.\n"
       "queries:\n  - {query: hello, tab_name: Hello}\n" +
           output_block(project)},
      {"reports/examples/hello/hello.sql",
       "-- Jinja works everywhere: run.*, var(), env_var() and your macros.\n"
       "select '{{ run.report }}' as report, '{{ run.date }}' as run_date, 'Hello from QEL' as "
       "message\n"},
      {"macros/.gitkeep", ""},
      {"templates/.gitkeep", ""},
      {".gitignore", "target/\nlogs/\nqel_deps/\n"},
  };

  std::vector<fs::path> written;
  for (const auto& [relative, content] : files) {
    const fs::path path = dir / relative;
    // This also makes `dir` and its missing parents; a folder that already exists, as for the
    // second file in `hello`, is no error.
    fs::create_directories(path.parent_path(), ec);
    if (ec) return result::fail("can't create {}: {}", path.string(), ec.message());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Closing flushes what is still buffered, so a write that fails this late, on a full disk say,
    // shows in the test below.
    out.close();
    if (!out) {
      return result::fail("can't write {}: {}", path.string(),
                          std::generic_category().message(errno));
    }
    written.push_back(path);
  }
  return written;
}

int new_project(const fs::path& dir, std::string_view profile, std::string_view source,
                output::Printer& printer) {
  const Scaffold project{project_name(dir), std::string(profile), std::string(source), {}};
  const auto written = scaffold(dir, project);
  if (!written) {
    printer.error(written.error().message);
    return 1;
  }
  printer.line(output::Tone::Green, "Created",
               fmt::format("{} ({} files)", dir.string(), written->size()));
  printer.line(output::Tone::Blue, "Next", fmt::format("cd {} && qel run", dir.string()));
  return 0;
}

}  // namespace qel_cli::init
