// scheduler.db: seeding, listing with next fire times, saving, recording; the cron rules of the jobs
// (normalising, due checks); the synchronous commands.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "scheduler/scheduler_fixture.hpp"
#include "utils/json.hpp"
#include "utils/sqlite.hpp"

using namespace corvane;
using namespace corvane::scheduler_test;
using OJ = nlohmann::ordered_json;

namespace {

class SchedulerStore : public SchedulerFixture {};

const ScheduledJob* find_job(const std::vector<ScheduledJob>& jobs, std::string_view id) {
  for (const auto& j : jobs)
    if (j.id == id) return &j;
  return nullptr;
}

}  // namespace

TEST_F(SchedulerStore, FreshFolderListsBothJobsWithTheirSeedValues) {
  const int64_t created = clock->now_secs();  // 2024-03-10 13:25:41
  const std::vector<ScheduledJob> jobs = list_jobs(*clock);
  ASSERT_EQ(jobs.size(), 2u);
  const ScheduledJob combo{
      "combo_auto_follow",
      "定时模拟跟随",
      "自动模拟全部组合 → 固定算法（近90天笔均+家族分散）选出推荐组合并写入模拟盘跟随，默认每 4 小时",
      "0 0 */4 * * *",
      true,
      created,
      std::nullopt,
      std::nullopt,
      std::nullopt,
      utc("2024-03-10 16:00:00"),
      created};
  const ScheduledJob cleanup{"timeout_position_cleanup",
                             "超时持仓清理",
                             "模拟盘持仓超过 48 小时且 D1 查不到逐笔记录时强制平仓",
                             "0 0 3 * * *",
                             true,
                             std::nullopt,
                             std::nullopt,
                             std::nullopt,
                             std::nullopt,
                             utc("2024-03-11 03:00:00"),
                             created};
  EXPECT_EQ(jobs[0], combo);
  EXPECT_EQ(jobs[1], cleanup);

  // The command writes all eleven members in order, absent ones as null.
  support::CommandAnswer a = call("scheduler_get_jobs");
  ASSERT_TRUE(a.resolved) << a.value.dump();
  ASSERT_EQ(a.value.size(), 2u);
  EXPECT_EQ(
      a.value[1].dump(),
      R"({"id":"timeout_position_cleanup","name":"超时持仓清理","description":"模拟盘持仓超过 48 小时且 D1 )"
      R"(查不到逐笔记录时强制平仓","cron":"0 0 3 * * *","enabled":true,"last_run_at":null,"last_status":null,)"
      R"("last_message":null,"last_run_duration_ms":null,"next_run_at":)" +
          std::to_string(utc("2024-03-11 03:00:00")) + R"(,"updated_at":)" + std::to_string(created) + "}");

  // The table as created, and later openings change nothing.
  clock->advance_ms(3'600'000);
  EXPECT_EQ(list_jobs(*clock)[0].last_run_at, created);
  sqlite::Db db = sqlite::Db::open(db_path());
  EXPECT_EQ(db.query_value<std::string>("SELECT sql FROM sqlite_master WHERE name = 'scheduled_jobs'"),
            "CREATE TABLE scheduled_jobs (\n"
            "            id TEXT PRIMARY KEY,\n"
            "            name TEXT NOT NULL,\n"
            "            description TEXT NOT NULL DEFAULT '',\n"
            "            cron TEXT NOT NULL,\n"
            "            enabled INTEGER NOT NULL DEFAULT 1,\n"
            "            last_run_at INTEGER,\n"
            "            last_status TEXT,\n"
            "            last_message TEXT,\n"
            "            last_run_duration_ms INTEGER,\n"
            "            updated_at INTEGER\n"
            "        )");
}

TEST_F(SchedulerStore, DeletedRowsAndFileComeBackWithSeedValues) {
  list_jobs(*clock);
  record_job_result("timeout_position_cleanup", "success", "done", 12, *clock);
  at("2024-03-11 08:00:00");
  sqlite3_cli(db_path(), "DELETE FROM scheduled_jobs WHERE id = 'combo_auto_follow';");
  std::vector<ScheduledJob> jobs = list_jobs(*clock);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].last_run_at, clock->now_secs());
  EXPECT_EQ(jobs[1].last_message, "done");  // the other row is kept

  std::filesystem::remove(db_path());
  jobs = list_jobs(*clock);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[1].last_message, std::nullopt);
  EXPECT_EQ(jobs[1].updated_at, clock->now_secs());
}

