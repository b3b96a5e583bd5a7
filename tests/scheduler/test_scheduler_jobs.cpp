// The work of the two jobs with scripted neighbouring operations, and their runs: messages, statuses,
// records, events, the job locks and scheduler_run_now.

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>

#include "scheduler/scheduler_fixture.hpp"
#include "services/sync/backtest_db.hpp"
#include "services/sync/trade_store.hpp"
#include "utils/log.hpp"

using namespace corvane;
using namespace corvane::scheduler_test;
using OJ = nlohmann::ordered_json;
using Lists = std::vector<std::vector<std::string>>;

namespace {

// These tests drive both jobs with scripted neighbouring operations, so each branch can be forced
// and each call observed. The Script member hands its closures to the app through set_deps; a job
// calls them, they note the call, and then throw or return what the test put into the maps.
// Results are checked in the work functions' outcomes, in the run event, in the job's stored row
// and in the announced event. The full-sync flag in backtest.db decides whether a job gets as far
// as the per-module operations, so tests set it before they run a job. Later tests swap in other
// operations or clocks to check run lengths, unexpected exceptions and the job lock.
StrategySummary strategy(std::string name, uint64_t runs) {
  StrategySummary s;
  s.strategy_name = std::move(name);
  s.run_count = runs;
  return s;
}

// Entry i holds the pair s<i>, t<i>, so recommending(2) gives {s0, t0} and {s1, t1}, and a written
// list can be checked for content and order.
ComboAutoResult recommending(std::size_t n) {
  ComboAutoResult r;
  for (std::size_t i = 0; i < n; ++i) {
    ComboAutoEntry e;
    e.strategies = {"s" + std::to_string(i), "t" + std::to_string(i)};
    r.recommended.push_back(e);
  }
  return r;
}

// Scripted neighbours: what each module lists, searches and writes, with every call noted.
struct Script {
  // A module without an entry lists no strategies, since operator[] creates an empty vector; the
  // job then reports its pool as too small.
  std::map<std::string, std::vector<StrategySummary>> strategies;
  std::map<std::string, AppError> list_errors;
  std::map<std::string, ComboAutoResult> results;
  std::map<std::string, AppError> search_errors;
  std::map<std::string, AppError> write_errors;
  // Modules left out count as 0 deleted positions.
  std::map<std::string, uint64_t> zombies;
  std::map<std::string, AppError> zombie_errors;
  std::optional<AppError> purge_error;
  uint64_t purged = 0;

  // Guards calls and written, since jobs may run on another thread than the test's.
  std::mutex mu;
  std::vector<std::string> calls;
  std::map<std::string, Lists> written;

  void note(std::string c) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(c));
  }

  // The closures capture this, so the Script must outlive every holder of the returned operations.
  // In return, values set after set_deps take effect at the next call.
  SchedulerNeighbours ops() {
    SchedulerNeighbours o;
    o.list_combo_strategies = [this](std::string_view m) {
      // Noted before the error check, here and in the other closures, so a call that fails still
      // shows up in calls.
      note("list " + std::string(m));
      if (auto it = list_errors.find(std::string(m)); it != list_errors.end()) throw it->second;
      return strategies[std::string(m)];
    };
    o.run_combo_auto_search = [this](AppHandle&, std::string_view m, const std::vector<std::string>& names,
                                     int64_t tolerance, uint32_t min) {
      // For agu with the pool x, y, z the note reads "search agu 1800 2 x y z": module, tolerance,
      // minimum, then the names in the order given.
      std::string c =
          "search " + std::string(m) + " " + std::to_string(tolerance) + " " + std::to_string(min);
      for (const auto& n : names) c += " " + n;
      note(c);
      if (auto it = search_errors.find(std::string(m)); it != search_errors.end()) throw it->second;
      return results[std::string(m)];
    };
    o.write_auto_combo_follow = [this](std::string_view m, const Lists& lists) {
      note("write " + std::string(m));
      if (auto it = write_errors.find(std::string(m)); it != write_errors.end()) throw it->second;
      // The lock is taken only after note has returned. std::mutex is not recursive, so holding it
      // across that call would lock it twice on one thread.
      std::lock_guard lk(mu);
      written[std::string(m)] = lists;
    };
    o.cleanup_zombie_positions = [this](std::string_view m) {
      note("zombies " + std::string(m));
      if (auto it = zombie_errors.find(std::string(m)); it != zombie_errors.end()) throw it->second;
      return zombies[std::string(m)];
    };
    o.purge_timeout_records = [this]() -> uint64_t {
      note("purge");
      if (purge_error) throw *purge_error;
      return purged;
    };
    return o;
  }
};

