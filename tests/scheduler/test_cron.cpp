// Cron rules: what parses, and the next fire time after an instant.

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "scheduler/scheduler_test_util.hpp"
#include "utils/cron.hpp"

using namespace corvane;
using scheduler_test::utc;
using scheduler_test::utc_text;

namespace {

std::string next_text(const std::string& rule, int64_t after) {
  CronParseResult r = parse_cron(rule);
  if (!r) return "parse error: " + r.error;
  std::optional<int64_t> t = r.schedule->next_after(after);
  return t ? utc_text(*t) : "none";
}

}  // namespace

TEST(Cron, NextFireTimes) {
  struct Case {
    const char* rule;
    const char* after;
    const char* next;
  };
  const std::vector<Case> cases = {
      // every second, strictly after
      {"* * * * * *", "2024-03-10 12:00:00", "2024-03-10 12:00:01"},
      {"* * * * * *", "2024-12-31 23:59:59", "2025-01-01 00:00:00"},
      // steps from the start of the field, ranges with steps, start with a step
      {"0 0 */4 * * *", "2024-03-10 12:00:00", "2024-03-10 16:00:00"},
      {"0 0 */4 * * *", "2024-03-10 11:59:59", "2024-03-10 12:00:00"},
      {"0 0 */4 * * *", "2024-03-10 20:00:00", "2024-03-11 00:00:00"},
      {"0 10-40/15 * * * *", "2024-03-10 12:10:00", "2024-03-10 12:25:00"},
      {"0 10-40/15 * * * *", "2024-03-10 12:40:00", "2024-03-10 13:10:00"},
      {"30 5/20 * * * *", "2024-03-10 12:45:30", "2024-03-10 13:05:30"},
      // lists, mixed with ranges; carries from seconds to hours
      {"0,30 15,45 1-2 * * *", "2024-03-10 01:45:30", "2024-03-10 02:15:00"},
      {"59 59 23 * * *", "2024-03-10 23:59:59", "2024-03-11 23:59:59"},
      {"0 0 3 * * *", "2024-03-10 02:59:59", "2024-03-10 03:00:00"},
      {"0 0 3 * * *", "2024-03-10 03:00:00", "2024-03-11 03:00:00"},
      // days of the week: 0 and 7 are Sunday, names in any case; 2024-03-10 is a Sunday
      {"0 0 9 * * 0", "2024-03-10 09:00:00", "2024-03-17 09:00:00"},
      {"0 0 9 * * 7", "2024-03-10 09:00:00", "2024-03-17 09:00:00"},
      {"0 0 9 * * sun", "2024-03-10 08:00:00", "2024-03-10 09:00:00"},
      {"0 0 9 * * MON-fri", "2024-03-08 10:00:00", "2024-03-11 09:00:00"},
      {"0 0 9 ? * Sat", "2024-03-10 10:00:00", "2024-03-16 09:00:00"},
      {"0 0 9 * * 5-7", "2024-03-09 10:00:00", "2024-03-10 09:00:00"},
      // months by number and by name
      {"0 0 0 1 JAN,jul *", "2024-03-10 00:00:00", "2024-07-01 00:00:00"},
      {"0 0 0 1 11-12 ?", "2024-12-01 00:00:00", "2025-11-01 00:00:00"},
      {"0 0 0 1 Dec *", "2024-03-10 00:00:00", "2024-12-01 00:00:00"},
      // month ends: the 31st only in long months, the 30th not in February
      {"0 0 0 31 * *", "2024-01-31 00:00:00", "2024-03-31 00:00:00"},
      {"0 0 0 31 * *", "2024-05-31 00:00:00", "2024-07-31 00:00:00"},
      {"0 0 0 30 * *", "2024-01-30 00:00:00", "2024-03-30 00:00:00"},
      // the 29th of February: leap years only (2100 is not one)
      {"0 0 0 29 2 *", "2024-03-01 00:00:00", "2028-02-29 00:00:00"},
      {"0 0 0 29 2 *", "2096-02-29 00:00:00", "2104-02-29 00:00:00"},
      {"0 0 0 29 2 *", "2024-02-28 23:59:59", "2024-02-29 00:00:00"},
      // both day fields restricted: either matches (the 13th, or any Friday)
      {"0 0 0 13 * FRI", "2024-03-10 00:00:00", "2024-03-13 00:00:00"},
      {"0 0 0 13 * FRI", "2024-03-13 00:00:00", "2024-03-15 00:00:00"},
      // only one restricted: that one alone counts
      {"0 0 0 13 * *", "2024-03-10 00:00:00", "2024-03-13 00:00:00"},
      {"0 0 0 * * 5", "2024-03-10 00:00:00", "2024-03-15 00:00:00"},
      // a stepped field is restricted too: the 11th (a Monday) comes before Tuesday the 12th
      {"0 0 0 */10 * 2", "2024-03-10 00:00:00", "2024-03-11 00:00:00"},
      // rules that never fire
      {"0 0 0 30 2 *", "2024-03-10 00:00:00", "none"},
      {"0 0 0 31 4,6,9,11 *", "2024-03-10 00:00:00", "none"},
      // the end of the calendar
      {"0 0 0 1 1 *", "9999-01-01 00:00:00", "none"},
      {"* * * * * *", "9999-12-31 23:59:58", "9999-12-31 23:59:59"},
      {"* * * * * *", "9999-12-31 23:59:59", "none"},
      // before 1970
      {"0 0 12 * * *", "1969-12-31 12:00:00", "1970-01-01 12:00:00"},
      {"0 0 0 29 2 *", "1900-01-01 00:00:00", "1904-02-29 00:00:00"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(next_text(c.rule, utc(c.after)), c.next) << c.rule << " after " << c.after;
}

TEST(Cron, InstantsWithMillisecondsFireAtTheNextWholeSecond) {
  CronParseResult r = parse_cron("* * * * * *");
  ASSERT_TRUE(r);
  const int64_t t = utc("2024-03-10 12:00:00");
  EXPECT_EQ(r.schedule->next_after_ms(t * 1000), t + 1);
  EXPECT_EQ(r.schedule->next_after_ms(t * 1000 + 999), t + 1);
  EXPECT_EQ(r.schedule->next_after_ms(t * 1000 - 1), t);
  EXPECT_EQ(r.schedule->next_after_ms(-1), 0);
}

TEST(Cron, RefusedTexts) {
  const std::vector<const char*> refused = {
      "",
      "   ",
      "0 3 * *",           // four fields
      "0 */5 * * *",       // five fields
      "0 0 0 1 1 * 2030",  // seven fields
      "every day",
      "60 * * * * *",  // second out of range
      "* 60 * * * *",
      "* * 24 * * *",
      "* * * 0 * *",  // day of month from 1
      "* * * 32 * *",
      "* * * * 0 *",  // month from 1
      "* * * * 13 *",
      "* * * * * 8",  // day of week up to 7
      "* * * * JANUARY *",
      "* * * * * SUNDAY",
      "* * * * * JAN",  // a month name in the day-of-week field
      "* * * * MON *",
      "? * * * * *",  // "?" only in the day fields
      "* * * ?/2 * *",
      "*/0 * * * * *",  // step 0
      "*/ * * * * *",
      "*/x * * * * *",
      "5-1 * * * * *",   // backwards range
      "1,,2 * * * * *",  // empty list item
      "1, * * * * *",
      "-1 * * * * *",
      "1-2-3 * * * * *",
      "0x1 * * * * *",
      "+1 * * * * *",
      "1/2/3 * * * * *",
      "L * * * * *",
      "0 0 0 L * *",
  };
  for (const char* text : refused) {
    CronParseResult r = parse_cron(text);
    EXPECT_FALSE(r) << "'" << text << "'";
    EXPECT_FALSE(r.error.empty()) << "'" << text << "'";
  }
  EXPECT_EQ(parse_cron("0 3 * *").error, "expected 6 fields, found 4");
  EXPECT_EQ(parse_cron("* * * * 13 *").error, "month: 13 is out of range 1-12");
}

TEST(Cron, AcceptedForms) {
  for (const char* text : {"0 0 3 * * *", " 0\t0 3  * * * ", "00 05 03 * * *", "0 0 0 ? * MON", "0 0 0 1 * ?",
                           "0 0 0 * * 0-7", "*/59 */59 */23 */31 */12 */7", "0 0 0 1-31/2 jan-DEC/3 *"}) {
    CronParseResult r = parse_cron(text);
    EXPECT_TRUE(r) << text << ": " << r.error;
    EXPECT_TRUE(r.error.empty());
  }
}
