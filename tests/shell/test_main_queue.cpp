/*
 * Checks the queue that carries events and tasks from any thread to the one that drains it.
 * Posting calls the wake callback, and drain then runs the tasks and hands runs of neighbouring
 * events to a deliver function as one batch. The tests cover order, the number of wakes, posting
 * during a drain, throwing tasks, several producers and closing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/main_queue.hpp"

using namespace corvane;

namespace {

TEST(MainQueueTest, RunsEverythingInPostOrderWithEventsBatched) {
  int wakes = 0;
  MainQueue q([&] { ++wakes; });
  std::vector<std::string> seen;
  q.post_event("a", "1");
  q.post_event("b", "2");
  q.post_task([&] { seen.push_back("task"); });
  q.post_event("c", "3");
  EXPECT_EQ(wakes, 1);  // one wake until the next drain
  q.drain([&](std::vector<QueuedEvent>& batch) {
    std::string s = "batch:";
    for (auto& e : batch) s += e.name + "=" + e.payload_json + ";";
    seen.push_back(s);
  });
  // A task splits the events around it: a and b were posted before it and form one batch, c came
  // after it and forms another.
  EXPECT_EQ(seen, (std::vector<std::string>{"batch:a=1;b=2;", "task", "batch:c=3;"}));
  q.post_event("d", "4");
  EXPECT_EQ(wakes, 2);
}

TEST(MainQueueTest, WorkPostedWhileDrainingWaitsForTheNextDrain) {
  int wakes = 0;
  MainQueue q([&] { ++wakes; });
  std::vector<int> seen;
  q.post_task([&] {
    seen.push_back(1);
    q.post_task([&] { seen.push_back(2); });
  });
  q.drain(nullptr);
  EXPECT_EQ(seen, std::vector<int>{1});
  // The post from inside the task wakes again, so the request for a wake must be open again before
  // tasks run. Otherwise the second task would wait with nobody told to drain.
  EXPECT_EQ(wakes, 2);
  q.drain(nullptr);
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

TEST(MainQueueTest, AFailingTaskDoesNotStopTheOthers) {
  MainQueue q([] {});
  int ran = 0;
  q.post_task([] { throw std::runtime_error("x"); });
  q.post_task([&] { ++ran; });
  q.drain(nullptr);
  EXPECT_EQ(ran, 1);
}

TEST(MainQueueTest, EventsFromManyThreadsKeepEachThreadsOrder) {
  // Atomic because the wake callback can run on any of the posting threads.
  std::atomic<int> wakes{0};
  MainQueue q([&] { ++wakes; });
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&q, t] {
      for (int i = 0; i < kEach; ++i) q.post_event("t" + std::to_string(t), std::to_string(i));
    });
  std::vector<int> next(kThreads, 0);
  int total = 0;
  auto deliver = [&](std::vector<QueuedEvent>& batch) {
    for (auto& e : batch) {
      // Takes the thread number from the second character, "t3" giving 3, so it works for up to
      // ten threads.
      int t = e.name[1] - '0';
      EXPECT_EQ(std::stoi(e.payload_json), next[t]);
      ++next[t];
      ++total;
    }
  };
  // Drain concurrently with the producers, then once more after them.
  for (int round = 0; round < 50; ++round) q.drain(deliver);
  for (auto& th : threads) th.join();
  // All producers have ended, so this drain collects whatever is left and the total must be 4 *
  // 500 = 2000.
  q.drain(deliver);
  EXPECT_EQ(total, kThreads * kEach);
}

}  // namespace

namespace {

TEST(MainQueueTest, AClosedQueueTakesNothingMore) {
  int wakes = 0;
  MainQueue q([&] { ++wakes; });
  int ran = 0;
  q.post_task([&] { ++ran; });
  q.close();
  q.post_task([&] { ++ran; });
  q.post_event("e", "1");
  q.drain([&](std::vector<QueuedEvent>&) { ++ran; });
  // Closing also discards the task posted before it. The single wake belongs to that task, as
  // posts after the close wake nobody.
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(wakes, 1);
}

}  // namespace