class SchedulerJobs : public SchedulerFixture {
 protected:
  Script script;

  SchedulerJobs() {
    copy_template_databases();
    set_deps(script.ops());
  }

  void set_synced(bool done) {
    sqlite::Db db = open_backtest_db();
    mark_trades_full_sync_done(db, done ? 1 : 0);
  }
  ScheduledJob job(std::string_view id) {
    for (auto& j : list_jobs(*clock))
      if (j.id == id) return j;
    // A fatal ASSERT cannot be used in a function that returns a value, so the failure is recorded
    // and an empty job is returned.
    ADD_FAILURE() << "no job " << id;
    return {};
  }
};

// The modules stand in the order in which the job visits them, joined by the full-width semicolon.
const std::string kNotSynced =
    "coin：详单未全量同步，跳过；agu：详单未全量同步，跳过；futures：详单未全量同步，跳过；"
    "bond：详单未全量同步，跳过；cb：详单未全量同步，跳过";

}  // namespace

TEST_F(SchedulerJobs, ComboJobBeforeTheFullSyncSkipsEveryModule) {
  set_synced(false);
  const JobRunEvent e = run_job(app, "combo_auto_follow");
  EXPECT_EQ(e.job_id, "combo_auto_follow");
  // Every module passed over: the run did none of its work and says so.
  EXPECT_EQ(e.status, "success");
  EXPECT_EQ(e.message, "完成：跟随 0 组（" + kNotSynced + "）");
  EXPECT_EQ(e.started_at, clock->now_ms());
  EXPECT_EQ(e.duration_ms, 0);
  // The sync flag is checked before a module's strategies are listed, so not even a listing was
  // noted.
  EXPECT_TRUE(script.calls.empty());

  // Recorded in the table and announced with the same values.
  const ScheduledJob j = job("combo_auto_follow");
  EXPECT_EQ(j.last_status, "success");
  EXPECT_EQ(j.last_message, e.message);
  EXPECT_EQ(j.last_run_duration_ms, 0);
  // The row stores the start in seconds, while the event's started_at is in milliseconds.
  EXPECT_EQ(j.last_run_at, clock->now_secs());
  const auto events = app.events_named("scheduler-job-done");
  ASSERT_EQ(events.size(), 1u);
  // Comparing the dumped text also pins the order of the members, which comparing single fields
  // would not. The message can be inserted as it stands because it holds nothing JSON would
  // escape.
  EXPECT_EQ(events[0].payload.dump(), R"({"job_id":"combo_auto_follow","status":"success","message":")" +
                                          e.message + R"(","started_at":)" + std::to_string(e.started_at) +
                                          R"(,"duration_ms":0,"alerts":[]})");
}

