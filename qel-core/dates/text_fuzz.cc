// Feeds arbitrary text to the readers and the formatter of date texts: the
// first byte picks the calendar zone, the rest is split at the first NUL into
// a value text and a strftime pattern.
#include <cstddef>
#include <cstdint>
#include <string>

#include "qel-core/dates/conversions.h"
#include "qel-core/dates/strftime.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qel_core::dates;
  if (size == 0) return 0;
  static const char* const kZones[] = {"UTC", "Europe/Berlin", "America/Sao_Paulo", "Pacific/Apia"};
  const Calendar cal{*parse_tz(kZones[data[0] % 4]), data[0] & 4 ? WeekStart::Sunday : WeekStart::Monday,
                     data[0] & 8 ? WeekNumbering::Us : WeekNumbering::Iso};
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto nul = input.find('\0');
  const std::string text = input.substr(0, nul);
  const std::string pattern = nul == std::string::npos ? "%c %:z %.f" : input.substr(nul + 1);
  const Arg arg{text, text};
  if (auto d = to_date(arg)) {
    (void)format_day(*d, pattern);
    (void)cal.week_number(*d);
    (void)cal.end_of(*d);
  }
  if (auto t = to_datetime(arg, cal)) (void)format_instant(*t, pattern);
  return 0;
}
