#pragma once
// Excel's rules for sheet names, with the texts users see when a name is
// refused, and the names of the sheets a long result set continues on.
//
//   if (auto bad = sheet_names::check(name)) return result::fail("{}", *bad);
//   sheet_names::continuation_name("Orders", 2);   // "Orders (2)"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace qel_format_xlsx::sheet_names {

/// The longest sheet name, in characters as Excel counts them (UTF-16 units).
inline constexpr std::size_t kMaxChars = 31;

/// Why Excel refuses `name` as a sheet name ("Worksheet name '{}' cannot be
/// blank." and the like), or none when it is a valid name.
std::optional<std::string> check(std::string_view name);

/// The name of continuation sheet `n` (2 or more) of `name`: the name cut
/// to fit 31 characters (not bytes) with " (n)" after it.
std::string continuation_name(std::string_view name, uint64_t n);

/// The names given to a workbook's sheets, compared as Excel compares them:
/// without regard to case.
class NameSet {
 public:
  /// Adds `name`; false when an equal name is already there.
  bool insert(std::string_view name);
  bool contains(std::string_view name) const;

  /// "Worksheet name '{}' has already been used in this workbook." with the
  /// name in lower case, as Excel's writers report it.
  static std::string duplicate_text(std::string_view name);

 private:
  std::set<std::string> folded_;
};

/// `name` in lower case, ASCII and the other scripts with case.
std::string fold_case(std::string_view name);

}  // namespace qel_format_xlsx::sheet_names