TEST_F(SchedulerJobs, ComboJobLinesForEachWayAModuleEnds) {
  set_synced(true);
  // coin: three strategies, one with 20 runs or more. agu: three combos written. futures: the search
  // fails. bond: nothing recommended. cb: the write fails.
  script.strategies["coin"] = {strategy("a", 20), strategy("b", 19), strategy("c", 0)};
  // Only strategies with at least 20 runs enter the pool: low, with 3, drops out and x, y and z
  // are searched in the order listed.
  script.strategies["agu"] = {strategy("x", 25), strategy("low", 3), strategy("y", 20), strategy("z", 400)};
  script.results["agu"] = recommending(3);
  script.strategies["futures"] = {strategy("f1", 20), strategy("f2", 20)};
  script.search_errors["futures"] = AppError("INVALID_INPUT", "没有任何标的有 ≥ 2 个策略，无法组成共振组合");
  script.strategies["bond"] = {strategy("b1", 30), strategy("b2", 30)};
  script.results["bond"] = recommending(0);
  script.strategies["cb"] = {strategy("c1", 30), strategy("c2", 30)};
  script.results["cb"] = recommending(4);
  script.write_errors["cb"] = AppError("SQLITE_ERROR", "database is locked");

  log::ScopedCapture capture;
  const ComboFollowOutcome out = combo_auto_follow_work(app);
  const std::vector<std::string> lines = {
      "coin：策略池不足，跳过",
      "agu：跟随 3 组",
      "futures：自动模拟失败 没有任何标的有 ≥ 2 个策略，无法组成共振组合",
      "bond：无满足条件的推荐组合，保留原跟随",
      "cb：写入跟随失败 database is locked",
  };
  // Three combinations were followed, all from agu, and two modules failed: futures in the search
  // and cb in the write. A pool that is too small or an empty recommendation does not count as a
  // failure.
  EXPECT_EQ(out, (ComboFollowOutcome{lines, 3, 2}));
  // The calls show where each module stopped: coin after its listing, futures and bond after the
  // search. The write for cb is noted although it threw.
  EXPECT_EQ(script.calls, (std::vector<std::string>{
                              "list coin", "list agu", "search agu 1800 2 x y z", "write agu", "list futures",
                              "search futures 1800 2 f1 f2", "list bond", "search bond 1800 2 b1 b2",
                              "list cb", "search cb 1800 2 c1 c2", "write cb"}));
  EXPECT_EQ(script.written["agu"], (Lists{{"s0", "t0"}, {"s1", "t1"}, {"s2", "t2"}}));
  EXPECT_EQ(script.written.count("bond"), 0u);  // its follows stay as they were
  std::vector<std::string> started;
  // Filtering by target and level keeps other log lines out. coin has no line, as it was skipped
  // before a search began.
  for (const auto& r : capture.sink().records())
    if (r.target == kSchedulerLogTarget && r.level == log::Level::Info) started.push_back(r.message);
  EXPECT_EQ(started, (std::vector<std::string>{"combo_auto_follow: module=agu pool=3 开始自动模拟",
                                               "combo_auto_follow: module=futures pool=2 开始自动模拟",
                                               "combo_auto_follow: module=bond pool=2 开始自动模拟",
                                               "combo_auto_follow: module=cb pool=2 开始自动模拟"}));

  const JobRunEvent e = run_combo_auto_follow_job(app);
  // Two failed modules make the whole run an error, even though agu's three combinations were
  // written.
  EXPECT_EQ(e.status, "error");
  std::string joined;
  for (const auto& l : lines) joined += (joined.empty() ? "" : "；") + l;
  EXPECT_EQ(e.message, "完成：跟随 3 组（" + joined + "）；失败 2 项");
}

TEST_F(SchedulerJobs, ComboJobCountsEveryWrittenCombination) {
  set_synced(true);
  script.strategies["agu"] = {strategy("x", 20), strategy("y", 20)};
  script.results["agu"] = recommending(3);
  script.strategies["cb"] = {strategy("x", 20), strategy("y", 20)};
  script.results["cb"] = recommending(4);
  const JobRunEvent e = run_job(app, "combo_auto_follow");
  EXPECT_EQ(e.status, "success");
  // The total adds up combinations, not modules: 3 from agu and 4 from cb give 7. The three
  // skipped modules leave the status a success.
  EXPECT_EQ(e.message,
            "完成：跟随 7 组（coin：策略池不足，跳过；agu：跟随 3 "
            "组；futures：策略池不足，跳过；bond：策略池不足，跳过；"
            "cb：跟随 4 组）");
}

TEST_F(SchedulerJobs, AFailedListingEndsTheComboJobAndKeepsEarlierFollows) {
  set_synced(true);
  for (const char* m : {"coin", "agu", "futures", "bond", "cb"}) {
    script.strategies[m] = {strategy("x", 20), strategy("y", 20)};
    script.results[m] = recommending(1);
  }
  // futures is third in the order, so coin and agu are finished when the listing throws.
  script.list_errors["futures"] = AppError("SQLITE_ERROR", "no such table: future_runs");
  // An error from the listing leaves the work function as an exception, unlike one from the search
  // or the write, which becomes a line for that module while the others go on.
  AppError e = error_of([&] { combo_auto_follow_work(app); });
  EXPECT_EQ(e, AppError("SQLITE_ERROR", "no such table: future_runs"));
  EXPECT_EQ(script.written.size(), 2u);  // coin and agu
  EXPECT_EQ(script.calls.back(), "list futures");

  script.written.clear();
  const JobRunEvent run = run_job(app, "combo_auto_follow");
  EXPECT_EQ(run.status, "error");
  // As the work threw, there are no module lines to report, and the message is the error's code
  // and text.
  EXPECT_EQ(run.message, "SQLITE_ERROR: no such table: future_runs");
  EXPECT_EQ(job("combo_auto_follow").last_message, run.message);
  // One event after two calls: the work function called directly above announces nothing, only the
  // run around it does.
  EXPECT_EQ(app.events_named("scheduler-job-done").size(), 1u);
  EXPECT_EQ(script.written.size(), 2u);
}

