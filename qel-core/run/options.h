#pragma once
// One run's request, as the command line builds it and the engine reads it.
//
//   RunOptions options;
//   options.selector = "sales";
//   options.dry_run = true;
//   log(options.params(today));   // the thirteen keys, in their fixed order

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <date/date.h>
#include <nlohmann/json.hpp>

namespace qel_core::run {

struct RunOptions {
  std::optional<std::uint64_t> preview;  // row limit; set: a preview run
  std::optional<std::string> selector;
  std::optional<std::string> set;        // a Set name or "all"
  std::optional<std::string> target;
  std::optional<std::string> profile;
  std::optional<std::string> output_name;
  std::optional<std::string> output_path;
  std::optional<std::string> schedule;
  std::optional<std::string> timezone;   // IANA name, above every other zone
  std::map<std::string, std::string> vars;
  std::optional<date::year_month_day> run_date;  // absent: today in each binding's zone
  bool dry_run = false;
  bool accept_schema_change = false;
  bool interactive = false;  // the engine may ask the Ui to choose a Set
  bool live = false;         // statements are checked, not run; never with dry_run

  /// The options as logged and kept in the results file, shown with `date`
  /// as the run date; `interactive` and `live` are not part of it.
  nlohmann::ordered_json params(date::year_month_day date) const;
};

/// "YYYY-MM-DD".
std::string iso_date(date::year_month_day date);

}  // namespace qel_core::run
