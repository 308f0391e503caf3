// Built as C++17: the date library's POSIX-rule header clashes with C++20's
// own std::chrono::hh_mm_ss.
#include "qel-core/dates/zone_rules.h"

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <date/ptz.h>

namespace qel_core::dates {

namespace {

// Where the date library itself reads the zone files (USE_OS_TZDB).
constexpr const char* kZoneDir = "/usr/share/zoneinfo/";

// Information past the last listed transition has no end.
bool open_ended(const date::sys_info& info) { return info.end >= date::sys_days(date::year(32767) / 1 / 1); }

// The rule in the footer of a TZif file: the text between its last two
// newlines; nothing when the file has none or the rule doesn't read.
std::optional<Posix::time_zone> read_footer(const std::string& name) {
  std::ifstream in(kZoneDir + name, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 2 || bytes.back() != '\n') return std::nullopt;
  const auto start = bytes.rfind('\n', bytes.size() - 2);
  if (start == std::string::npos || start + 2 >= bytes.size()) return std::nullopt;
  try {
    return Posix::time_zone(bytes.substr(start + 1, bytes.size() - start - 2));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

const Posix::time_zone* footer_rule(const date::time_zone* zone) {
  static std::mutex mutex;
  static std::map<const date::time_zone*, std::optional<Posix::time_zone>> rules;
  std::lock_guard<std::mutex> lock(mutex);
  auto it = rules.find(zone);
  if (it == rules.end()) it = rules.emplace(zone, read_footer(zone->name())).first;
  return it->second ? &*it->second : nullptr;
}

}  // namespace

date::sys_info zone_info(const date::time_zone* zone, date::sys_seconds t) {
  date::sys_info info = zone->get_info(t);
  if (!open_ended(info)) return info;
  const Posix::time_zone* rule = footer_rule(zone);
  return rule ? rule->get_info(t) : info;
}

date::local_info zone_info(const date::time_zone* zone, date::local_seconds t) {
  date::local_info info = zone->get_info(t);
  // Times around the last listed transition keep the database's answer.
  if (info.result != date::local_info::unique || !open_ended(info.first)) return info;
  const Posix::time_zone* rule = footer_rule(zone);
  return rule ? rule->get_info(t) : info;
}

}  // namespace qel_core::dates