TEST_F(SchedulerJobs, UnopenableMirror) {
  std::filesystem::remove(app_data.app_dir() / "backtest.db");
  // A directory in the file's place makes SQLite fail to open it.
  std::filesystem::create_directories(app_data.app_dir() / "backtest.db");
  const ComboFollowOutcome out = combo_auto_follow_work(app);
  ASSERT_EQ(out.lines.size(), 5u);
  // A mirror that cannot be opened counts as a failure for each of the five modules, whereas an
  // unfinished sync counts as none.
  EXPECT_EQ(out.failed, 5u);
  EXPECT_EQ(out.lines[0], "coin：无法打开镜像库 unable to open database file");
  EXPECT_EQ(out.lines[4], "cb：无法打开镜像库 unable to open database file");

  script.purged = 2;
  const TimeoutCleanupOutcome clean = timeout_cleanup_work(script.ops());
  // The purge comes before the mirror is needed, so its 2 records are counted although no module's
  // positions were looked at.
  EXPECT_EQ(clean, (TimeoutCleanupOutcome{{"无法打开本地镜像库：unable to open database file"}, 0, 2}));
  EXPECT_EQ(script.calls, (std::vector<std::string>{"purge"}));

  // Both runs failed their work, whatever the clean-up purged before.
  EXPECT_EQ(run_job(app, "combo_auto_follow").status, "error");
  const JobRunEvent run = run_job(app, "timeout_position_cleanup");
  EXPECT_EQ(run.status, "error");
  EXPECT_EQ(run.message,
            "完成：删除僵尸开仓 0 条、历史 timeout 记录 2 条；告警 1 条：无法打开本地镜像库：unable to open "
            "database file");
}

TEST_F(SchedulerJobs, CleanupWork) {
  script.purged = 4;
  set_synced(false);
  // Before the full sync: the timeout purge runs, no position is deleted.
  EXPECT_EQ(timeout_cleanup_work(script.ops()),
            (TimeoutCleanupOutcome{{"本地 D1 镜像尚未完成整轮同步，本次跳过（避免误删）"}, 0, 4, true}));
  EXPECT_EQ(script.calls, (std::vector<std::string>{"purge"}));
  // The positions were skipped (a success that says so); the alert is written out in the message, which the
  // job's record keeps, and carried as a list by the run.
  JobRunEvent e = run_job(app, "timeout_position_cleanup");
  EXPECT_EQ(e.status, "success");
  EXPECT_EQ(e.message,
            "完成：删除僵尸开仓 0 条、历史 timeout 记录 4 条；告警 1 条：本地 D1 "
            "镜像尚未完成整轮同步，本次跳过（避免误删）");
  EXPECT_EQ(e.alerts, std::vector<std::string>{"本地 D1 镜像尚未完成整轮同步，本次跳过（避免误删）"});
  EXPECT_EQ(job("timeout_position_cleanup").last_status, "success");
  EXPECT_EQ(job("timeout_position_cleanup").last_message, e.message);

  // After it: every module in order; a failing module is an alert and the others go on.
  set_synced(true);
  script.calls.clear();
  // With agu throwing and bond not listed, the deletions add up to 2 + 1 + 0 + 5 = 8.
  script.zombies = {{"coin", 2}, {"futures", 1}, {"cb", 5}};
  script.zombie_errors["agu"] = AppError("SQLITE_ERROR", "disk I/O error");
  EXPECT_EQ(timeout_cleanup_work(script.ops()), (TimeoutCleanupOutcome{{"agu: disk I/O error"}, 8, 4}));
  EXPECT_EQ(script.calls, (std::vector<std::string>{"purge", "zombies coin", "zombies agu", "zombies futures",
                                                    "zombies bond", "zombies cb"}));
  // A module that failed fails the run; two alerts are joined as the message's lines are.
  script.zombie_errors["bond"] = AppError("SQLITE_ERROR", "database is locked");
  e = run_job(app, "timeout_position_cleanup");
  EXPECT_EQ(e.status, "error");
  EXPECT_EQ(
      e.message,
      "完成：删除僵尸开仓 8 条、历史 timeout 记录 4 条；告警 2 条：agu: disk I/O error；bond: database is "
      "locked");
  EXPECT_EQ(e.alerts, (std::vector<std::string>{"agu: disk I/O error", "bond: database is locked"}));

  // A failed purge is logged and counts 0.
  script.zombie_errors.clear();
  // A failed purge does not turn the run into an error and raises no alert; it shows only in the
  // log and as a count of 0.
  script.purge_error = AppError("SQLITE_ERROR", "database is locked");
  log::ScopedCapture capture;
  e = run_timeout_cleanup_job(app);
  EXPECT_EQ(e.status, "success");
  EXPECT_EQ(e.message, "完成：删除僵尸开仓 8 条、历史 timeout 记录 0 条");
  EXPECT_TRUE(capture.sink().contains(
      log::Level::Warn, "cleanup historic timeout records failed: SQLITE_ERROR: database is locked"));
}

