/*
 * Turns selector text into pointers to a project's reports. resolve cuts the text into terms and
 * gives each the first meaning that fits: "tag:" prefix, report name, dotted folder path, bare
 * tag, then last folder segment. The picks of all terms gather in one list, which is finally
 * sorted into project order. Only the last meaning can fail, and its error carries what
 * SelectorError::text needs for the message. The pointers refer into project.reports, so they last
 * only as long as that vector stays unchanged.
 */
#include "qel-core/selector.h"

#include <algorithm>

#include <fmt/format.h>

#include "qel-core/project/names.h"

namespace qel_core::selector {
namespace {

using project::Report;

// Terms are separated by runs of white space, commas and semicolons.
std::vector<std::string> terms(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t start = at;
    // Decoding moves `at` past the whole character, so a multi-byte space such as U+3000 separates
    // terms, and other characters are copied byte for byte.
    const char32_t c = project::next_code_point(text, at);
    if (c == ',' || c == ';' || project::is_white_space(c)) {
      if (!current.empty()) out.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next term.
      current.clear();
    } else {
      current.append(text.substr(start, at - start));
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

bool in_folder(const Report& r, const std::vector<std::string>& folder) {
  // The size test keeps std::equal within r.folder. Whole segments are compared from the front, so
  // {finance} also takes reports in {finance, daily}.
  return r.folder.size() >= folder.size() &&
         std::equal(folder.begin(), folder.end(), r.folder.begin());
}

bool has_tag(const Report& r, std::string_view tag) {
  return std::find(r.tags.begin(), r.tags.end(), tag) != r.tags.end();
}

std::vector<std::string> split_dots(std::string_view term) {
  std::vector<std::string> out;
  for (std::size_t at;; term.remove_prefix(at + 1)) {
    at = term.find('.');
    // Empty segments are kept: "finance." gives {finance, ""}, which doesn't match the folder
    // {finance}.
    out.emplace_back(term.substr(0, at));
    if (at == std::string_view::npos) return out;
  }
}

std::size_t characters(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t at = 0; at < s.size(); ++n) project::next_code_point(s, at);
  return n;
}

}  // namespace

std::string SelectorError::text() const {
  if (const auto* e = std::get_if<NoMatch>(&error))
    return fmt::format("selector `{}` matches no report name, tag or folder", e->term);
  const auto& a = std::get<Ambiguous>(error);
  std::size_t width = 0;
  for (const auto& f : a.folders) width = std::max(width, fmt::format("{}", fmt::join(f, ".")).size());
  std::string out = fmt::format(
      "\"{}\" matches more than one location \u2014 use the dotted form to disambiguate:",
      a.term);
  for (const auto& f : a.folders) {
    std::string dotted = fmt::format("{}", fmt::join(f, "."));
    // For the folders "été" and "x.été" the width is 7 bytes; the first has 3 characters and gets
    // 4 spaces of fill. std::min keeps the unsigned subtraction from wrapping.
    std::size_t fill = width - std::min(width, characters(dotted));
    out += fmt::format("\n  {}{}   (reports/{}/)", dotted, std::string(fill, ' '),
                       fmt::join(f, "/"));
  }
  return out;
}

tl::expected<std::vector<const Report*>, SelectorError> resolve(const project::Project& project,
                                                                std::string_view selector) {
  std::vector<const Report*> picked;
  // Adds the wanted reports whose name isn't picked yet, so overlapping terms can't list a report
  // twice.
  auto pick_if = [&](auto&& wanted) {
    for (const Report& r : project.reports)
      if (wanted(r) && std::none_of(picked.begin(), picked.end(),
                                    [&](const Report* p) { return p->name == r.name; }))
        picked.push_back(&r);
  };
  for (const std::string& term : terms(selector)) {
    if (term.starts_with("tag:")) {
      const std::string tag = term.substr(4);
      pick_if([&](const Report& r) { return has_tag(r, tag); });
    } else if (std::any_of(project.reports.begin(), project.reports.end(),
                           [&](const Report& r) { return r.name == term; })) {
      pick_if([&](const Report& r) { return r.name == term; });
    } else if (term.find('.') != std::string::npos) {
      const auto folder = split_dots(term);
      pick_if([&](const Report& r) { return in_folder(r, folder); });
    } else if (std::any_of(project.reports.begin(), project.reports.end(),
                           [&](const Report& r) { return has_tag(r, term); })) {
      pick_if([&](const Report& r) { return has_tag(r, term); });
    } else {
      std::vector<std::vector<std::string>> named;
      for (const auto& f : project.folders)
        if (!f.empty() && f.back() == term) named.push_back(f);
      // Returning here also drops what earlier terms picked.
      if (named.empty()) return tl::unexpected(SelectorError{SelectorError::NoMatch{term}});
      if (named.size() > 1)
        return tl::unexpected(SelectorError{SelectorError::Ambiguous{term, std::move(named)}});
      pick_if([&](const Report& r) { return in_folder(r, named.front()); });
    }
  }
  // Subtracting pointers is valid because each pick is an element of this one vector.
  auto position = [&](const Report* r) { return r - project.reports.data(); };
  std::stable_sort(picked.begin(), picked.end(),
                   [&](const Report* a, const Report* b) { return position(a) < position(b); });
  return picked;
}

}  // namespace qel_core::selector