TEST_F(SchedulerStore, FirstOpeningsAtTheSameTimeAllSucceed) {
  // Every thread finds the rows missing and inserts them; none may fail on the key of another.
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      try {
        if (list_jobs(*clock).size() != 2) ++failures;
      } catch (const AppError&) {
        ++failures;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(sqlite::Db::open(db_path()).query_value<int64_t>("SELECT COUNT(*) FROM scheduled_jobs"), 2);
}

TEST_F(SchedulerStore, SaveJobNormalisesAndKeepsTheLastRun) {
  record_job_result("combo_auto_follow", "error", "boom", 77, *clock);
  const int64_t recorded = clock->now_secs();
  clock->advance_ms(5000);

  support::CommandAnswer a =
      call("scheduler_save_job", {{"id", "combo_auto_follow"}, {"cron", "0 */2 * * *"}, {"enabled", true}});
  ASSERT_TRUE(a.resolved) << a.value.dump();
  EXPECT_EQ(a.value["cron"], "0 0 */2 * * *");
  EXPECT_EQ(a.value["next_run_at"], utc("2024-03-10 14:00:00"));  // after the last run
  EXPECT_EQ(a.value["updated_at"], clock->now_secs());

  ScheduledJob saved = save_job("combo_auto_follow", "  0 0 3 * * *\t", false, *clock);
  EXPECT_EQ(saved.cron, "0 0 3 * * *");
  EXPECT_FALSE(saved.enabled);
  EXPECT_EQ(saved.next_run_at, std::nullopt);
  EXPECT_EQ(saved.last_run_at, recorded);
  EXPECT_EQ(saved.last_status, "error");
  EXPECT_EQ(saved.last_message, "boom");
  EXPECT_EQ(saved.last_run_duration_ms, 77);
  EXPECT_EQ(saved.name, "定时模拟跟随");
  EXPECT_EQ(list_jobs(*clock)[0], saved);
}

TEST_F(SchedulerStore, SaveJobRefusals) {
  list_jobs(*clock);
  struct Case {
    std::string id, cron;
    const char* code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"combo_auto_follow", "", "INVALID_CRON", "cron 表达式不能为空"},
      {"combo_auto_follow", "  \t ", "INVALID_CRON", "cron 表达式不能为空"},
      {"combo_auto_follow", "\u3000", "INVALID_CRON", "cron 表达式不能为空"},
      {"combo_auto_follow", " every day ", "INVALID_CRON", "无效的 cron 表达式:  every day "},
      {"combo_auto_follow", "0 3 * *", "INVALID_CRON", "无效的 cron 表达式: 0 3 * *"},
      {"combo_auto_follow", "0 0 0 1 1 * 2030", "INVALID_CRON", "无效的 cron 表达式: 0 0 0 1 1 * 2030"},
      {"nightly", "0 0 3 * * *", "UNKNOWN_JOB", "未知定时任务: nightly"},
      {"Combo_Auto_Follow", "0 0 3 * * *", "UNKNOWN_JOB", "未知定时任务: Combo_Auto_Follow"},
      {"nightly", "bad", "INVALID_CRON", "无效的 cron 表达式: bad"},
  };
  for (const auto& c : cases) {
    support::CommandAnswer a =
        call("scheduler_save_job", {{"id", c.id}, {"cron", c.cron}, {"enabled", true}});
    EXPECT_FALSE(a.resolved) << c.id << " " << c.cron;
    EXPECT_EQ(a.value, (OJ{{"code", c.code}, {"message", c.message}})) << c.id << " " << c.cron;
  }
  // Nothing was written.
  const std::vector<ScheduledJob> jobs = list_jobs(*clock);
  EXPECT_EQ(jobs[0].cron, "0 0 */4 * * *");
  EXPECT_EQ(jobs[0].updated_at, jobs[0].last_run_at);

  // Arguments missing or of the wrong type are refused before the body runs.
  for (const auto& args :
       {nlohmann::json{{"id", "combo_auto_follow"}, {"cron", "0 0 3 * * *"}},
        nlohmann::json{{"id", "combo_auto_follow"}, {"cron", "0 0 3 * * *"}, {"enabled", 1}},
        nlohmann::json{{"id", 5}, {"cron", "0 0 3 * * *"}, {"enabled", true}}}) {
    support::CommandAnswer a = call("scheduler_save_job", args);
    EXPECT_FALSE(a.resolved);
    EXPECT_TRUE(a.value.is_string()) << a.value.dump();
  }
}

