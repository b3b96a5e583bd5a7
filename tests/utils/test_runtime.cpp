#include <gtest/gtest.h>

#include <malloc.h>
#include <sched.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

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

// The guard hands freed memory back once, after the locals declared below it are gone, also when its
// scope is left by an exception.
TEST(Runtime, ReturnFreedMemoryAtEndRunsOnceAfterTheLaterLocalsHoweverTheScopeEnds) {
  const std::size_t start = rt::freed_memory_returns();
  rt::return_freed_memory();
  EXPECT_EQ(rt::freed_memory_returns(), start + 1);

  struct Later {
    std::size_t& seen;
    ~Later() { seen = rt::freed_memory_returns(); }
  };
  std::size_t seen_by_later = 0;
  {
    rt::ReturnFreedMemoryAtEnd guard;
    Later later{seen_by_later};
    EXPECT_EQ(rt::freed_memory_returns(), start + 1);
  }
  EXPECT_EQ(seen_by_later, start + 1);
  EXPECT_EQ(rt::freed_memory_returns(), start + 2);

  try {
    rt::ReturnFreedMemoryAtEnd guard;
    throw std::runtime_error("work failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(rt::freed_memory_returns(), start + 3);
}

namespace {

// The heap arenas of this process, from malloc_info.
int heap_arenas() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = ::open_memstream(&text, &size);
  if (!out) return -1;
  ::malloc_info(0, out);
  std::fclose(out);
  int n = 0;
  for (std::string_view s(text, size); s.find("<heap nr=") != std::string_view::npos; ++n)
    s.remove_prefix(s.find("<heap nr=") + 1);
  std::free(text);
  return n;
}

}  // namespace

// With the program's allocator settings, threads that allocate at the same moment share one arena per
// usable CPU (at least 2); glibc alone gives each of them an arena of its own. The bound holds from a
// process's start, so the check runs in a process of its own.
TEST(RuntimeDeathTest, ThreadsAllocatingTogetherShareTheBoundedArenas) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        rt::tune_allocator();
        const std::size_t bound = std::max<std::size_t>(2, rt::usable_cpu_count());
        const std::size_t n = 3 * bound + 2;
        std::latch allocated(static_cast<std::ptrdiff_t>(n));
        std::latch counted(1);
        std::vector<void*> blocks(n);  // kept where the compiler sees them used
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < n; ++i)
          threads.emplace_back([&, i] {
            blocks[i] = std::malloc(4096);
            allocated.count_down();
            counted.wait();
            std::free(blocks[i]);
          });
        allocated.wait();
        const int arenas = heap_arenas();
        counted.count_down();
        for (auto& t : threads) t.join();
        std::fprintf(stderr, "arenas %d of at most %zu\n", arenas, bound);
        std::_Exit(arenas >= 1 && static_cast<std::size_t>(arenas) <= bound ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "arenas");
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

// Time passing moves both clocks; a step of the wall clock leaves the steady one, which lengths of time
// are measured on.
TEST(Runtime, AStepOfTheWallClockLeavesTheSteadyClock) {
  rt::ManualClock clock(1000);
  clock.advance_ms(2000);
  clock.set_ms(clock.now_ms() - 3'600'000);
  clock.advance_ms(500);
  EXPECT_EQ(clock.now_ms(), 3500 - 3'600'000);
  EXPECT_EQ(clock.steady_ms(), 2500);
  const int64_t before = rt::system_clock().steady_ms();
  EXPECT_GE(rt::system_clock().steady_ms(), before);
}