TEST_F(SchedulerJobs, RunNowCommand) {
  set_synced(false);
  // Saving with enabled set to false shows that the switch does not hold back a run on request.
  save_job("timeout_position_cleanup", "0 0 3 * * *", false, *clock);
  // A disabled job runs on request and is recorded.
  support::CommandAnswer a = call("scheduler_run_now", {{"id", "timeout_position_cleanup"}});
  ASSERT_TRUE(a.resolved) << a.value.dump();
  EXPECT_EQ(
      a.value.dump(),
      R"({"job_id":"timeout_position_cleanup","status":"success","message":"完成：删除僵尸开仓 0 条、历史 )"
      R"(timeout 记录 0 条；告警 1 条：本地 D1 镜像尚未完成整轮同步，本次跳过（避免误删）","started_at":)" +
          std::to_string(clock->now_ms()) +
          R"(,"duration_ms":0,"alerts":["本地 D1 镜像尚未完成整轮同步，本次跳过（避免误删）"]})");
  EXPECT_EQ(job("timeout_position_cleanup").last_status, "success");
  EXPECT_EQ(app.events_named("scheduler-job-done").size(), 1u);

  // Unknown ids fail and emit nothing; a missing id is the shell's argument error.
  app.clear_events();
  // Ids must match exactly: the empty id, another case and a trailing blank are all refused.
  for (const char* id : {"nightly", "", "COMBO_AUTO_FOLLOW", "combo_auto_follow "}) {
    a = call("scheduler_run_now", {{"id", id}});
    EXPECT_FALSE(a.resolved);
    EXPECT_EQ(a.value, (OJ{{"code", "UNKNOWN_JOB"}, {"message", std::string("未知定时任务: ") + id}}));
  }
  a = call("scheduler_run_now", nlohmann::json::object());
  EXPECT_FALSE(a.resolved);
  // The shell's argument error is a plain string, not the object with code and message that the
  // job's own errors give.
  EXPECT_TRUE(a.value.is_string());
  EXPECT_TRUE(app.events().empty());
}

