/*
 * Adds a profile to the text of profiles.yml by working on two views of it. The parsed YAML tells
 * whether the name is taken and what kind of value the section holds; the plain lines tell where
 * the entry goes, so everything else stays as written. `splice_profile` does this in memory and
 * refuses any layout it can't extend, and `add_profile` wraps it between reading and writing the
 * file.
 */
#include "qel-cli/init/profile_entry.h"

#include <optional>

#include <fmt/format.h>

#include "qel-cli/init/text_file.h"
#include "qel-core/yaml.h"

namespace qel_cli::init {
namespace {

namespace fs = std::filesystem;
using qel_core::yaml::scalar_text;
using qel_core::yaml::Value;
using qel_core::yaml::YamlFile;

constexpr auto npos = std::string_view::npos;

std::string_view section_key(Role role) {
  return role == Role::Source ? "sources" : "destinations";
}

std::string_view role_word(Role role) { return role == Role::Source ? "source" : "destination"; }

std::string_view trim_right(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_blank(std::string_view s) { return s.find_first_not_of(" \t") == npos; }

/// Lines ending at "\n" or "\r\n"; a final line ending adds no empty line.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    // When no line break is left, `end` is npos: `substr` then takes the rest and the removal
    // below empties `text`, which ends the loop. "a\nb" gives two lines and "a\n" gives one.
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (end != npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    text.remove_prefix(end == npos ? text.size() : end + 1);
  }
  return lines;
}

/// The entry as block YAML, two spaces a level, the whole indented by two.
std::vector<std::string> entry_lines(std::string_view name, std::string_view target,
                                     std::string_view plugin, const Answers& answers) {
  std::vector<std::string> lines{
      fmt::format("  {}:", scalar_text(name)),
      fmt::format("    target: {}", scalar_text(target)),
      "    targets:",
      fmt::format("      {}:", scalar_text(target)),
      fmt::format("        type: {}", scalar_text(plugin)),
  };
  // The fields are written in the order of the answers, one level below `targets`, beside `type`.
  for (const auto& [field, value] : answers) {
    lines.push_back(fmt::format("        {}: {}", scalar_text(field), scalar_text(value)));
  }
  return lines;
}

/// The first line written as a top-level `key:` in another form than the
/// plain header ("sources: {}", "sources:  # note", "sources :").
std::optional<std::size_t> other_header_form(const std::vector<std::string>& lines,
                                             std::string_view key) {
  // Only for text without a plain header, since the plain form would match here too. The key must
  // start the line, which leaves out nested keys, and a colon must be the next character after any
  // blanks, so "sources_old:" doesn't match.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (!line.starts_with(key)) continue;
    line.remove_prefix(key.size());
    const auto colon = line.find_first_not_of(" \t");
    if (colon != npos && line[colon] == ':') return i;
  }
  return std::nullopt;
}

/// Of a section's lines, the first whose indentation is not the entries' two
/// spaces (blank lines and comments aside).
std::optional<std::size_t> other_indentation(const std::vector<std::string>& lines,
                                             std::size_t begin, std::size_t end) {
  // Finds the least indented line, the first one on a tie, as that is the level of the profile
  // names. Indents of 2, 4 and 6 pass; 4 and 6 return the line with 4. A section without entries
  // has no such line and passes.
  std::optional<std::size_t> least;
  for (std::size_t i = begin; i < end; ++i) {
    const std::string_view line = lines[i];
    const auto first = line.find_first_not_of(' ');
    if (first == npos || line[first] == '#') continue;
    if (!least || first < lines[*least].find_first_not_of(' ')) least = i;
  }
  if (least && lines[*least].find_first_not_of(' ') != 2) return least;
  return std::nullopt;
}

}  // namespace

