/*
 * Lays one output mapping over another and offers the comparisons and conversions around that.
 * merge_output works in two passes: the first clears what belongs to a replaced format, the second
 * writes the overlay's entries into the base through put. Destinations take a separate path that
 * compares profiles with same_profile to choose between editing the inherited value and replacing
 * it. The base is changed in place, so layers must be applied from the most general to the most
 * specific.
 */
#include "qel-core/project/outputs.h"

#include <fmt/format.h>

#include "xlsx/workbook.h"

namespace qel_core::project {
namespace {

using yaml::Value;

bool same(const Value& a, const Value& b);

// Entries are compared by position, so two mappings with the same keys in another order count as
// different.
bool same_map(const yaml::Mapping& a, const yaml::Mapping& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!same(a[i].key, b[i].key) || !same(a[i].value, b[i].value)) return false;
  return true;
}

bool same(const Value& a, const Value& b) {
  // Values of different kinds are unequal, and this also keeps the std::get below from throwing. A
  // tagged value therefore differs from the same value without its tag.
  if (a.data.index() != b.data.index()) return false;
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        const auto& y = std::get<T>(b.data);
        if constexpr (std::is_same_v<T, yaml::Sequence>) {
          return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin(), same);
        } else if constexpr (std::is_same_v<T, yaml::Mapping>) {
          return same_map(x, y);
        } else if constexpr (std::is_same_v<T, yaml::Tagged>) {
          return x.tag == y.tag && same(*x.inner, *y.inner);
        } else {
          return x == y;
        }
      },
      a.data);
}

// The pointer leads into the mapping, so it holds only until entries are added or removed.
yaml::Entry* find(yaml::Mapping& map, std::string_view key) {
  for (auto& e : map)
    if (const std::string* k = yaml::key_text(e); k && *k == key) return &e;
  return nullptr;
}

// A key that exists keeps its position and gets the new value; a new key goes to the end. An entry
// without key text is appended without a search.
void put(yaml::Mapping& map, const yaml::Entry& entry) {
  const std::string* k = yaml::key_text(entry);
  if (yaml::Entry* at = k ? find(map, *k) : nullptr)
    at->value = entry.value;
  else
    map.push_back(entry);
}

// An absent profile differs from a present one.
bool same_profile(const Value& a, const Value& b) {
  const Value* pa = a.untag().get("profile");
  const Value* pb = b.untag().get("profile");
  if (!pa || !pb) return !pa && !pb;
  return same(*pa, *pb);
}

}  // namespace

bool is_output_key(std::string_view key) {
  return std::find(kOutputKeys.begin(), kOutputKeys.end(), key) != kOutputKeys.end();
}

yaml::Mapping builtin_output() { return {{Value("format"), Value("csv")}}; }

std::optional<yaml::Mapping> project_default_output(const yaml::Value& project_doc) {
  const Value* v = project_doc.untag().get("default_output");
  if (!v) return std::nullopt;
  if (const yaml::Mapping* m = v->untag().as_map()) return *m;
  return std::nullopt;
}

std::optional<std::string> merge_output(yaml::Mapping& base, const yaml::Mapping& overlay) {
  std::optional<std::string> error;
  // This pass must come first: run after the other one, it would erase the options the overlay
  // itself brings.
  for (const auto& e : overlay) {
    const std::string* k = yaml::key_text(e);
    if (!k || *k != "format") continue;
    yaml::Entry* old = find(base, "format");
    if (!old || !same(old->value, e.value))
      std::erase_if(base, [](const yaml::Entry& b) {
        const std::string* bk = yaml::key_text(b);
        return !bk || (*bk != "template" && *bk != "destination");
      });
    break;
  }
  for (const auto& e : overlay) {
    const std::string* k = yaml::key_text(e);
    yaml::Entry* inherited = k && *k == "destination" ? find(base, "destination") : nullptr;
    const yaml::Mapping* over = e.value.as_map();
    if (!inherited || !over) {
      put(base, e);
      continue;
    }
    Value& was = inherited->value;
    bool names_profile = e.value.has("profile");
    if (yaml::Mapping* one = was.as_map()) {
      // Without a profile in the overlay, the destination is taken to be the inherited one. A
      // profile that differs, or that the inherited map lacks, replaces the destination so that
      // settings of one target do not leak into another.
      if (names_profile && !same_profile(was, e.value)) {
        put(base, e);
        continue;
      }
      for (const auto& d : *over) put(*one, d);
    } else if (const yaml::Sequence* list = was.as_seq()) {
      // With two or more candidates and no profile nothing tells them apart, so this destination
      // is skipped. The loop goes on, which means the overlay's other keys are merged even when an
      // error is returned.
      if (!names_profile && list->size() >= 2) {
        error = fmt::format(
            "this overrides `destination` with no `profile:`, but it inherits {} destinations, "
            "so it's unclear which one to change; override the full list instead",
            list->size());
        continue;
      }
      // A list of one is as clear as a plain map. The item is copied and merged before it is
      // assigned, because `was` still owns the list it comes from.
      if (list->size() == 1 && list->front().untag().is_map() &&
          (!names_profile || same_profile(list->front(), e.value))) {
        Value merged = list->front().untag();
        for (const auto& d : *over) put(*merged.as_map(), d);
        was = std::move(merged);
        continue;
      }
      // Reached by an empty list, a single item that is no map or has another profile, and a
      // longer list when the overlay names a profile.
      put(base, e);
    } else {
      put(base, e);
    }
  }
  return error;
}

Json yaml_map_to_json(const yaml::Mapping& mapping) {
  Json j = yaml::to_json(Value(mapping));
  // Callers get an object in either case, since a conversion that gives another JSON type is
  // replaced by an empty one.
  return j.is_object() ? j : Json::object();
}

std::vector<std::string> json_strings(const Json& value) {
  std::vector<std::string> out;
  // A lambda cannot name itself, so it receives itself as `self` to recurse. Iterating an object
  // visits its values, which leaves the keys out of the result.
  auto walk = [&](auto& self, const Json& v) -> void {
    if (v.is_string()) {
      out.push_back(v.get<std::string>());
    } else if (v.is_array() || v.is_object()) {
      for (const auto& item : v) self(self, item);
    }
  };
  walk(walk, value);
  return out;
}

result::Result<std::vector<std::string>> template_sheets(const std::filesystem::path& path) {
  auto book = xlsx::Workbook::open(path);
  if (!book) return result::fail("{}", book.error().message);
  return book->sheet_names();
}

std::optional<std::uint64_t> line_holding(std::string_view text, std::string_view needle) {
  std::uint64_t number = 0;
  for (std::size_t start = 0;;) {
    ++number;
    const std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
    // Dropping the carriage return makes lines of a CRLF file compare like those of an LF file.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find(needle) != std::string_view::npos) return number;
    // This test follows the search, so a last line without a newline is still examined.
    if (end == std::string_view::npos) return std::nullopt;
    start = end + 1;
  }
}

}  // namespace qel_core::project