TEST_F(SchedulerJobs, AFailedRecordIsLoggedAndTheRunStillAnnounced) {
  set_synced(false);
  // Creates scheduler.db first, so what follows is a store that worked and then became unusable.
  list_jobs(*clock);
  std::filesystem::remove(db_path());
  std::filesystem::create_directories(db_path());
  log::ScopedCapture capture;
  const JobRunEvent e = run_job(app, "combo_auto_follow");
  EXPECT_EQ(e.status, "success");
  EXPECT_TRUE(capture.sink().contains(
      log::Level::Warn, "failed to record job result: SQLITE_ERROR: unable to open database file"));
  const auto events = app.events_named("scheduler-job-done");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["message"], e.message);

  // The answer and the event say that the result was not stored (the row still shows the run before),
  // as the run's last alert; the status stays the run's own.
  const std::string not_stored = "本次运行结果未能保存：SQLITE_ERROR: unable to open database file";
  // The skipped modules of an unsynced combo run raise no alert, so the storage failure is the
  // only one.
  EXPECT_EQ(e.alerts, std::vector<std::string>{not_stored});
  EXPECT_EQ(events[0].payload, json::to_value(e));
  for (const char* id : {"combo_auto_follow", "timeout_position_cleanup"}) {
    app.clear_events();
    const support::CommandAnswer a = call("scheduler_run_now", {{"id", id}});
    ASSERT_TRUE(a.resolved) << a.value.dump();
    EXPECT_EQ(a.value["status"], "success") << id;
    // Must stop the test when the list is empty, as the next check reads its last element.
    ASSERT_FALSE(a.value["alerts"].empty()) << id;
    // The clean-up job already has its sync alert here, so only the last alert is compared.
    EXPECT_EQ(a.value["alerts"].back(), not_stored) << id;
    ASSERT_EQ(app.events_named("scheduler-job-done").size(), 1u);
    EXPECT_EQ(app.events_named("scheduler-job-done")[0].payload.dump(), a.value.dump());
  }
}