TEST_F(SchedulerStore, RowsThatDoNotReadAreLeftOut) {
  // Written by another tool: a table without the constraints, a text switch, a NULL cron, a status of
  // the wrong kind, and a rule that does not parse.
  std::filesystem::create_directories(app_data.app_dir());
  sqlite3_cli(
      db_path(),
      "CREATE TABLE scheduled_jobs (id TEXT PRIMARY KEY, name TEXT, description TEXT, cron TEXT, enabled, "
      "last_run_at INTEGER, last_status, last_message TEXT, last_run_duration_ms INTEGER, updated_at "
      "INTEGER);"
      "INSERT INTO scheduled_jobs VALUES ('combo_auto_follow','n','d','0 0 */4 * * "
      "*','yes',NULL,NULL,NULL,NULL,1);"
      "INSERT INTO scheduled_jobs VALUES ('a_null_cron','n','d',NULL,1,NULL,NULL,NULL,NULL,1);"
      "INSERT INTO scheduled_jobs VALUES ('b_status','n','d','0 0 3 * * *',1,NULL,5,NULL,NULL,1);"
      "INSERT INTO scheduled_jobs VALUES ('c_bad_cron','n','d','at noon',1,NULL,NULL,NULL,NULL,1);"
      "INSERT INTO scheduled_jobs VALUES ('d_real_time','n','d','0 0 3 * * *',1,1.5,NULL,NULL,NULL,1);");
  const std::vector<ScheduledJob> jobs = list_jobs(*clock);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].id, "c_bad_cron");
  EXPECT_TRUE(jobs[0].enabled);
  EXPECT_EQ(jobs[0].next_run_at, std::nullopt);  // never due, no error
  EXPECT_FALSE(is_job_due(jobs[0].cron, std::nullopt, *clock));
  EXPECT_EQ(jobs[1].id, "timeout_position_cleanup");
  // The unreadable combo row keeps its place (it is not seeded again); saving it writes a readable
  // switch over the text one.
  support::CommandAnswer a =
      call("scheduler_save_job", {{"id", "combo_auto_follow"}, {"cron", "0 0 1 * * *"}, {"enabled", true}});
  ASSERT_TRUE(a.resolved) << a.value.dump();
  EXPECT_EQ(a.value["cron"], "0 0 1 * * *");
  EXPECT_EQ(a.value["name"], "n");
  EXPECT_EQ(list_jobs(*clock).size(), 3u);
}

TEST_F(SchedulerStore, AFailingReadFailsTheListInsteadOfShorteningIt) {
  // A table whose third row cannot be read by SQLite itself: the first two come back, then the step
  // fails. The listing must report that, not pass the two rows off as the whole table.
  std::filesystem::create_directories(app_data.app_dir());
  sqlite3_cli(
      db_path(),
      "CREATE TABLE jobs_data (id TEXT PRIMARY KEY, name TEXT, description TEXT, cron TEXT, enabled INTEGER, "
      "last_run_at INTEGER, last_status TEXT, last_message TEXT, last_run_duration_ms INTEGER, updated_at "
      "INTEGER);"
      "INSERT INTO jobs_data (id, name, description, cron, enabled) VALUES "
      "('combo_auto_follow','n','d','0 0 */4 * * *',1), ('timeout_position_cleanup','n','d','0 0 3 * * *',1),"
      "('zz','n','d','0 0 3 * * *',1);"
      "CREATE VIEW scheduled_jobs AS SELECT id, name, description, cron, "
      "CASE WHEN id = 'zz' THEN abs(-9223372036854775807 - enabled) ELSE enabled END AS enabled, "
      "last_run_at, "
      "last_status, last_message, last_run_duration_ms, updated_at FROM jobs_data;");
  const AppError e = error_of([&] { list_jobs(*clock); });
  EXPECT_EQ(e, AppError("SQLITE_ERROR", "integer overflow"));
  support::CommandAnswer a = call("scheduler_get_jobs");
  EXPECT_FALSE(a.resolved);
  EXPECT_EQ(a.value, (OJ{{"code", "SQLITE_ERROR"}, {"message", "integer overflow"}}));
}

TEST_F(SchedulerStore, StoreFailures) {
  {
    // The data folder cannot be created: a file stands where a parent folder should be.
    const std::filesystem::path file = app_data.base() / "file";
    std::fclose(std::fopen(file.c_str(), "w"));
    support::ScopedEnv env("XDG_DATA_HOME", (file / "data").c_str());
    const AppError e = error_of([&] { list_jobs(*clock); });
    EXPECT_EQ(e.code, "IO_ERROR");
  }

  // scheduler.db cannot be opened.
  std::filesystem::create_directories(db_path());
  AppError e = error_of([&] { list_jobs(*clock); });
  EXPECT_EQ(e, AppError("SQLITE_ERROR", "unable to open database file"));
  e = error_of([&] { record_job_result("combo_auto_follow", "success", "m", 1, *clock); });
  EXPECT_EQ(e.code, "SQLITE_ERROR");
}

