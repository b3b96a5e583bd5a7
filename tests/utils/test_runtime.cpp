#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "utils/log.hpp"
#include "utils/runtime.hpp"

using namespace corvane;
using namespace std::chrono_literals;

TEST(Runtime, SerialLaneRunsTasksInOrderAndDrainsOnClose) {
  std::vector<int> seen;
  {
    rt::SerialLane lane("test");
    for (int i = 0; i < 200; ++i) lane.post([&seen, i] { seen.push_back(i); });
  }
  ASSERT_EQ(seen.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[i], i);
}

TEST(Runtime, RunBlockingReturnsValuesAndRethrows) {
  EXPECT_EQ(rt::run_blocking([] { return 41 + 1; }), 42);
  EXPECT_THROW(rt::run_blocking([]() -> int { throw std::runtime_error("x"); }), std::runtime_error);
  std::promise<int> p;
  rt::spawn([&] { p.set_value(7); });
  EXPECT_EQ(p.get_future().get(), 7);
}

TEST(Runtime, BackgroundThreadStopsAnInterruptibleSleep) {
  std::atomic<bool> finished_early{false};
  {
    rt::BackgroundThread t("sleeper", [&](std::stop_token st) {
      bool full = rt::real_sleeper().sleep_for(std::chrono::hours(1), st);
      finished_early = !full;
    });
    std::this_thread::sleep_for(10ms);
  }  // destructor stops and joins
  EXPECT_TRUE(finished_early);
}

TEST(Runtime, RecordingSleeperAdvancesTheManualClock) {
  rt::ManualClock clock(1000);
  rt::RecordingSleeper sleeper(&clock);
  std::stop_source src;
  EXPECT_TRUE(sleeper.sleep_for(1500ms, src.get_token()));
  EXPECT_EQ(clock.now_ms(), 2500);
  EXPECT_EQ(sleeper.waits(), std::vector<std::chrono::milliseconds>{1500ms});
}

TEST(Log, CapturedRecordsCarryTargetLevelAndText) {
  log::ScopedCapture capture;
  log::info("corvane::test", "hello");
  log::warn("corvane::test", "careful");
  auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].target, "corvane::test");
  EXPECT_EQ(records[0].message, "hello");
  EXPECT_EQ(records[1].level, log::Level::Warn);
}