// A run's length comes from the steady clock: the wall clock set back or forward an hour in the middle
// of the work leaves its 3.5 s, stored and announced; its start stays the wall time it began at.
TEST_F(SchedulerJobs, ARunAcrossAClockStepKeepsItsRealLength) {
  set_synced(true);
  for (const char* id : {"combo_auto_follow", "timeout_position_cleanup"}) {
    for (int64_t step : {-3'600'000, 3'600'000}) {
      SchedulerNeighbours ops = script.ops();
      auto work = [this, step] {
        clock->advance_ms(2'000);
        // set_ms moves only the wall clock, advance_ms the steady one too. The steady clock
        // therefore gains 2,000 + 1,500 = 3,500 ms, while the wall clock ends 3,596,500 ms earlier
        // or 3,603,500 ms later than it began.
        clock->set_ms(clock->now_ms() + step);
        clock->advance_ms(1'500);
      };
      ops.list_combo_strategies = [work](std::string_view m) {
        // The listing is called once for each of five modules; without this condition the run
        // would last 17,500 ms.
        if (m == "coin") work();
        return std::vector<StrategySummary>{};
      };
      // The clean-up job does not list strategies but purges once per run, so its clock step goes
      // here.
      ops.purge_timeout_records = [work]() -> uint64_t {
        work();
        return 0;
      };
      set_deps(ops);
      app.clear_events();
      // Read before the run, because the wall clock has been moved by the time it returns.
      const int64_t began = clock->now_ms();
      const JobRunEvent e = run_job(app, id);
      EXPECT_EQ(e.started_at, began) << id << " " << step;
      EXPECT_EQ(e.duration_ms, 3'500) << id << " " << step;
      EXPECT_EQ(job(id).last_run_duration_ms, 3'500) << id << " " << step;
      ASSERT_EQ(app.events_named("scheduler-job-done").size(), 1u);
      EXPECT_EQ(app.events_named("scheduler-job-done")[0].payload["duration_ms"], 3'500);
    }
  }
}

TEST_F(SchedulerJobs, ATaskFailureIsNeitherRecordedNorAnnounced) {
  set_synced(true);
  SchedulerNeighbours ops = script.ops();
  ops.list_combo_strategies = [](std::string_view) -> std::vector<StrategySummary> {
    // Not an AppError, so it is treated as a crash of the task: run_job throws TASK_ERROR and
    // returns no event, where a failed listing gave a run with status error.
    throw std::runtime_error("exploded");
  };
  set_deps(ops);
  list_jobs(*clock);
  const ScheduledJob before = job("combo_auto_follow");
  EXPECT_EQ(error_of([&] { run_job(app, "combo_auto_follow"); }),
            AppError("TASK_ERROR", "task failed: exploded"));
  support::CommandAnswer a = call("scheduler_run_now", {{"id", "combo_auto_follow"}});
  EXPECT_EQ(a.value, (OJ{{"code", "TASK_ERROR"}, {"message", "task failed: exploded"}}));
  EXPECT_EQ(job("combo_auto_follow"), before);
  EXPECT_TRUE(app.events().empty());
  // The lock was let go.
  ASSERT_TRUE(COMBO_AUTO_FOLLOW_LOCK.try_lock());
  // The lock is shared by the whole process, so it must be given back or a later combo run would
  // block.
  COMBO_AUTO_FOLLOW_LOCK.unlock();
}

namespace {

// A manual clock that counts its readings, so a test can wait until a run has taken its start time.
class CountingClock final : public rt::Clock {
 public:
  explicit CountingClock(int64_t ms) : inner_(ms) {}
  int64_t now_ms() const override {
    std::lock_guard lk(mu_);
    ++reads_;
    // Wakes wait_reads, which checks the count again under the same mutex.
    cv_.notify_all();
    return inner_.now_ms();
  }
  // Not counted, so readings for measuring a run's length do not disturb the count that tests wait
  // for.
  int64_t steady_ms() const override { return inner_.steady_ms(); }
  void advance_ms(int64_t ms) { inner_.advance_ms(ms); }
  // Returns false after 20 seconds without the n-th reading, so a run that never starts fails the
  // test instead of hanging it.
  bool wait_reads(int n) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(20), [&] { return reads_ >= n; });
  }
  int reads() const {
    std::lock_guard lk(mu_);
    return reads_;
  }

 private:
  rt::ManualClock inner_;
  // Mutable, as are the two members below, because now_ms is const and still has to count.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable int reads_ = 0;
};

}  // namespace

TEST_F(SchedulerJobs, ASecondRunOfTheSameJobWaitsThenRunsInFull) {
  set_synced(true);
  auto counting = std::make_shared<CountingClock>(clock->now_ms());
  // This reading and those of list_jobs are counted too, which is why the baseline is taken only
  // after the set-up.
  const int64_t t0 = counting->now_ms();
  list_jobs(*counting);
  // The first run stops inside its work until the test lets it go.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> listings{0};
  SchedulerNeighbours ops = script.ops();
  ops.list_combo_strategies = [&, released](std::string_view) {
    // Only the very first listing blocks; the increment lets the first run's other four and all
    // five of the second pass.
    if (listings++ == 0) released.wait();
    return std::vector<StrategySummary>{};
  };
  // Both runs and the clean-up job now read the counting clock.
  app.manage(std::make_shared<SchedulerDeps>(SchedulerDeps{counting, nullptr, ops}));

  const int reads_before = counting->reads();
  auto first = std::async(std::launch::async, [&] { return run_job(app, "combo_auto_follow"); });
  ASSERT_TRUE(counting->wait_reads(reads_before + 1));  // its start time
  while (listings.load() == 0) std::this_thread::yield();
  // The second, on request, takes its start time and waits for the lock.
  auto second = support::start_command(app, table, "scheduler_run_now", {{"id", "combo_auto_follow"}});
  // While the first run is held in its listing, the next reading can only be the second run's
  // start time, taken before it waits for the lock.
  ASSERT_TRUE(counting->wait_reads(reads_before + 2));
  // Another job is not held up by it.
  EXPECT_EQ(run_job(app, "timeout_position_cleanup").status, "success");
  // Both start times are taken and neither run has ended, so these 5,000 ms fall into both
  // lengths.
  counting->advance_ms(5000);
  release.set_value();

  const JobRunEvent a = first.get();
  const support::CommandAnswer b = support::answer_of(second, "scheduler_run_now");
  ASSERT_TRUE(b.resolved) << b.value.dump();
  EXPECT_EQ(a.started_at, t0);
  EXPECT_EQ(a.duration_ms, 5000);
  EXPECT_EQ(b.value["started_at"], t0);
  EXPECT_EQ(b.value["duration_ms"], 5000);  // the wait counts
  // Five modules for each of two runs: the waiting run was neither dropped nor merged into the
  // first.
  EXPECT_EQ(listings.load(), 10);           // both ran every module
  const auto events = app.events_named("scheduler-job-done");
  ASSERT_EQ(events.size(), 3u);
  // The clean-up job finished while the first combo run was still held, so its event comes first;
  // the combo runs follow in the order they got the lock.
  EXPECT_EQ(events[0].payload["job_id"], "timeout_position_cleanup");
  EXPECT_EQ(events[1].payload, json::to_value(a));
  EXPECT_EQ(events[2].payload, b.value);
}
