#include "qel-core/secrets.h"

#include <algorithm>
#include <atomic>

#include <nlohmann/json.hpp>

#include "utf8/utf8.h"

extern char** environ;

namespace qel_core::secrets {
namespace {

constexpr std::string_view kPrefix = "QEL_SECRET_";

std::atomic<bool> g_enabled{true};

// Characters, not bytes; each byte of a malformed sequence counts as one, so a
// value that is not UTF-8 errs towards being masked.
std::size_t count_chars(std::string_view s) {
  std::size_t chars = 0;
  while (!s.empty()) {
    s.remove_prefix(std::max<std::size_t>(utf8::char_length(s, 0), 1));
    ++chars;
  }
  return chars;
}

const std::vector<std::string>& process_secrets() {
  // A function-local static is built exactly once even when threads race here.
  static const std::vector<std::string> secrets = with_escaped_forms(collect(environ));
  return secrets;
}

}  // namespace

void set_enabled(bool enabled) { g_enabled.store(enabled, std::memory_order_relaxed); }

std::string mask(std::string text) {
  if (!g_enabled.load(std::memory_order_relaxed)) return text;
  return mask_with(process_secrets(), std::move(text));
}

std::vector<std::string> collect(const char* const* environment) {
  std::vector<std::string> values;
  for (const char* const* entry = environment; entry && *entry; ++entry) {
    const std::string_view var = *entry;
    const std::size_t eq = var.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = var.substr(0, eq), value = var.substr(eq + 1);
    if (name.starts_with(kPrefix) && count_chars(value) > 3) values.emplace_back(value);
  }
  std::stable_sort(values.begin(), values.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::vector<std::string> unique;
  for (auto& v : values)
    if (std::find(unique.begin(), unique.end(), v) == unique.end()) unique.push_back(std::move(v));
  return unique;
}

std::vector<std::string> with_escaped_forms(std::vector<std::string> secrets) {
  std::vector<std::string> all = secrets;
  for (const auto& secret : secrets) {
    // As a JSON string shows it, quotes left out: run results, JSON events,
    // the logged variables.
    const std::string json =
        nlohmann::json(secret).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string escaped = json.substr(1, json.size() - 2);
    if (escaped != secret && std::find(all.begin(), all.end(), escaped) == all.end()) all.push_back(std::move(escaped));
  }
  std::stable_sort(all.begin(), all.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return all;
}

std::string mask_with(const std::vector<std::string>& secrets, std::string text) {
  // Most lines hold no secret: look before copying anything.
  const bool any = std::any_of(secrets.begin(), secrets.end(),
                               [&](const std::string& s) { return text.find(s) != std::string::npos; });
  if (!any) return text;
  for (const std::string& secret : secrets) {
    std::string out;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(secret, from)) != std::string::npos; from = at + secret.size()) {
      out.append(text, from, at - from);
      out += kReplacement;
    }
    if (from == 0) continue;
    out.append(text, from);
    text = std::move(out);
  }
  return text;
}

}  // namespace qel_core::secrets