TEST(Runtime, WorkPoolRefusesWorkBeyondItsQueueAndSurvivesBeingDroppedByItsOwnTask) {
  std::promise<void> release;
  auto held = release.get_future().share();
  std::atomic<int> ran{0};
  std::promise<void> started;
  {
    rt::WorkPool pool("test", 1, 2);
    EXPECT_TRUE(pool.try_post([&] {
      started.set_value();
      held.wait();
      ++ran;
    }));
    started.get_future().wait();  // the one thread is taken: the next two wait, the fourth is refused
    EXPECT_TRUE(pool.try_post([&] { ++ran; }));
    EXPECT_TRUE(pool.try_post([&] { ++ran; }));
    EXPECT_FALSE(pool.try_post([&] { ++ran; }));
    release.set_value();
  }  // finishes what was queued, then joins
  EXPECT_EQ(ran.load(), 3);

  // The last reference dropped by one of the pool's own tasks.
  auto pool = std::make_shared<rt::WorkPool>("test", 2);
  std::promise<void> dropped;
  ASSERT_TRUE(pool->try_post([p = pool, &dropped]() mutable {
    p.reset();
    dropped.set_value();
  }));
  pool.reset();
  dropped.get_future().wait();
}

TEST(Runtime, TimersRunTheirTasksWithoutAThreadWaiting) {
  rt::ManualClock clock(1000);
  rt::RecordingTimers recording(&clock);
  int runs = 0;
  recording.after(15s, [&] { ++runs; });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(clock.now_ms(), 16000);
  EXPECT_EQ(recording.waits(), std::vector<std::chrono::milliseconds>{15s});

  // The program's timers: many waits share the one timer thread and end in order of their times.
  // Shared with the tasks, which may still be leaving the lock when the test has seen the last one.
  struct Seen {
    std::mutex mu;
    std::vector<int> order;
    std::promise<void> all;
  };
  auto seen = std::make_shared<Seen>();
  for (int i = 3; i >= 1; --i)
    rt::system_timers().after(std::chrono::milliseconds(i * 50), [seen, i] {
      std::lock_guard lk(seen->mu);
      seen->order.push_back(i);
      if (seen->order.size() == 3) seen->all.set_value();
    });
  seen->all.get_future().wait();
  std::lock_guard lk(seen->mu);
  EXPECT_EQ(seen->order, (std::vector<int>{1, 2, 3}));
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

TEST(ForEachInParallel, CallsEachIndexOnceAndPassesOnAFailure) {
  for (std::size_t n : {0u, 1u, 3u, 1000u}) {
    std::vector<std::atomic<int>> calls(n);
    rt::for_each_in_parallel(n, [&](std::size_t i) { ++calls[i]; });
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(calls[i].load(), 1) << n << " " << i;
  }
  std::atomic<int> done{0};
  EXPECT_THROW(rt::for_each_in_parallel(100,
                                        [&](std::size_t i) {
                                          if (i == 7) throw std::runtime_error("seven");
                                          ++done;
                                        }),
               std::runtime_error);
  EXPECT_EQ(done.load(), 99);  // the other calls still ran
}

// Threads that cannot start (refused at each position, or every one from some position on) leave
// their share to the others, down to the calling thread alone: every index is still called once.
TEST(ForEachInParallel, ThreadsThatDoNotStartLeaveTheirShareToTheOthers) {
  const std::size_t before = rt::thread_starts();
  rt::for_each_in_parallel(64, [](std::size_t) {});
  const std::size_t starts = rt::thread_starts() - before;
  EXPECT_EQ(starts, std::min<std::size_t>(64, rt::usable_cpu_count()) - 1);
  for (std::size_t count : {1u, 0u})
    for (std::size_t at = 1; at <= starts + 1; ++at) {
      rt::refuse_thread_starts(at, count);
      std::vector<std::atomic<int>> calls(64);
      rt::for_each_in_parallel(64, [&](std::size_t i) { ++calls[i]; });
      rt::refuse_thread_starts(0);
      for (std::size_t i = 0; i < 64; ++i) ASSERT_EQ(calls[i].load(), 1) << at << " " << count << " " << i;
    }
}

// The usable CPUs follow the affinity mask (of the calling thread, which the threads it starts take
// over): one CPU allowed, one usable.
TEST(UsableCpuCount, FollowsTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  const std::size_t allowed = static_cast<std::size_t>(CPU_COUNT(&all));
  EXPECT_GE(rt::usable_cpu_count(), 1u);
  EXPECT_LE(rt::usable_cpu_count(), allowed);
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const std::size_t usable = rt::usable_cpu_count();
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(usable, 1u);
}
