#pragma once
// The three kinds of plugin program and the executable names that carry them.
//
//   executable_name(Kind::Format, "csv")           // "qel-format-csv"
//   parse_executable_name("qel-formats-csv")        // {Kind::Format, "csv"}
//   Kind::parse("destinations")                     // Kind::Destination
//
// Two readers on purpose: `Kind::parse` (user input, file names) also takes
// the plural words; the JSON reader (`kind_from_json` in msg.h) takes only
// the singular ones.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qel_protocol {

class Kind {
 public:
  enum Value : std::uint8_t { Source, Format, Destination };

  constexpr Kind() : value_(Source) {}
  constexpr Kind(Value value) : value_(value) {}  // NOLINT: a Kind is its value
  constexpr operator Value() const { return value_; }

  /// The kind named by a singular or plural word, compared byte for byte.
  static std::optional<Kind> parse(std::string_view word);

  /// The lower-case singular word: display, JSON and file names.
  std::string_view word() const;

 private:
  Value value_;
};

/// "qel-{kind}-{name}"; the name is taken as it is.
std::string executable_name(Kind kind, std::string_view name);

/// The kind and plugin name a file name encodes, or none when it is no
/// plugin executable name (see `executable_name`; plural kind words pass).
std::optional<std::pair<Kind, std::string>> parse_executable_name(std::string_view file_name);

}  // namespace qel_protocol