TEST_F(SchedulerStore, RecordJobResult) {
  list_jobs(*clock);
  clock->advance_ms(90'500);
  record_job_result("timeout_position_cleanup", "success", "完成", 1234, *clock);
  record_job_result("nightly", "success", "ignored", 1, *clock);  // no such row: nothing changes
  const std::vector<ScheduledJob> jobs = list_jobs(*clock);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[1].last_run_at, clock->now_secs());
  EXPECT_EQ(jobs[1].updated_at, clock->now_secs());
  EXPECT_EQ(jobs[1].last_status, "success");
  EXPECT_EQ(jobs[1].last_message, "完成");
  EXPECT_EQ(jobs[1].last_run_duration_ms, 1234);
  EXPECT_EQ(jobs[1].next_run_at, utc("2024-03-11 03:00:00"));  // from the last run
  EXPECT_EQ(jobs[1].cron, "0 0 3 * * *");
}

TEST(SchedulerCron, Normalize) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> ok = {
      {"0 */5 * * *", "0 0 */5 * * *"},         {"  0 0 3 * * *  ", "0 0 3 * * *"},
      {"\u3000 0 0 3 * * * \n", "0 0 3 * * *"}, {"0 0 3 * * *", "0 0 3 * * *"},
      {"0  0 3 * * MON", "0  0 3 * * MON"},  // inner blanks kept
      {"*/10 * * * * *", "*/10 * * * * *"},
  };
  for (const auto& c : ok) EXPECT_EQ(normalize_cron(c.in), c.out) << c.in;
  EXPECT_EQ(error_of([] { normalize_cron("every day"); }),
            AppError("INVALID_CRON", "无效的 cron 表达式: every day"));
  EXPECT_EQ(error_of([] { normalize_cron(" bad "); }), AppError("INVALID_CRON", "无效的 cron 表达式:  bad "));
  EXPECT_EQ(error_of([] { normalize_cron("0 3 * *"); }).code, "INVALID_CRON");
  EXPECT_EQ(error_of([] { normalize_cron(""); }), AppError("INVALID_CRON", "cron 表达式不能为空"));
  EXPECT_EQ(cron_for_schedule(" 0 3 * * * "), "0 0 3 * * *");
  EXPECT_EQ(cron_for_schedule(" at noon "), " at noon ");
}

TEST(SchedulerCron, DueTable) {
  struct Case {
    const char* cron;
    std::optional<std::string> last_run;
    std::string now;
    bool due;
  };
  const std::vector<Case> cases = {
      // a run just before the fire time: due from that fire time on
      {"0 0 3 * * *", "2024-03-10 02:59:59", "2024-03-10 02:59:59", false},
      {"0 0 3 * * *", "2024-03-10 02:59:59", "2024-03-10 03:00:00", true},
      {"0 0 3 * * *", "2024-03-10 02:59:59", "2024-03-10 17:00:00", true},
      // a run at the fire time: not due before the next day's
      {"0 0 3 * * *", "2024-03-10 03:00:00", "2024-03-10 03:00:59", false},
      {"0 0 3 * * *", "2024-03-10 03:00:00", "2024-03-11 02:59:59", false},
      {"0 0 3 * * *", "2024-03-10 03:00:00", "2024-03-11 03:00:00", true},
      // never run: a daily rule is due at any time of day
      {"0 0 3 * * *", std::nullopt, "2024-03-10 00:00:00", true},
      {"0 0 3 * * *", std::nullopt, "2024-03-10 02:59:59", true},
      {"0 0 3 * * *", std::nullopt, "2024-03-10 03:00:00", true},
      {"0 0 3 * * *", std::nullopt, "2024-03-10 23:59:59", true},
      // never run, weekly rule whose last fire time was two days ago (Monday; now Wednesday)
      {"0 0 9 * * MON", std::nullopt, "2024-03-13 10:00:00", false},
      {"0 0 9 * * MON", std::nullopt, "2024-03-18 09:00:00", true},
      // a last run a week back: due at once
      {"0 0 */4 * * *", "2024-03-03 12:00:00", "2024-03-10 13:00:00", true},
      // a five-field stored rule is read with a seconds field
      {"0 3 * * *", "2024-03-10 02:59:59", "2024-03-10 03:00:00", true},
      // a rule that does not parse or never fires
      {"at noon", std::nullopt, "2024-03-10 12:00:00", false},
      {"0 0 0 30 2 *", std::nullopt, "2024-03-10 12:00:00", false},
      // a last run later than now (the clock was set back): taken as now, so not due now
      {"0 0 3 * * *", "2024-03-12 03:00:00", "2024-03-10 12:00:00", false},
      {"0 0 9 * * MON", "2024-03-20 03:00:00", "2024-03-13 10:00:00", false},
      {"* * * * * *", "2024-03-10 12:00:01", "2024-03-10 12:00:00", false},
  };
  for (const auto& c : cases) {
    rt::ManualClock clock(utc(c.now) * 1000);
    std::optional<int64_t> last = c.last_run ? std::optional<int64_t>(utc(*c.last_run)) : std::nullopt;
    EXPECT_EQ(is_job_due(c.cron, last, clock), c.due)
        << c.cron << " last " << c.last_run.value_or("never") << " now " << c.now;
  }
  // Milliseconds of now count: 02:59:59.999 is before the fire time.
  rt::ManualClock clock(utc("2024-03-10 03:00:00") * 1000 - 1);
  EXPECT_FALSE(is_job_due("0 0 3 * * *", utc("2024-03-10 02:59:59"), clock));
  // A last run outside the calendar is taken as none.
  EXPECT_TRUE(is_job_due("0 0 3 * * *", INT64_MIN, clock));
}

