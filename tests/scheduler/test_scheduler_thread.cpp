// The scheduler thread with an injected clock and sleeper: the start-up clean-up, the 60-second ticks,
// due jobs in id order, failures that are logged, and the thread's start and stop.

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stop_token>

#include "scheduler/scheduler_fixture.hpp"
#include "services/sync/backtest_db.hpp"
#include "services/sync/trade_store.hpp"
#include "utils/log.hpp"

using namespace corvane;
using namespace corvane::scheduler_test;
using std::chrono::milliseconds;

namespace {

// Lets the loop through `ticks` waits (each advancing the clock by the wait), calling `before_tick`
// with the tick's number before each, then asks the loop to stop at its next wait.
class TickSleeper final : public rt::Sleeper {
 public:
  TickSleeper(rt::ManualClock& clock, std::stop_source& stop, int ticks)
      : inner_(&clock), stop_(stop), ticks_(ticks) {}
  std::function<void(int)> before_tick;

  bool sleep_for(milliseconds d, std::stop_token token) override {
    if (count_ == ticks_)
      stop_.request_stop();
    else if (before_tick)
      before_tick(count_ + 1);
    ++count_;
    return inner_.sleep_for(d, token);
  }
  std::vector<milliseconds> waits() const { return inner_.waits(); }

 private:
  rt::RecordingSleeper inner_;
  std::stop_source& stop_;
  int ticks_;
  int count_ = 0;
};

class SchedulerThread : public SchedulerFixture {
 protected:
  SchedulerThread() { copy_template_databases(); }

  std::stop_source stop;
  std::vector<std::string> worked;  // the jobs' work, in order, with the clock at that moment
  std::mutex mu;

  // Scripted work that notes which job ran when; the combo work may move the clock.
  SchedulerNeighbours noting_ops(int64_t combo_takes_ms = 0) {
    SchedulerNeighbours ops;
    ops.list_combo_strategies = [this, combo_takes_ms](std::string_view m) {
      if (m == "coin") {
        std::lock_guard lk(mu);
        worked.push_back("combo@" + utc_text(clock->now_secs()));
        clock->advance_ms(combo_takes_ms);
      }
      return std::vector<StrategySummary>{};
    };
    ops.purge_timeout_records = [this]() -> uint64_t {
      std::lock_guard lk(mu);
      worked.push_back("cleanup@" + utc_text(clock->now_secs()));
      return 0;
    };
    ops.cleanup_zombie_positions = [](std::string_view) -> uint64_t { return 0; };
    return ops;
  }

  // Runs the thread body on this thread for `ticks` ticks.
  std::shared_ptr<TickSleeper> run_ticks(int ticks, SchedulerNeighbours ops,
                                         std::function<void(int)> before_tick = nullptr) {
    auto sleeper = std::make_shared<TickSleeper>(*clock, stop, ticks);
    sleeper->before_tick = std::move(before_tick);
    set_deps(std::move(ops), sleeper);
    run_scheduler_thread(app, stop.get_token());
    return sleeper;
  }

  std::vector<std::string> done_events() {
    std::vector<std::string> out;
    for (const auto& e : app.events_named("scheduler-job-done"))
      out.push_back(e.payload["job_id"].get<std::string>());
    return out;
  }
};

}  // namespace

TEST_F(SchedulerThread, StartUpCleanupThenTicksEveryMinute) {
  {
    sqlite::Db db = open_backtest_db();
    mark_trades_full_sync_done(db, 1);
  }
  // Switched off with a rule that never fires: the start-up run happens all the same.
  at("2024-03-10 11:00:00");
  save_job("timeout_position_cleanup", "0 0 0 30 2 *", false, *clock);
  at("2024-03-10 13:00:30");  // the combo job's last run (its creation at 11:00) came before 12:00: due
  auto sleeper = run_ticks(3, noting_ops());
  EXPECT_EQ(worked, (std::vector<std::string>{"cleanup@2024-03-10 13:00:30", "combo@2024-03-10 13:01:30"}));
  EXPECT_EQ(done_events(), (std::vector<std::string>{"timeout_position_cleanup", "combo_auto_follow"}));
  EXPECT_EQ(sleeper->waits(), (std::vector<milliseconds>(4, milliseconds(60000))));
  // The combo job ran once: the next two ticks found it not due.
  const auto jobs = list_jobs(*clock);
  EXPECT_EQ(jobs[0].last_run_at, utc("2024-03-10 13:01:30"));
  EXPECT_EQ(jobs[1].last_run_at, utc("2024-03-10 13:00:30"));
}

