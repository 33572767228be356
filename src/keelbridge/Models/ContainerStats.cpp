/*
 * Formats a system clock time as a fixed-width UTC timestamp for the statistics sample.
 */
#include "Models/ContainerStats.hpp"

#include <cstdio>

namespace Models {

std::string RESTContainerStats::iso8601(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // Rounds down, also before 1970: half a millisecond before the epoch becomes -1 ms, so the day
  // is 1969-12-31 and the clock reads 23:59:59.999 instead of a negative time.
  auto ms = floor<milliseconds>(time);
  auto day = floor<days>(ms);
  year_month_day date{day};
  hh_mm_ss clock{ms - day};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
  return buf;
}

}  // namespace Models