result::Result<std::string> splice_profile(std::string_view text, const fs::path& path, Role role,
                                           std::string_view name, std::string_view target,
                                           std::string_view plugin, const Answers& answers) {
  const std::string_view key = section_key(role);
  const std::string header = fmt::format("{}:", key);

  // The duplicate check and the section's shape need the parsed file; a file
  // that doesn't parse is still extended.
  qel_core::diag::Diagnostics ignored;
  // Messages from the parser are dropped. If parsing fails, `section` stays null, and the checks
  // below that need it are skipped while those on the lines still apply.
  const auto parsed = YamlFile::parse(std::string(text), path, ignored);
  const Value* top = parsed ? &parsed->value.untag() : nullptr;
  const Value* section = top && top->is_map() ? top->get(key) : nullptr;
  if (section && section->untag().is_map() && section->untag().has(name)) {
    return result::fail("{} profile `{}` already exists in {}", role_word(role), name,
                        path.string());
  }

  auto lines = split_lines(text);
  std::optional<std::size_t> h;
  for (std::size_t i = 0; i < lines.size() && !h; ++i) {
    // Trailing blanks are tolerated, but a comment or a value after the colon is not; such a line
    // is left for `other_header_form` to find.
    if (trim_right(lines[i]) == header) h = i;
  }

  // A section the splice would not recognise would get a second key of the
  // same name, and YAML readers keep only one of the two: refuse instead.
  const auto refuse = [&](std::size_t line) {
    // `line` is counted from 1 for the reader, so callers holding an index into `lines` add 1.
    return result::fail(
        "can't add {} profile `{}` to {}: line {} isn't a plain `{}` line with its profiles "
        "indented by two spaces; write the section in that form or add the profile by hand",
        role_word(role), name, path.string(), line, header);
  };
  std::size_t end = lines.size();
  if (!h) {
    if (const auto other = other_header_form(lines, key)) return refuse(*other + 1);
    // The parser sees a section that no line starts with in the expected way, such as a quoted
    // key.
    if (section) return refuse(parsed->line_of(key).value_or(1));
  } else {
    end = *h + 1;
    // The section runs over empty, indented and comment lines, and ends at the first line that
    // starts with anything else, usually the next top-level key.
    while (end < lines.size() &&
           (lines[end].empty() || lines[end][0] == '#' || lines[end][0] == ' ')) {
      ++end;
    }
    if (const auto other = other_indentation(lines, *h + 1, end)) return refuse(*other + 1);
    // A header with nothing below it parses as null and can be extended; a plain value or a list
    // can't take a profile.
    if (section && !section->untag().is_null() && !section->untag().is_map()) {
      return refuse(*h + 1);
    }
  }

  const auto entry = entry_lines(name, target, plugin, answers);
  if (h) {
    std::size_t last = end;
    while (last > *h + 1 && is_blank(lines[last - 1])) --last;
    std::vector<std::string> insert;
    // A blank line separates the entry from what is already in the section; directly under a bare
    // header none is needed.
    if (last != *h + 1) insert.emplace_back();
    insert.insert(insert.end(), entry.begin(), entry.end());
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(last), insert.begin(), insert.end());
  } else {
    while (!lines.empty() && is_blank(lines.back())) lines.pop_back();
    // An empty file gets the header as its first line, without a blank line above it.
    if (!lines.empty()) lines.emplace_back();
    lines.push_back(header);
    lines.insert(lines.end(), entry.begin(), entry.end());
  }

  std::string out;
  // Every line ends in "\n", so "\r\n" endings are turned into "\n" and a missing final line break
  // is added.
  for (const auto& line : lines) {
    out += line;
    out += '\n';
  }
  return out;
}

result::Result<void> add_profile(const fs::path& path, Role role, std::string_view name,
                                 std::string_view target, std::string_view plugin,
                                 const Answers& answers) {
  // Writing comes last, so a failed read or a refused splice leaves the file untouched.
  auto text = read_text(path);
  if (!text) return tl::unexpected(text.error());
  auto spliced = splice_profile(*text, path, role, name, target, plugin, answers);
  if (!spliced) return tl::unexpected(spliced.error());
  return write_text(path, *spliced);
}

}  // namespace qel_cli::init