TEST_F(SchedulerThread, BothDueInOneTickRunComboFirstAndCheckTheCleanupAfterIt) {
  {
    sqlite::Db db = open_backtest_db();
    mark_trades_full_sync_done(db, 1);
  }
  // The start-up clean-up runs at 02:58:30, so at the tick (02:59:30) the clean-up is not due (its next
  // fire time is 03:00:00); but the combo run takes until after 03:00:00, and the clean-up's check,
  // made after that run, finds it due.
  list_jobs(*clock);
  at("2024-03-09 20:00:00");
  record_job_result("combo_auto_follow", "success", "m", 1, *clock);
  at("2024-03-10 02:58:30");
  log::ScopedCapture capture;
  // The start-up run is at 02:58:30; one tick at 02:59:30.
  auto ops = noting_ops(90'000);
  auto sleeper = run_ticks(1, ops);
  EXPECT_EQ(worked, (std::vector<std::string>{"cleanup@2024-03-10 02:58:30", "combo@2024-03-10 02:59:30",
                                              "cleanup@2024-03-10 03:01:00"}));
  EXPECT_EQ(done_events(), (std::vector<std::string>{"timeout_position_cleanup", "combo_auto_follow",
                                                     "timeout_position_cleanup"}));
  std::vector<std::string> fired;
  for (const auto& r : capture.sink().records())
    if (r.target == kSchedulerLogTarget && r.message.starts_with("scheduler: firing"))
      fired.push_back(r.message);
  EXPECT_EQ(fired,
            (std::vector<std::string>{"scheduler: firing job combo_auto_follow (定时模拟跟随)",
                                      "scheduler: firing job timeout_position_cleanup (超时持仓清理)"}));
}

TEST_F(SchedulerThread, DisabledAndNotDueJobsAreSkipped) {
  list_jobs(*clock);
  save_job("combo_auto_follow", "* * * * * *", false, *clock);
  record_job_result("timeout_position_cleanup", "success", "m", 1, *clock);
  run_ticks(2, noting_ops());
  // Only the start-up run.
  EXPECT_EQ(done_events(), (std::vector<std::string>{"timeout_position_cleanup"}));
}

TEST_F(SchedulerThread, FailuresAreLoggedAndTheLoopGoesOn) {
  {
    sqlite::Db db = open_backtest_db();
    mark_trades_full_sync_done(db, 1);
  }
  list_jobs(*clock);
  save_job("combo_auto_follow", "* * * * * *", true, *clock);
  // Tick 1: scheduler.db cannot be opened. Ticks 2 and 3: the combo work's task fails, so nothing is
  // recorded and the job is due again at the next tick.
  SchedulerNeighbours ops = noting_ops();
  int combo_runs = 0;
  ops.list_combo_strategies = [&](std::string_view) -> std::vector<StrategySummary> {
    ++combo_runs;
    throw std::runtime_error("worker lost");
  };
  const std::filesystem::path moved = db_path().string() + ".away";
  log::ScopedCapture capture;
  run_ticks(3, ops, [&](int tick) {
    if (tick == 1) {
      std::filesystem::rename(db_path(), moved);
      std::filesystem::create_directories(db_path());
    } else if (tick == 2) {
      std::filesystem::remove(db_path());
      std::filesystem::rename(moved, db_path());
    }
  });
  EXPECT_EQ(combo_runs, 2);
  std::vector<std::string> warnings;
  for (const auto& r : capture.sink().records())
    if (r.target == kSchedulerLogTarget && r.level == log::Level::Warn) warnings.push_back(r.message);
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "scheduler: load jobs failed: SQLITE_ERROR: unable to open database file",
                          "scheduler: job combo_auto_follow failed: TASK_ERROR: task failed: worker lost",
                          "scheduler: job combo_auto_follow failed: TASK_ERROR: task failed: worker lost"}));
}

