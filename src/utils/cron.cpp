/*
 * Turns six-field cron text into bit masks and searches those masks for the next matching UTC
 * second. parse_cron hands the text to CronParser, which splits it into fields, converts each
 * comma-separated item into bits and fills a CronSchedule, or returns an error text and no
 * schedule. next_after then walks the calendar from the starting day, skips months whose bit is
 * clear, and asks first_time_of_day_from for the earliest time on a matching day. The calendar
 * helpers work on day numbers counted from 1970-01-01.
 */
#include "utils/cron.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <span>
#include <vector>

namespace corvane {

namespace {

// ---- calendar (proleptic Gregorian, days since 1970-01-01) -----------------------------------------

struct CivilDate {
  int64_t year;
  unsigned month;  // 1-12
  unsigned day;    // 1-31
};

// Years are counted from March here, so the leap day comes last and (153 * month + 2) / 5 gives
// the days before a month without a table. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306
// and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The inverse of days_from_civil. Day 0 gives doe 135080, yoe 369, doy 306 and mp 10, which is
// January 1; the year then goes up by one to 1970, since January and February belong to the
// March-based year before.
CivilDate civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

// The second branch keeps the result in 0-6 for negative operands, where % would give a negative
// remainder: day -4 is 0 (Sunday) and day -5 is 0 + 6 (Saturday).
unsigned weekday_of(int64_t days) {  // 0 = Sunday; 1970-01-01 was a Thursday
  return static_cast<unsigned>(days >= -4 ? (days + 4) % 7 : (days + 5) % 7 + 6);
}

bool is_leap(int64_t y) {
  return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

unsigned days_in_month(int64_t y, unsigned m) {
  static constexpr std::array<unsigned, 13> kDays = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m];
}

// Rounds towards minus infinity, unlike plain division: -1 / 86400 gives -1, the day before the
// epoch, and not 0.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The lowest set bit at or above `from`, or -1.
int next_bit(uint64_t mask, int from) {
  // Shifting a 64-bit value by 64 is undefined, so such a start is answered before the mask is
  // built.
  if (from >= 64) return -1;
  const uint64_t rest = mask & (~uint64_t{0} << from);
  return rest ? std::countr_zero(rest) : -1;
}

constexpr int64_t kDaySecs = 86400;
constexpr int64_t kCycleDays = 146097;  // 400 years, a whole number of weeks

}  // namespace

// An unrestricted day field has all its bits set, so the "and" leaves the decision to the other
// field. With both restricted, "the 13th" and "FRI" match every 13th and every Friday.
bool CronSchedule::day_matches(unsigned day_of_month, unsigned weekday) const {
  const bool by_day = (days_ >> day_of_month) & 1u;
  const bool by_weekday = (weekdays_ >> weekday) & 1u;
  if (days_restricted_ && weekdays_restricted_) return by_day || by_weekday;
  return by_day && by_weekday;
}

// The minute and second limits apply only while the search is still in the starting hour and
// minute; after that each starts from 0 again. With 09:30:00 as the one time set, a start at
// 09:30:01 finds no second, minute or hour and gives nothing.
std::optional<int64_t> CronSchedule::first_time_of_day_from(int64_t second_of_day) const {
  const int h0 = static_cast<int>(second_of_day / 3600);
  const int m0 = static_cast<int>(second_of_day / 60 % 60);
  const int s0 = static_cast<int>(second_of_day % 60);
  for (int h = next_bit(hours_, h0); h >= 0; h = next_bit(hours_, h + 1)) {
    for (int m = next_bit(minutes_, h == h0 ? m0 : 0); m >= 0; m = next_bit(minutes_, m + 1)) {
      const int s = next_bit(seconds_, h == h0 && m == m0 ? s0 : 0);
      if (s >= 0) return int64_t{h} * 3600 + m * 60 + s;
    }
  }
  return std::nullopt;
}

std::optional<int64_t> CronSchedule::next_after(int64_t unix_secs) const {
  // Leaving here at the last instant also keeps the + 1 below from overflowing.
  if (unix_secs >= kCronMaxUnixSecs) return std::nullopt;
  // Times before the calendar start from its first second, which is itself a possible result.
  const int64_t start = unix_secs < kCronMinUnixSecs ? kCronMinUnixSecs : unix_secs + 1;
  int64_t days = floor_div(start, kDaySecs);
  int64_t second_of_day = start - days * kDaySecs;
  static const int64_t kLastDay = days_from_civil(9999, 12, 31);
  // Every pattern of months, days and weekdays repeats after 400 years; one full cycle past the first
  // day (whose early hours may already have passed) is enough.
  const int64_t limit = std::min(days + kCycleDays, kLastDay);
  // From here on `days` and `date` must name the same day; each step below moves both.
  CivilDate date = civil_from_days(days);
  while (days <= limit) {
    const unsigned month_days = days_in_month(date.year, date.month);
    if ((months_ >> date.month) & 1u) {
      for (; date.day <= month_days && days <= limit; ++date.day, ++days) {
        if (day_matches(date.day, weekday_of(days))) {
          if (auto t = first_time_of_day_from(second_of_day)) return days * kDaySecs + *t;
        }
        // The time of day limits the first day alone; later days are searched from midnight.
        second_of_day = 0;
      }
    } else {
      // Jumps to the first of the next month: from January 15 it adds 31 - 15 + 1 = 17 days.
      days += month_days - date.day + 1;
    }
    // Needed for a skipped month too, or the first matching day later on would lose its early
    // hours.
    second_of_day = 0;
    date.day = 1;
    if (++date.month > 12) {
      date.month = 1;
      ++date.year;
    }
  }
  return std::nullopt;
}

// Floors so that instants before 1970 work: -1 ms becomes second -1, and the search then starts at
// second 0. Truncation would give 0 and miss that second.
std::optional<int64_t> CronSchedule::next_after_ms(int64_t unix_ms) const {
  return next_after(floor_div(unix_ms, 1000));
}

// ---- parsing ---------------------------------------------------------------------------------------

struct CronParser {
  struct Field {
    std::string_view name;
    unsigned min;
    unsigned max;
    std::span<const std::string_view> names = {};  // names[i] stands for name_base + i
    unsigned name_base = 0;
    bool day_field = false;  // accepts "?"
  };

