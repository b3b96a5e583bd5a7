/*
 * Checks that UTC times turn into RFC 3339 text and back. Tables pair seconds and nanoseconds with
 * exact strings for the two writers and the parser, and a final round trip feeds one writer's
 * output to the parser.
 */
#include <gtest/gtest.h>

#include "utils/rfc3339.hpp"

using namespace corvane;

TEST(Rfc3339, WritesTheFewestFractionDigitsWithOffset) {
  const int64_t t = 1738288805;  // 2025-01-31T02:00:05Z
  // The offset form pads the fraction to three, six or nine digits, so 250000000 gives .250. The Z
  // form drops what lies below a microsecond and then trailing zeros, so the same value gives .25
  // and 999 gives no fraction.
  struct Case {
    uint32_t nanos;
    const char* offset_form;
    const char* z_form;
  } cases[] = {
      {0, "2025-01-31T02:00:05+00:00", "2025-01-31T02:00:05Z"},
      {250000000, "2025-01-31T02:00:05.250+00:00", "2025-01-31T02:00:05.25Z"},
      {87913000, "2025-01-31T02:00:05.087913+00:00", "2025-01-31T02:00:05.087913Z"},
      {87913500, "2025-01-31T02:00:05.087913500+00:00", "2025-01-31T02:00:05.087913Z"},
      {999, "2025-01-31T02:00:05.000000999+00:00", "2025-01-31T02:00:05Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_rfc3339({t, c.nanos}), c.offset_form);
    EXPECT_EQ(format_rfc3339_z({t, c.nanos}), c.z_form);
  }
  EXPECT_EQ(format_rfc3339({0, 0}), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(format_rfc3339({-1, 0}), "1969-12-31T23:59:59+00:00");
  EXPECT_EQ(format_rfc3339({951782400, 0}), "2000-02-29T00:00:00+00:00");
}

TEST(Rfc3339, ReadsEveryWrittenFormAndOffsets) {
  // Offsets are taken off to reach UTC: 21:30:05-04:30 on the 30th is 02:00:05 on the 31st. A
  // tenth fraction digit is cut, not rounded.
  struct Case {
    const char* text;
    int64_t secs;
    uint32_t nanos;
  } cases[] = {
      {"2025-01-31T02:00:05+00:00", 1738288805, 0},
      {"2025-01-31t02:00:05.087913500Z", 1738288805, 87913500},
      {"2025-01-31 02:00:05.25z", 1738288805, 250000000},
      {"2025-01-31T10:00:05+08:00", 1738288805, 0},
      {"2025-01-30T21:30:05-04:30", 1738288805, 0},
      {"2025-01-31T02:00:05.1234567891Z", 1738288805, 123456789},
      {"2024-02-29T00:00:00Z", 1709164800, 0},
  };
  for (const Case& c : cases) {
    auto t = parse_rfc3339(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(*t, (UtcTime{c.secs, c.nanos})) << c.text;
  }
  for (const char* bad :
       {"", "2025-01-31", "2025-01-31T02:00:05", "2025-01-31T02:00:05.Z", "2025-13-01T00:00:00Z",
        "2025-02-29T00:00:00Z", "2025-01-31T24:00:00Z", "2025-01-31T02:00:05+24:00", "2025-01-31T02:00:05Zx",
        "2025-1-31T02:00:05Z", "2025-01-31X02:00:05Z"})
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
  UtcTime now = UtcTime::now();
  // Needs the offset form, since the Z form would lose nanoseconds.
  EXPECT_EQ(parse_rfc3339(format_rfc3339(now)), now);
}