// The clock set back an hour after both jobs ran at 07:20:47 (an hourly rule): neither runs at once
// (no fire time lies between), nor do they wait until the clock passes 07:20:47 again; each runs once,
// at the first tick after 07:00:00.
TEST_F(SchedulerThread, AClockSetBackRunsEachJobOnceAtTheRulesNextFireTime) {
  {
    sqlite::Db db = open_backtest_db();
    mark_trades_full_sync_done(db, 1);
  }
  at("2027-03-14 07:20:47");
  save_job("combo_auto_follow", "0 0 * * * *", true, *clock);
  save_job("timeout_position_cleanup", "0 0 * * * *", true, *clock);
  record_job_result("combo_auto_follow", "success", "m", 1, *clock);
  // Tick 1 at 07:21:47; the clock goes back an hour before tick 2 (06:22:47); tick 50 is at 07:10:47.
  run_ticks(50, noting_ops(), [&](int tick) {
    if (tick == 2) clock->set_ms(clock->now_ms() - 3'600'000);
  });
  EXPECT_EQ(worked, (std::vector<std::string>{"cleanup@2027-03-14 07:20:47", "combo@2027-03-14 07:00:47",
                                              "cleanup@2027-03-14 07:00:47"}));
}

// scheduler.db refuses every result: each run is logged and announced with an alert saying so, and the
// thread remembers it, so the clean-up (hourly, never stored as run) runs at start and then once at the
// next fire time, not at every tick.
TEST_F(SchedulerThread, ARunWhoseResultCannotBeStoredDoesNotRunAgainBeforeTheNextFireTime) {
  {
    sqlite::Db db = open_backtest_db();
    mark_trades_full_sync_done(db, 1);
  }
  at("2024-03-10 13:58:30");
  save_job("combo_auto_follow", "0 0 * * * *", false, *clock);
  save_job("timeout_position_cleanup", "0 0 * * * *", true, *clock);
  refuse_result_records();
  log::ScopedCapture capture;
  run_ticks(8, noting_ops());  // 13:59:30 to 14:06:30
  EXPECT_EQ(worked, (std::vector<std::string>{"cleanup@2024-03-10 13:58:30", "cleanup@2024-03-10 14:00:30"}));
  const std::string failure = "SQLITE_ERROR: attempt to write a readonly database";
  const auto events = app.events_named("scheduler-job-done");
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) {
    EXPECT_EQ(e.payload["status"], "success");
    EXPECT_EQ(e.payload["alerts"], nlohmann::json::array({"本次运行结果未能保存：" + failure}));
  }
  std::vector<std::string> warnings;
  for (const auto& r : capture.sink().records())
    if (r.target == kSchedulerLogTarget && r.level == log::Level::Warn) warnings.push_back(r.message);
  EXPECT_EQ(warnings, std::vector<std::string>(2, "failed to record job result: " + failure));
  EXPECT_EQ(list_jobs(*clock)[1].last_run_at, std::nullopt);
}

namespace {

// Passes the first wait at once, then holds the thread until it is stopped.
class HoldingSleeper final : public rt::Sleeper {
 public:
  bool sleep_for(milliseconds, std::stop_token stop) override {
    std::unique_lock lk(mu_);
    waits_++;
    cv_.notify_all();
    std::condition_variable_any cv;
    cv.wait(lk, stop, [] { return false; });
    return false;
  }
  bool wait_for_wait() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(20), [&] { return waits_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waits_ = 0;
};

}  // namespace

TEST_F(SchedulerThread, SpawnedThreadRunsTheStartUpCleanupAndStops) {
  auto sleeper = std::make_shared<HoldingSleeper>();
  set_deps(noting_ops(), sleeper);
  rt::BackgroundThread thread = spawn_scheduler_thread(app);
  ASSERT_TRUE(app.wait_for_event("scheduler-job-done"));
  ASSERT_TRUE(sleeper->wait_for_wait());
  thread.stop();
  thread.join();
  EXPECT_EQ(done_events(), (std::vector<std::string>{"timeout_position_cleanup"}));
}
