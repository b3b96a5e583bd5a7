#pragma once
// Cron rules with seconds, evaluated in UTC.
//
// A rule has exactly six fields separated by blanks: second (0-59), minute (0-59), hour (0-23), day of
// month (1-31), month (1-12 or JAN-DEC) and day of week (0-7, 0 and 7 both Sunday, or SUN-SAT); names
// in any case. Each field is a comma-separated list of items; an item is `*`, a number, a range `a-b`,
// or one of these with a step: `*/n`, `a-b/n`, `a/n` (from a to the field's end). `?` stands for `*`
// in the two day fields. When both day fields are restricted (neither is `*` or `?`), a day matches
// when either of them does, as in classic cron.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

class CronSchedule {
 public:
  // The first fire time strictly after `unix_secs` (UTC, whole seconds), or nothing when the rule has
  // no further fire time before the end of the year 9999. A rule that can never fire (say "the 30th of
  // February") gives nothing after a bounded search: the calendar repeats every 400 years.
  std::optional<int64_t> next_after(int64_t unix_secs) const;

  // The same for an instant in Unix milliseconds: the first whole second later than it.
  std::optional<int64_t> next_after_ms(int64_t unix_ms) const;

 private:
  friend struct CronParser;
  uint64_t seconds_ = 0;  // bit n: second n
  uint64_t minutes_ = 0;
  uint32_t hours_ = 0;
  uint32_t days_ = 0;     // bit n: day of month n (1-31)
  uint16_t months_ = 0;   // bit n: month n (1-12)
  uint8_t weekdays_ = 0;  // bit n: day of week n (0 = Sunday)
  bool days_restricted_ = false;
  bool weekdays_restricted_ = false;

  bool day_matches(unsigned day_of_month, unsigned weekday) const;
  std::optional<int64_t> first_time_of_day_from(int64_t second_of_day) const;
};

// A parsed rule, or why the text is not one.
struct CronParseResult {
  std::optional<CronSchedule> schedule;
  std::string error;  // empty when the text parsed
  explicit operator bool() const { return schedule.has_value(); }
};

CronParseResult parse_cron(std::string_view text);

// Unix seconds of the first representable instant (0001-01-01T00:00:00Z) and the last one
// (9999-12-31T23:59:59Z) of the calendar used here.
inline constexpr int64_t kCronMinUnixSecs = -62135596800;
inline constexpr int64_t kCronMaxUnixSecs = 253402300799;

}  // namespace corvane