// The scheduler thread's due check, at a tick every minute from now on, for a last run in the past and
// one an hour or a day ahead of the clock (set back after that run, or before a start): a run ahead is
// taken as now, so the job is first due at the rule's first fire time after now; neither at once nor
// only once the clock has caught up with that run.
TEST(SchedulerCron, ALastRunAheadOfTheClockIsTakenAsNow) {
  struct Case {
    const char* cron;
    const char* last_run;
    const char* first_due;  // the first tick at which the job is due
  };
  const std::vector<Case> cases = {
      {"0 0 * * * *", "2024-03-10 11:25:41", "2024-03-10 13:25:41"},  // 12:00 passed already
      {"0 0 * * * *", "2024-03-10 14:25:41", "2024-03-10 14:00:41"},
      {"0 0 * * * *", "2024-03-11 13:25:41", "2024-03-10 14:00:41"},
      {"0 0 3 * * *", "2024-03-10 11:25:41", "2024-03-11 03:00:41"},
      {"0 0 3 * * *", "2024-03-10 14:25:41", "2024-03-11 03:00:41"},
      {"0 0 3 * * *", "2024-03-11 13:25:41", "2024-03-11 03:00:41"},
  };
  for (const auto& c : cases) {
    rt::ManualClock clock(utc("2024-03-10 13:25:41") * 1000);
    ScheduledJob job;
    job.id = "combo_auto_follow";
    job.cron = c.cron;
    job.enabled = true;
    job.last_run_at = utc(c.last_run);
    // On its own, the check of a run ahead never finds the job due at that moment.
    if (*job.last_run_at > clock.now_secs()) EXPECT_FALSE(is_job_due(job.cron, job.last_run_at, clock));
    JobRunMemory memory;
    std::optional<std::string> first_due;
    for (int tick = 0; tick < 2 * 24 * 60 && !first_due; ++tick, clock.advance_ms(60'000))
      if (memory.is_due(job, clock)) first_due = utc_text(clock.now_secs());
    EXPECT_EQ(first_due, c.first_due) << c.cron << " last run " << c.last_run;
  }
}

TEST(SchedulerCron, NextFireTime) {
  const int64_t now_ms = utc("2024-03-10 13:25:41") * 1000 + 250;
  EXPECT_EQ(next_fire_time("0 0 */4 * * *", std::nullopt, now_ms), utc("2024-03-10 16:00:00"));
  EXPECT_EQ(next_fire_time("0 0 */4 * * *", utc("2024-03-01 01:00:00"), now_ms), utc("2024-03-01 04:00:00"));
  // The clock was set back after the last run: from now.
  EXPECT_EQ(next_fire_time("0 0 */4 * * *", utc("2024-03-12 01:00:00"), now_ms), utc("2024-03-10 16:00:00"));
  EXPECT_EQ(next_fire_time("* * * * * *", std::nullopt, now_ms), utc("2024-03-10 13:25:42"));
  EXPECT_EQ(next_fire_time("0 0 0 30 2 *", std::nullopt, now_ms), std::nullopt);
  EXPECT_EQ(next_fire_time("bad", std::nullopt, now_ms), std::nullopt);
}
