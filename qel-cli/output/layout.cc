/*
 * Turns messages, durations, SQL text and table rows into strings, keeping no state and writing
 * nothing itself. split_lines and trim_end cut the input into views, from which the layouts build
 * new strings. Wrapping and table padding measure text with char_count, so they go by code points
 * and not by bytes. escape_controls and ascii_marks replace characters within the text and leave
 * its line feeds in place.
 */
#include "qel-cli/output/layout.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace qel_cli::output {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

// The views point into `text`, so its storage must outlive them. Empty text gives no lines at all.
// A "\r" is dropped just before a line feed; a lone one at the very end of the text stays.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string_view trim_end(std::string_view text) {
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// The indent is the verb field plus the two spaces printed after it, so it must change together
// with them. Spaces a later line brings itself are kept: "  detail" ends up behind 12 + 2 = 14
// spaces.
std::string layout_message(std::string_view message) {
  const auto lines = split_lines(message);
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i == 0) {
      out += trim_end(lines[i]);
      continue;
    }
    out += '\n';
    if (!trim_end(lines[i]).empty()) {
      out.append(kVerbWidth + 2, ' ');
      out += lines[i];
    }
  }
  return out;
}

namespace {

/// Whether the parameters of one SGR sequence only reset, set bold or dim,
/// or pick one of the 16 colours (foreground or background).
bool colour_only(std::string_view params) {
  while (true) {
    const auto end = params.find(';');
    const auto part = params.substr(0, end);
    // Three digits are enough for 107, the highest code allowed, and the bound keeps `n` from
    // overflowing on a long run of digits.
    if (part.size() > 3) return false;
    int n = 0;
    for (const char c : part) n = n * 10 + (c - '0');
    // An empty part stands for 0, so ESC [ m passes as a reset. "38;2;1;2;3" already fails at its
    // first part, 38.
    const bool allowed = part.empty() || n == 0 || n == 1 || n == 2 || n == 22 || (n >= 30 && n <= 37) || n == 39 ||
                         (n >= 40 && n <= 47) || n == 49 || (n >= 90 && n <= 97) || (n >= 100 && n <= 107);
    if (!allowed) return false;
    if (end == std::string_view::npos) return true;
    params.remove_prefix(end + 1);
  }
}

}  // namespace

std::string ascii_marks(std::string_view text) {
  static constexpr std::pair<std::string_view, std::string_view> kMarks[] = {
      {"·", "-"}, {"→", "->"}, {"—", "--"}, {"…", "..."}};
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    bool replaced = false;
    for (const auto& [mark, ascii] : kMarks) {
      // substr stops at the end of the text, so a mark cut short there doesn't match and its bytes
      // are copied one by one.
      if (text.substr(i, mark.size()) == mark) {
        out += ascii;
        i += mark.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

std::string escape_controls(std::string_view text, bool keep_colours) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b == 0x1B && keep_colours && i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t end = i + 2;
      while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == ';')) ++end;
      if (end < text.size() && text[end] == 'm' && colour_only(text.substr(i + 2, end - i - 2))) {
        out.append(text, i, end + 1 - i);
        // `end` is the final `m`; the loop's own ++i steps past it.
        i = end;
        continue;
      }
    }
    // C1 controls (U+0080 to U+009F) are two bytes, C2 80 to C2 9F.
    if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      ++i;
      continue;
    }
    // Replacing the control byte alone is enough: without its ESC, "[2J" is ordinary text.
    if ((b < 0x20 && b != '\n' && b != '\t') || b == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", b);
      continue;
    }
    out += text[i];
  }
  return out;
}

std::string wrap_text(std::string_view text, std::size_t width) {
  std::string out;
  for (const auto line : split_lines(text)) {
    if (!out.empty()) out += '\n';
    std::size_t used = 0;
    std::size_t start = 0;
    while (start < line.size()) {
      const auto end = std::min(line.find(' ', start), line.size());
      const auto word = line.substr(start, end - start);
      const auto n = char_count(word);
      // The 1 is the space before the word. At width 9, "one two" uses 7 and "three" would need 7
      // + 1 + 5 = 13, so it starts a new line. With nothing on the line yet, a word is placed
      // however long it is.
      if (used > 0 && used + 1 + n > width) {
        out += '\n';
        used = 0;
      } else if (used > 0) {
        out += ' ';
        ++used;
      }
      out += word;
      used += n;
      start = end + 1;
    }
  }
  return out;
}

std::string time_text(double seconds) {
  if (seconds < 60) return fmt::format("{:.2f}s", seconds);
  // The fraction is cut off, not rounded: 75.5 gives 1m 15s.
  const auto whole = static_cast<std::uint64_t>(seconds);
  return fmt::format("{}m {:02}s", whole / 60, whole % 60);
}

std::string time_text(std::chrono::nanoseconds elapsed) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = (elapsed - secs).count();
  return time_text(static_cast<double>(secs.count()) + static_cast<double>(nanos) / 1e9);
}

std::string timing(std::chrono::nanoseconds elapsed) {
  return fmt::format("[{:>6}]", time_text(elapsed));
}

std::string sql_entry(std::string_view label, std::string_view sql) {
  std::string out = fmt::format("SQL {}:", label);
  for (const auto line : split_lines(trim_end(sql))) {
    out += "\n    ";
    out += line;
  }
  return out;
}

std::vector<std::string> table_lines(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    // Rows may differ in length; the list of widths grows to the longest one.
    widths.resize(std::max(widths.size(), row.size()), 0);
    for (std::size_t i = 0; i < row.size(); ++i) {
      widths[i] = std::max(widths[i], char_count(row[i]));
    }
  }
  std::vector<std::string> lines;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) line += "  ";
      line += row[i];
      // `widths[i]` is the maximum over this column, so the subtraction can't wrap below zero.
      // std::string's own padding by bytes would misalign accented text.
      line.append(widths[i] - char_count(row[i]), ' ');
    }
    lines.emplace_back(trim_end(line));
  }
  return lines;
}

// Counts the bytes that aren't UTF-8 continuation bytes (10xxxxxx): "é" is C3 A9 and counts once.
std::size_t char_count(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

}  // namespace qel_cli::output
