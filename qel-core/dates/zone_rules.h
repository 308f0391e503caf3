#pragma once
// Zone lookups that stay right after the last transition a system zone
// file lists. Zone files carry explicit transitions up to 2037 and, in a
// footer, the POSIX rule that continues them ("EST5EDT,M3.2.0,M11.1.0");
// the date library reads only the former, so past 2037 it would keep one
// offset for ever. Every lookup of an offset goes through here.
//
//   date::sys_info now = zone_info(zone, t);        // offset and abbreviation
//   date::local_info wall = zone_info(zone, local);  // unique, missing or repeated
//
// Thread-safe: the footer rule of each zone is read once, under a lock.

#include <date/tz.h>

namespace qel_core::dates {

date::sys_info zone_info(const date::time_zone* zone, date::sys_seconds t);
date::local_info zone_info(const date::time_zone* zone, date::local_seconds t);

}  // namespace qel_core::dates
