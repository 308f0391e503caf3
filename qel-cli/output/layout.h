#pragma once
// Pure text layouts of the console: messages under the verb column, time
// labels, SQL log entries and the plugin table.
//
//   layout_message("first\n\n  detail")  // "first\n\n              detail"
//   timing(420ms)                        // "[ 0.42s]"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace qel_cli::output {

/// Width of the right-aligned verb field.
inline constexpr std::size_t kVerbWidth = 10;

/// The lines of `text`, split at "\n" or "\r\n"; a final line end adds no
/// empty line.
std::vector<std::string_view> split_lines(std::string_view text);

/// `text` without trailing white space.
std::string_view trim_end(std::string_view text);

/// The message as printed after the verb column: the first line without its
/// trailing white space, later lines indented by 12 spaces, blank later lines
/// empty.
std::string layout_message(std::string_view message);

/// `text` with every control character but line feed and tab shown as
/// `\u{1b}`: text from a database or a plugin must not move the cursor,
/// retitle or clear the terminal, or forge log lines. With `keep_colours`,
/// style sequences (ESC [ parameters m) that only set colours, bold, dim or
/// reset pass; any other (conceal, blink, reverse, ...) is shown too.
std::string escape_controls(std::string_view text, bool keep_colours);

/// `text` with the console's own typographic marks (· → — …) in ASCII, for
/// terminals whose locale isn't UTF-8.
std::string ascii_marks(std::string_view text);

/// `text` broken at spaces into lines of at most `width` characters; a word
/// longer than that stands alone on its line. Existing line ends stay.
std::string wrap_text(std::string_view text, std::size_t width);

/// "0.42s" below a minute, "1m 15s" from there on.
std::string time_text(double seconds);
std::string time_text(std::chrono::nanoseconds elapsed);

/// The time text right-aligned in 6 characters between square brackets.
std::string timing(std::chrono::nanoseconds elapsed);

/// "SQL {label}:" followed by each line of the SQL on its own line, indented
/// by four spaces; trailing white space of the SQL is dropped.
std::string sql_entry(std::string_view label, std::string_view sql);

/// Rows of cells laid out in columns as wide as their widest cell, two spaces
/// apart, without trailing white space.
std::vector<std::string> table_lines(const std::vector<std::vector<std::string>>& rows);

/// Number of characters (UTF-8 code points) of `text`.
std::size_t char_count(std::string_view text);

}  // namespace qel_cli::output