  static bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  }

  // Takes digits alone, with no sign or trailing text. Nine digits fit in 32 bits and leave room
  // for the step loop in this_item to add one step past the end without wrapping.
  static std::optional<unsigned> number(std::string_view s) {
    if (s.empty() || s.size() > 9) return std::nullopt;
    unsigned v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
  }

  static bool same_ascii_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      char x = a[i], y = b[i];
      if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
      if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
      if (x != y) return false;
    }
    return true;
  }

  // A number or a name of the field; error text otherwise.
  static std::optional<unsigned> value(const Field& f, std::string_view s, std::string& error) {
    // Digits are tried first, then the names; both go through the same range check.
    std::optional<unsigned> v = number(s);
    for (std::size_t i = 0; !v && i < f.names.size(); ++i)
      if (same_ascii_nocase(s, f.names[i])) v = f.name_base + static_cast<unsigned>(i);
    if (!v) {
      error = std::string(f.name) + ": invalid value '" + std::string(s) + "'";
      return std::nullopt;
    }
    if (*v < f.min || *v > f.max) {
      error = std::string(f.name) + ": " + std::to_string(*v) + " is out of range " + std::to_string(f.min) +
              "-" + std::to_string(f.max);
      return std::nullopt;
    }
    return v;
  }

  // Sets the bits of one field; `covers_all` tells whether an item was a plain "*" or "?".
  static bool field(const Field& f, std::string_view text, uint64_t& bits, bool& covers_all,
                    std::string& error) {
    bits = 0;
    // Once set by one item it stays set, so "*,5" counts as unrestricted.
    covers_all = false;
    std::size_t pos = 0;
    for (;;) {
      const std::size_t comma = text.find(',', pos);
      const std::string_view item =
          text.substr(pos, comma == std::string_view::npos ? text.npos : comma - pos);
      if (!this_item(f, item, bits, covers_all, error)) return false;
      // The last item is handled before this test, so a trailing comma yields an empty item and an
      // error.
      if (comma == std::string_view::npos) return true;
      pos = comma + 1;
    }
  }

  static bool this_item(const Field& f, std::string_view item, uint64_t& bits, bool& covers_all,
                        std::string& error) {
    if (item.empty()) {
      error = std::string(f.name) + ": empty list item";
      return false;
    }
    std::string_view base = item;
    unsigned step = 1;
    bool stepped = false;
    if (const std::size_t slash = item.find('/'); slash != std::string_view::npos) {
      base = item.substr(0, slash);
      const std::optional<unsigned> s = number(item.substr(slash + 1));
      if (!s || *s == 0) {
        error = std::string(f.name) + ": invalid step '" + std::string(item.substr(slash + 1)) + "'";
        return false;
      }
      step = *s;
      stepped = true;
    }
    unsigned lo = 0, hi = 0;
    if (base == "*" || base == "?") {
      if (base == "?" && (!f.day_field || stepped)) {
        error = std::string(f.name) + ": '?' is only allowed alone in the day fields";
        return false;
      }
      lo = f.min;
      hi = f.max;
      if (!stepped) covers_all = true;
    } else if (const std::size_t dash = base.find('-'); dash != std::string_view::npos) {
      const auto a = value(f, base.substr(0, dash), error);
      if (!a) return false;
      const auto b = value(f, base.substr(dash + 1), error);
      if (!b) return false;
      // The comparison uses the numbers, so "FRI-SUN" (5-0) is refused while "FRI-7" is accepted.
      if (*a > *b) {
        error = std::string(f.name) + ": range " + std::string(base) + " runs backwards";
        return false;
      }
      lo = *a;
      hi = *b;
    } else {
      const auto a = value(f, base, error);
      if (!a) return false;
      lo = *a;
      // A lone number with a step runs to the field's end: minute "5/20" sets 5, 25 and 45.
      hi = stepped ? f.max : *a;
    }
    // value() and the field limits keep v at 59 or below, so the shift stays inside 64 bits.
    for (unsigned v = lo; v <= hi; v += step) bits |= uint64_t{1} << v;
    return true;
  }

  static CronParseResult parse(std::string_view text) {
    std::vector<std::string_view> parts;
    for (std::size_t i = 0; i < text.size();) {
      while (i < text.size() && is_blank(text[i])) ++i;
      std::size_t j = i;
      while (j < text.size() && !is_blank(text[j])) ++j;
      // Trailing blanks leave j equal to i and add no part.
      if (j > i) parts.push_back(text.substr(i, j - i));
      i = j;
    }
    CronParseResult out;
    if (parts.size() != 6) {
      out.error = "expected 6 fields, found " + std::to_string(parts.size());
      return out;
    }
    static constexpr std::string_view kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                   "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
    static constexpr std::string_view kWeekdays[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
    static constexpr Field kFields[6] = {
        {"second", 0, 59},
        {"minute", 0, 59},
        {"hour", 0, 23},
        {"day of month", 1, 31, {}, 0, true},
        {"month", 1, 12, kMonths, 1},
        {"day of week", 0, 7, kWeekdays, 0, true},
    };
    uint64_t bits[6] = {};
    bool covers_all[6] = {};
    for (int i = 0; i < 6; ++i) {
      if (!field(kFields[i], parts[i], bits[i], covers_all[i], out.error)) return out;
    }
    CronSchedule s;
    s.seconds_ = bits[0];
    s.minutes_ = bits[1];
    s.hours_ = static_cast<uint32_t>(bits[2]);
    s.days_ = static_cast<uint32_t>(bits[3]);
    s.months_ = static_cast<uint16_t>(bits[4]);
    // Day 7 is Sunday as well.
    s.weekdays_ = static_cast<uint8_t>((bits[5] & 0x7f) | ((bits[5] >> 7) & 1u));
    // Kept apart from the bits because day_matches must tell "*" from a list that happens to cover
    // all days.
    s.days_restricted_ = !covers_all[3];
    s.weekdays_restricted_ = !covers_all[5];
    out.schedule = s;
    return out;
  }
};

CronParseResult parse_cron(std::string_view text) {
  return CronParser::parse(text);
}

}  // namespace corvane
