#pragma once
// RFC 3339 date-time texts of UTC instants: the two forms this program writes and a general reader.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// An instant as whole seconds since the Unix epoch and the nanoseconds within that second.
struct UtcTime {
  int64_t secs = 0;
  uint32_t nanos = 0;  // 0 to 999'999'999

  bool operator==(const UtcTime&) const = default;
  auto operator<=>(const UtcTime&) const = default;

  static UtcTime from_system(std::chrono::system_clock::time_point t);
  static UtcTime now();
  static UtcTime from_unix_ms(int64_t ms);
  int64_t unix_ms() const { return secs * 1000 + nanos / 1'000'000; }
};

// "2025-01-31T02:00:05+00:00", "…05.250+00:00", "…05.087913500+00:00": the fraction is left out for
// whole seconds, otherwise 3, 6 or 9 digits, the fewest that hold it exactly.
std::string format_rfc3339(UtcTime t);

// The form of object-store listings: "2025-01-31T02:00:05Z", "…05.25Z": microseconds at most, trailing
// zeros of the fraction dropped.
std::string format_rfc3339_z(UtcTime t);

// Reads "YYYY-MM-DD" "T"|"t"|" " "hh:mm:ss" [ "." digits ] ( "Z"|"z" | ("+"|"-") "hh:mm" ) into the UTC
// instant it denotes. Fractions beyond nanoseconds are cut off. Nothing for any other text, or for
// fields out of range (month 13, Feb 30, hour 24, an offset of 24 hours or more).
std::optional<UtcTime> parse_rfc3339(std::string_view text);

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t days_from_civil(int64_t year, unsigned month, unsigned day);
void civil_from_days(int64_t days, int64_t& year, unsigned& month, unsigned& day);

}  // namespace corvane
