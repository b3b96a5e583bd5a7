#include <gtest/gtest.h>

#include "platform/long_answers.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// Long answers are let go when fetched, when their page goes and when they wait too long.
TEST(LongAnswersTest, GoWhenFetchedWhenTheirPageGoesAndWhenKeptTooLong) {
  LongAnswers answers(2min);
  const auto t0 = LongAnswers::Clock::time_point{} + 1h;
  const std::string a = answers.keep(1, std::string(1000, 'a'), t0);
  const std::string b = answers.keep(1, "bb", t0);
  const std::string c = answers.keep(2, "ccc", t0 + 1min);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(answers.count(), 3u);
  EXPECT_EQ(answers.bytes(), 1005u);

  EXPECT_EQ(answers.take(a), std::string(1000, 'a'));
  EXPECT_EQ(answers.take(a), std::nullopt);  // once
  EXPECT_EQ(answers.take("nothing"), std::nullopt);

  // Page 1 reloads before it fetched b.
  answers.drop_page(1);
  EXPECT_EQ(answers.count(1), 0u);
  EXPECT_EQ(answers.take(b), std::nullopt);
  EXPECT_EQ(answers.count(2), 1u);

  // c, never fetched, waits its two minutes and no longer.
  EXPECT_TRUE(answers.expire(t0 + 1min + 2min - 1ms));
  EXPECT_EQ(answers.count(), 1u);
  EXPECT_FALSE(answers.expire(t0 + 1min + 2min));
  EXPECT_EQ(answers.count(), 0u);
  EXPECT_EQ(answers.bytes(), 0u);
}

}  // namespace
}  // namespace corvane
