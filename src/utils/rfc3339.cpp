/*
 * Converts between UTC instants and date-time texts by integer arithmetic alone. Formatting splits
 * the seconds into a day number and a second of the day, and civil_from_days turns the day into a
 * date; parsing checks the fields and goes back through days_from_civil. Both calendar functions
 * count years from March, so that a leap day falls at the year's end, and work in eras of 400
 * years, which have 146097 days each. Quotients of negative values are rounded down, so dates
 * before 1970 work too.
 */
#include "utils/rfc3339.hpp"

#include <cstdio>

namespace corvane {

int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Rounds down for negative years: -1 gives era -1 and year of era 399, not era 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // March counts as month 0 and February as 11; (153 * month + 2) / 5 is the number of days before
  // that month, such as 31 for April and 61 for May.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the number of days from 0000-03-01 to 1970-01-01. For 1970-01-01 the era is 4 and
  // doe 135080: 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civil_from_days(int64_t z, int64_t& year, unsigned& month, unsigned& day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. The last day of an era, 146096, becomes 145999
  // and so gives year 399, not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so they add one.
  year = static_cast<int64_t>(yoe) + era * 400 + (month <= 2);
}

UtcTime UtcTime::from_system(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t rem = ns % 1'000'000'000;
  // Keeps nanos in range before the epoch: -1 ns becomes second -1 with 999'999'999 ns.
  if (rem < 0) {
    rem += 1'000'000'000;
    --secs;
  }
  return UtcTime{secs, static_cast<uint32_t>(rem)};
}

UtcTime UtcTime::now() {
  return from_system(std::chrono::system_clock::now());
}

UtcTime UtcTime::from_unix_ms(int64_t ms) {
  return from_system(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)));
}

namespace {

std::string date_time(int64_t secs) {
  int64_t days = secs / 86400;
  int64_t sod = secs % 86400;
  // Second -1 becomes day -1 with second 86399, which prints as 1969-12-31T23:59:59.
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02u", static_cast<long long>(y), m, d,
                static_cast<unsigned>(sod / 3600), static_cast<unsigned>(sod / 60 % 60),
                static_cast<unsigned>(sod % 60));
  return buf;
}

// Fills from the right and pads with zeros, so 5 at width 3 gives "005"; digits beyond the width
// would be lost.
std::string digits(uint32_t value, int width) {
  std::string s(static_cast<std::size_t>(width), '0');
  for (int i = width - 1; i >= 0; --i) {
    s[static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return s;
}

}  // namespace

std::string format_rfc3339(UtcTime t) {
  std::string out = date_time(t.secs);
  if (t.nanos != 0) {
    out += '.';
    if (t.nanos % 1'000'000 == 0)
      out += digits(t.nanos / 1'000'000, 3);
    else if (t.nanos % 1000 == 0)
      out += digits(t.nanos / 1000, 6);
    else
      out += digits(t.nanos, 9);
  }
  return out + "+00:00";
}

std::string format_rfc3339_z(UtcTime t) {
  std::string out = date_time(t.secs);
  uint32_t micros = t.nanos / 1000;
  if (micros != 0) {
    // micros is not zero here, so the loop that drops zeros stops at a digit: 250000 becomes "25".
    std::string f = digits(micros, 6);
    while (f.back() == '0') f.pop_back();
    out += '.' + f;
  }
  return out + "Z";
}

std::optional<UtcTime> parse_rfc3339(std::string_view s) {
  std::size_t i = 0;
  // Reads exactly n digits and moves i on only when all of them are there.
  auto number = [&](std::size_t n, unsigned& out) {
    if (i + n > s.size()) return false;
    out = 0;
    for (std::size_t k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      out = out * 10 + static_cast<unsigned>(c - '0');
    }
    i += n;
    return true;
  };
  auto expect = [&](std::string_view options) {
    if (i >= s.size() || options.find(s[i]) == std::string_view::npos) return false;
    ++i;
    return true;
  };
  unsigned year, month, day, hour, minute, second;
  if (!number(4, year) || !expect("-") || !number(2, month) || !expect("-") || !number(2, day) ||
      !expect("Tt ") || !number(2, hour) || !expect(":") || !number(2, minute) || !expect(":") ||
      !number(2, second))
    return std::nullopt;
  uint32_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t start = i;
    uint32_t scale = 100'000'000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nanos += static_cast<uint32_t>(s[i] - '0') * scale;
      // After nine digits scale reaches 0, so further digits are consumed but add nothing.
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int sign = s[i] == '-' ? -1 : 1;
    ++i;
    unsigned oh, om;
    if (!number(2, oh) || !expect(":") || !number(2, om) || oh > 23 || om > 59) return std::nullopt;
    offset = sign * static_cast<int>(oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be checked before it indexes kDays.
  if (month < 1 || month > 12 || day < 1) return std::nullopt;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  unsigned month_days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  // A leap second (:60) is read as the last second of its minute.
  if (day > month_days || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  if (second == 60) second = 59;
  // The offset is subtracted to reach UTC: 02:00+02:00 is midnight, and the result may fall on the
  // day before.
  int64_t secs = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  return UtcTime{secs, nanos};
}

}  // namespace corvane
