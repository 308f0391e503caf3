/*
 * Decodes UTF-8 into code points and builds on that both a full lower-casing and a character
 * count. The sheet-name checks use the two together: the count limits the length, and the
 * lower-cased form finds names that clash. Naming result sets and working out the output file are
 * separate steps; each changes the vector passed last in place.
 */
#include "qel-core/run/names.h"

#include <algorithm>
#include <cstdint>
#include <map>

#include <fmt/format.h>
#include <utf8proc.h>

namespace qel_core::run {

namespace {

struct CodePoint {
  std::int32_t value;  // -1: a malformed byte
  std::size_t size;    // bytes taken
};

std::vector<CodePoint> code_points(std::string_view text) {
  std::vector<CodePoint> out;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  for (std::size_t at = 0; at < text.size();) {
    utf8proc_int32_t c = -1;
    const auto n = utf8proc_iterate(bytes + at, static_cast<utf8proc_ssize_t>(text.size() - at), &c);
    // A failed decode still takes one byte, so the loop moves on and each bad byte becomes an
    // entry of its own.
    const std::size_t size = n > 0 ? static_cast<std::size_t>(n) : 1;
    out.push_back({n > 0 ? c : -1, size});
    at += size;
  }
  return out;
}

bool cased(std::int32_t c) {
  const auto category = utf8proc_category(c);
  return category == UTF8PROC_CATEGORY_LU || category == UTF8PROC_CATEGORY_LL ||
         category == UTF8PROC_CATEGORY_LT || utf8proc_islower(c) || utf8proc_isupper(c);
}

bool case_ignorable(std::int32_t c) {
  switch (utf8proc_category(c)) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_SK: return true;
    default: break;
  }
  // Word_Break MidLetter, MidNumLet and Single_Quote.
  static constexpr std::int32_t kMid[] = {0x27,   0x2E,   0x3A,   0xB7,   0x387,  0x55F,  0x5F4,  0x2018,
                                          0x2019, 0x2024, 0x2027, 0xFE13, 0xFE52, 0xFE55, 0xFF07, 0xFF0E, 0xFF1A};
  return std::find(std::begin(kMid), std::end(kMid), c) != std::end(kMid);
}

/// Whether, skipping case-ignorable code points, the first one met is cased.
template <class It>
bool cased_after_ignorable(It from, It to) {
  for (; from != to; ++from) {
    if (from->value < 0) return false;
    // Ignorable is tested first, so a code point that is both ignorable and cased, such as the
    // combining mark U+0345, is skipped and doesn't decide.
    if (!case_ignorable(from->value)) return cased(from->value);
  }
  return false;
}

void append(std::string& out, std::int32_t c) {
  utf8proc_uint8_t buffer[4];
  const auto n = utf8proc_encode_char(c, buffer);
  out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

std::size_t length(std::string_view text) { return code_points(text).size(); }

}  // namespace

std::string unicode_lower(std::string_view text) {
  const auto points = code_points(text);
  std::string out;
  // Byte offset of the current code point: a malformed entry holds only -1, so its byte has to be
  // fetched from the text. The loop adds the size before it moves the iterator, else it would add
  // the next entry's size.
  std::size_t at = 0;
  for (auto it = points.begin(); it != points.end(); at += it->size, ++it) {
    const std::int32_t c = it->value;
    if (c < 0) {
      out += text[at];
    } else if (c == 0x130) {  // İ: i and a combining dot above
      append(out, 'i');
      append(out, 0x307);
    } else if (c == 0x3A3) {  // Σ ends a word as ς
      // The reverse iterator starts at the element before `it`, so the sigma never looks at
      // itself. In "ΟΔΟΣ" a letter precedes and nothing follows, giving ς; in "ΣΑ" nothing
      // precedes, giving σ.
      const bool final = cased_after_ignorable(std::make_reverse_iterator(it), points.rend()) &&
                         !cased_after_ignorable(std::next(it), points.end());
      append(out, final ? 0x3C2 : 0x3C3);
    } else {
      append(out, utf8proc_tolower(c));
    }
  }
  return out;
}

result::Result<void> name_result_sets(const std::vector<project::QueryEntry>& queries, std::string_view format,
                                      std::vector<Produced>& produced) {
  std::map<std::string, const project::QueryEntry*> entries;
  // If a query is listed twice, emplace keeps the first entry.
  for (const auto& entry : queries) entries.emplace(entry.query, &entry);
  for (auto& p : produced) {
    auto entry = entries.find(p.query);
    if (entry == entries.end()) continue;  // every result set comes from a query of the binding
    p.name = entry->second->tab_name.value_or(entry->second->query);
    p.anchor = entry->second->anchor;
    p.header = entry->second->header;
  }
  if (format != "xlsx") return {};

  std::map<std::string, const Produced*> taken;  // lower-cased name -> first holder
  for (const auto& p : produced) {
    const std::string& name = p.name;
    const std::size_t chars = length(name);
    // Rejecting the empty name here is what makes front() and back() below valid.
    if (chars < 1 || chars > 31) return result::fail("sheet name `{}` must be 1 to 31 characters long", name);
    if (const auto bad = name.find_first_of("[]:*?/\\"); bad != std::string::npos) {
      return result::fail("sheet name `{}` contains `{}`, which Excel doesn't allow in sheet names", name, name[bad]);
    }
    if (name.front() == '\'' || name.back() == '\'')
      return result::fail("sheet name `{}` can't start or end with an apostrophe", name);
    std::string ascii = name;
    std::transform(ascii.begin(), ascii.end(), ascii.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    if (ascii == "history") return result::fail("`History` is reserved by Excel and can't be a sheet name");
    // emplace leaves an earlier holder in place, so `first` leads to the set that took the name
    // before: "Sales" from q0, then "sales" from q1, reports q0 and q1.
    auto [first, fresh] = taken.emplace(unicode_lower(name), &p);
    if (!fresh) {
      return result::fail("sheet name `{}` is used twice (by `{}` and `{}`); Excel sheet names must be unique", name,
                          first->second->query, p.query);
    }
  }
  return {};
}

std::string file_names(const RunOptions& options, const std::string& report, const project::Output& output,
                       std::vector<RenderedDest>& destinations) {
  const auto folder_of = [](const std::string& path) {
    const auto cut = path.find_last_of("/\\");
    return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
  };
  for (auto& dest : destinations) {
    if (!dest.path) continue;
    // Path before name: the name replaces the last component of the path just set, so
    // exports/a.csv with z.csv becomes exports/z.csv. In the other order the path would overwrite
    // the name.
    if (options.output_path) dest.path = *options.output_path;
    if (options.output_name) dest.path = folder_of(*dest.path) + *options.output_name;
  }
  if (options.output_name) return *options.output_name;
  for (const auto& dest : destinations) {
    if (!dest.path) continue;
    const std::string name = dest.path->substr(folder_of(*dest.path).size());
    if (!name.empty()) return name;
    // Only the first destination with a path counts. If it ends in a separator, as "exports/"
    // does, the name is built from the report below, not taken from a later destination.
    break;
  }
  // An extension that is set wins even when empty, which leaves the report name without a dot.
  std::string extension = output.extension.value_or(output.format);
  if (!output.extension && (output.format == "fixed_width" || output.format == "delimited")) extension = "txt";
  return extension.empty() ? report : fmt::format("{}.{}", report, extension);
}

}  // namespace qel_core::run
