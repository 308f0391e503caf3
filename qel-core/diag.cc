/*
 * Collects load problems without duplicates, orders them for printing and writes each as text or
 * JSON. `error` and `warning` both end in `push`, which drops a diagnostic that `same` finds equal
 * to a held one. Equality and sorting compare files through `components`, so different spellings
 * of a path count as one file in both.
 */
#include "qel-core/diag.h"

#include <algorithm>

#include <fmt/format.h>

#include "utf8/utf8.h"

#include "qel-core/slash.h"

namespace qel_core::diag {
namespace {

// Path components with the noise removed that makes equal paths differ in
// text: repeated separators, a trailing separator and inner "." components.
std::vector<std::string> components(const std::filesystem::path& p) {
  std::vector<std::string> out;
  bool first = true;
  for (const auto& part : p) {
    std::string s = part.string();
    // A trailing separator shows up as an empty last component. Only a leading "." is kept, so
    // `reports/./a.yml` equals `reports/a.yml` but `./a.yml` stays different from `a.yml`.
    if (s.empty() || (s == "." && !first)) {
      first = false;
      continue;
    }
    first = false;
    out.push_back(std::move(s));
  }
  return out;
}

bool same_path(const std::optional<std::filesystem::path>& a,
               const std::optional<std::filesystem::path>& b) {
  if (a.has_value() != b.has_value()) return false;
  // Both are present or both absent by now, and two absent files are equal.
  return !a || components(*a) == components(*b);
}

// -1, 0, 1: absent first, then component by component as bytes.
int compare_files(const std::optional<std::filesystem::path>& a,
                  const std::optional<std::filesystem::path>& b) {
  // Absent against present gives 0 - 1 = -1, so problems without a file come first; two absent
  // ones give 0.
  if (!a || !b) return a.has_value() - b.has_value();
  auto ca = components(*a);
  auto cb = components(*b);
  return ca < cb ? -1 : (cb < ca ? 1 : 0);
}

}  // namespace

bool valid_utf8(std::string_view s) { return utf8::valid(s); }

std::string_view word(Severity severity) {
  return severity == Severity::Error ? "error" : "warning";
}

bool same(const Diagnostic& a, const Diagnostic& b) {
  return a.severity == b.severity && a.code == b.code && a.message == b.message &&
         same_path(a.file, b.file) && a.line == b.line && a.plugin == b.plugin;
}

std::string to_text(const Diagnostic& d) {
  std::string out = fmt::format("{}[{}]: ", word(d.severity), d.code);
  if (d.file) {
    if (d.line)
      out += fmt::format("{}:{}: ", slash(*d.file), *d.line);
    else
      out += fmt::format("{}: ", slash(*d.file));
  }
  out += d.message;
  return out;
}

result::Result<nlohmann::ordered_json> to_json(const Diagnostic& d) {
  nlohmann::ordered_json j;
  j["severity"] = word(d.severity);
  j["code"] = d.code;
  j["message"] = d.message;
  if (d.file) {
    std::string text = d.file->generic_string();
    // A POSIX path can hold arbitrary bytes, and nlohmann's `dump` throws on invalid UTF-8 by
    // default, so the failure is returned here instead.
    if (!valid_utf8(text)) return result::fail("path contains invalid UTF-8 characters");
    j["file"] = text;
  } else {
    j["file"] = nullptr;
  }
  // Kept even when there is no file, unlike in `to_text`.
  j["line"] = d.line ? nlohmann::ordered_json(*d.line) : nlohmann::ordered_json(nullptr);
  return j;
}

void Diagnostics::push(Diagnostic d) {
  // Compares with the items as they are now, so a message rewritten by a caller counts with its
  // new text.
  for (const auto& held : items)
    if (same(held, d)) return;
  items.push_back(std::move(d));
}

void Diagnostics::error(std::string_view code, std::optional<std::filesystem::path> file,
                        std::optional<std::uint64_t> line, std::string message) {
  push({Severity::Error, code, std::move(message), std::move(file), line, std::nullopt});
}

void Diagnostics::warning(std::string_view code, std::optional<std::filesystem::path> file,
                          std::optional<std::uint64_t> line, std::string message) {
  push({Severity::Warning, code, std::move(message), std::move(file), line, std::nullopt});
}

bool Diagnostics::has_errors() const { return error_count() > 0; }

std::size_t Diagnostics::error_count() const {
  return std::count_if(items.begin(), items.end(),
                       [](const Diagnostic& d) { return d.severity == Severity::Error; });
}

// Relies on there being two severities; a third would be counted as a warning.
std::size_t Diagnostics::warning_count() const { return items.size() - error_count(); }

std::vector<const Diagnostic*> Diagnostics::sorted() const {
  std::vector<const Diagnostic*> out;
  out.reserve(items.size());
  for (const auto& d : items) out.push_back(&d);
  std::stable_sort(out.begin(), out.end(), [](const Diagnostic* a, const Diagnostic* b) {
    if (int c = compare_files(a->file, b->file)) return c < 0;
    // The lines differ here, so at most one is absent, and that one goes first: none, 3, 12.
    if (a->line != b->line) return !a->line || (b->line && *a->line < *b->line);
    // Follows the declaration order of `Severity`, which puts errors before warnings.
    return a->severity < b->severity;
  });
  return out;
}

}  // namespace qel_core::diag
