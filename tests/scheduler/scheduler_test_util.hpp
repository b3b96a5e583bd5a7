#pragma once
// UTC calendar texts for the scheduler tests.

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

namespace corvane::scheduler_test {

// Unix seconds of "YYYY-MM-DD HH:MM:SS" in UTC.
inline int64_t utc(const std::string& text) {
  std::tm tm{};
  std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
              &tm.tm_min, &tm.tm_sec);
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<int64_t>(::timegm(&tm));
}

// "YYYY-MM-DD HH:MM:SS" of Unix seconds in UTC.
inline std::string utc_text(int64_t secs) {
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace corvane::scheduler_test
