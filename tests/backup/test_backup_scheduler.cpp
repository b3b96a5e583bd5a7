#include <gtest/gtest.h>

#include <atomic>

#include "backup_fixture.hpp"
#include "services/backup/backup_scheduler.hpp"
#include "services/backup/backup_service.hpp"
#include "utils/log.hpp"
#include "utils/rfc3339.hpp"

namespace corvane::testing_backup {
namespace {

int64_t ms_of(std::string_view text) {
  return parse_rfc3339(text).value().unix_ms();
}

// Advances the clock by every wait and ends the loop after `cycles` waits have passed.
class CountingSleeper final : public rt::Sleeper {
 public:
  CountingSleeper(rt::ManualClock& clock, int cycles) : clock_(clock), left_(cycles) {}
  bool sleep_for(std::chrono::milliseconds d, std::stop_token) override {
    waits.push_back(d);
    clock_.advance_ms(d.count());
    return left_-- > 0;
  }
  std::vector<std::chrono::milliseconds> waits;

 private:
  rt::ManualClock& clock_;
  int left_;
};

TEST(BackupSchedulerRules, MigratesOnlyOldFiveFieldTexts) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"0 2 * * *", "0 0 2 * * *"},
      {"* * * * *", "0 * * * * *"},
      {"0\t2\t*\t*\t*", "0 0\t2\t*\t*\t*"},
      {"0 0 2 * * *", std::nullopt},  // three '*', five blanks
      // Five '*' qualify, but the shared parser takes exactly six fields: the seven-field candidate
      // fails and the text stays as it is (each minute, not hourly).
      {"0 * * * * *", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      // Four white-space characters, one of them U+3000: qualifies, but the parser does not split on it.
      {"0\xE3\x80\x80"
       "2 * * *",
       std::nullopt},
  };
  for (const auto& [stored, want] : cases) EXPECT_EQ(migrate_cron_expression(stored), want) << stored;
}

TEST(BackupSchedulerRules, DueAfterTheNextFireTimeOfTheLastBackup) {
  const CronSchedule daily = *parse_cron("0 0 2 * * *").schedule;
  struct Case {
    std::string last;
    std::string now;
    bool due;
  };
  const std::vector<Case> cases = {
      {"2024-05-01T02:00:05+00:00", "2024-05-02T01:59:59Z", false},
      {"2024-05-01T02:00:05+00:00", "2024-05-02T02:00:00Z", true},
      {"2024-05-01T10:00:05+08:00", "2024-05-02T01:59:59Z", false},
      {"2024-05-01T10:00:05+08:00", "2024-05-02T02:00:00Z", true},
      {"2024-04-01T02:00:05+00:00", "2024-05-02T03:00:00Z", true},  // many missed fire times
      {"", "2024-05-02T01:00:00Z", true},
      {"yesterday", "2024-05-02T01:00:00Z", true},
      // Clock set back behind the recorded backup: taken as now, so not at once (the scheduler's memory
      // then counts from that check: ARecordAheadOfTheClockWaitsForTheNextFireTimeAfterNow).
      {"2030-01-01T00:00:00+00:00", "2024-05-02T01:00:00Z", false},
      {"2030-01-01T00:00:00+00:00", "2024-05-02T02:00:00Z", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_backup_due(daily, c.last, ms_of(c.now)), c.due) << c.last << " " << c.now;
  // A rule without further fire times is never due.
  const CronSchedule never = *parse_cron("0 0 0 30 2 *").schedule;
  EXPECT_FALSE(is_backup_due(never, "2024-05-01T02:00:05+00:00", ms_of("2024-06-01T00:00:00Z")));
}

// A recorded backup in the past, or an hour or a day ahead of the clock (set back after it, or before a
// start), checked once a minute from now on: a record ahead makes no backup at once, and the first one
// comes at the rule's first fire time after the first check, not once the clock has passed the record.
TEST(BackupSchedulerRules, ARecordAheadOfTheClockWaitsForTheNextFireTimeAfterNow) {
  struct Case {
    const char* cron;
    const char* last;
    const char* first_due;  // the first check at which a backup is due
    const char* start = "2024-05-02T13:25:41Z";
  };
  const std::vector<Case> cases = {
      {"0 0 * * * *", "2024-05-02T11:25:41Z", "2024-05-02T13:25:41Z"},  // 12:00 passed already
      {"0 0 * * * *", "2024-05-02T14:25:41Z", "2024-05-02T14:00:41Z"},
      {"0 0 * * * *", "2024-05-03T13:25:41Z", "2024-05-02T14:00:41Z"},
      {"0 0 2 * * *", "2024-05-02T11:25:41Z", "2024-05-03T02:00:41Z"},
      {"0 0 2 * * *", "2024-05-02T14:25:41Z", "2024-05-03T02:00:41Z"},
      {"0 0 2 * * *", "2024-05-03T13:25:41Z", "2024-05-03T02:00:41Z"},
      // Backed up at 02:00:30, then the clock set back to 02:00:10: 02:00 has had its backup.
      {"0 0 2 * * *", "2024-05-02T02:00:30Z", "2024-05-03T02:00:10Z", "2024-05-02T02:00:10Z"},
      // A backup whose time could not be stored (memory) ahead of the clock counts the same way.
      {"0 0 * * * *", "", "2024-05-02T14:00:41Z"},
  };
  for (const Case& c : cases) {
    const CronSchedule schedule = *parse_cron(c.cron).schedule;
    BackupScheduleMemory memory;
    if (std::string_view(c.last).empty()) memory.unrecorded_backup_ms = ms_of("2024-05-02T14:25:41Z");
    int64_t now = ms_of(c.start);
    std::optional<std::string> first_due;
    for (int cycle = 0; cycle < 2 * 24 * 60 && !first_due; ++cycle, now += 60'000)
      if (memory.is_due(schedule, c.last, now)) first_due = format_rfc3339_z(UtcTime{now / 1000, 0});
    EXPECT_EQ(first_due, c.first_due) << c.cron << " last " << c.last;
  }
}

class BackupSchedulerTest : public BackupTest {
 protected:
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>(ms_of("2024-05-02T03:00:00Z"));
  std::vector<std::string> runs;  // passwords the backups ran with
  log::ScopedCapture capture;

  void set_schedule(const std::string& cron, bool local_enabled, const std::string& password,
                    const std::string& last = "") {
    update_backup_config([&](BackupConfig& c) {
      c.schedule.enabled = true;
      c.schedule.cron_expression = cron;
      c.schedule.last_backup_at = last;
      c.local.enabled = local_enabled;
      c.password = password;
    });
  }

  // Runs the loop on this thread for `cycles` cycles; the backup records the injected clock's time.
  std::vector<std::chrono::milliseconds> run_cycles(int cycles, bool real_backup = false) {
    auto sleeper = std::make_shared<CountingSleeper>(*clock, cycles);
    BackupSchedulerDeps deps{clock, sleeper, nullptr};
    if (!real_backup)
      deps.run_backup = [this](std::string_view password) {
        runs.emplace_back(password);
        update_backup_config([&](BackupConfig& c) {
          c.schedule.last_backup_at = format_rfc3339(UtcTime{clock->now_secs(), 0});
        });
      };
    app.manage(std::make_shared<BackupSchedulerDeps>(std::move(deps)));
    backup_scheduler_loop(app, std::stop_token{});
    return sleeper->waits;
  }

  // The scheduler's own records (the settings layer may warn about secrets it cannot unseal).
  std::vector<log::Record> scheduler_records() {
    std::vector<log::Record> out;
    for (const log::Record& r : capture.sink().records())
      if (r.message.starts_with("Auto-migrated") || r.message.starts_with("Invalid cron") ||
          r.message.starts_with("Scheduled backup"))
        out.push_back(r);
    return out;
  }

  size_t records(log::Level level, std::string_view text) {
    auto all = capture.sink().records();
    return std::count_if(all.begin(), all.end(), [&](const log::Record& r) {
      return r.level == level && r.message == text && r.target == "app_lib::services::backup_service";
    });
  }
};

TEST_F(BackupSchedulerTest, MigratedDailyRuleMakesOneBackupForMissedFireTimes) {
  set_schedule("0 2 * * *", true, "secret", "2024-04-28T02:00:05+00:00");
  auto waits = run_cycles(5);
  EXPECT_EQ(waits.size(), 6u);
  for (auto w : waits) EXPECT_EQ(w, std::chrono::milliseconds(60'000));
  EXPECT_EQ(runs, std::vector<std::string>{"secret"});
  ASSERT_EQ(app.events().size(), 1u);
  EXPECT_EQ(app.events()[0].name, "backup-scheduled-done");
  EXPECT_TRUE(app.events()[0].payload.is_null());
  // Migrated in memory in every cycle, never saved.
  EXPECT_EQ(records(log::Level::Info, "Auto-migrated cron expression from '0 2 * * *' to '0 0 2 * * *'"), 5u);
  EXPECT_EQ(load_backup_config().schedule.cron_expression, "0 2 * * *");
}

TEST_F(BackupSchedulerTest, WaitsForTheNextFireTime) {
  clock->set_ms(ms_of("2024-05-02T01:57:00Z"));
  set_schedule("0 0 2 * * *", true, "pw", "2024-05-01T10:00:05+08:00");
  run_cycles(2);  // 01:58, 01:59: not yet
  EXPECT_TRUE(runs.empty());
  run_cycles(1);  // 02:00
  EXPECT_EQ(runs.size(), 1u);
}

TEST_F(BackupSchedulerTest, LocalTargetDisabledFailsInEveryCycle) {
  set_schedule("0 0 2 * * *", false, "pw");
  run_cycles(3);
  EXPECT_TRUE(runs.empty());
  auto errors = app.events_named("backup-scheduled-error");
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0].payload, "No backup target enabled");
  EXPECT_EQ(records(log::Level::Error, "Scheduled backup failed: NOT_CONFIGURED: No backup target enabled"),
            3u);
}

TEST_F(BackupSchedulerTest, QuietCycles) {
  // Empty password: due, but nothing happens and nothing is said.
  set_schedule("0 0 2 * * *", true, "");
  run_cycles(2);
  // Schedule off, or no rule.
  set_schedule("0 0 2 * * *", true, "pw");
  update_backup_config([](BackupConfig& c) { c.schedule.enabled = false; });
  run_cycles(1);
  set_schedule("", true, "pw");
  run_cycles(1);
  // Settings that cannot be read.
  write_file(backup_config_path(), "{broken");
  run_cycles(1);
  EXPECT_TRUE(runs.empty());
  EXPECT_TRUE(app.events().empty());
  EXPECT_TRUE(scheduler_records().empty());
}

TEST_F(BackupSchedulerTest, InvalidRuleIsLoggedInEveryCycleWithoutEvent) {
  set_schedule("abc", true, "pw");
  run_cycles(2);
  EXPECT_TRUE(runs.empty());
  EXPECT_TRUE(app.events().empty());
  auto all = scheduler_records();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].level, log::Level::Error);
  EXPECT_EQ(all[0].message.rfind("Invalid cron expression 'abc': ", 0), 0u) << all[0].message;
  EXPECT_GT(all[0].message.size(), std::string("Invalid cron expression 'abc': ").size());
}

TEST_F(BackupSchedulerTest, RealBackupAndItsFailure) {
  set_schedule("0 0 2 * * *", true, "pw");
  // No backup folder yet: the local backup's own error goes out.
  run_cycles(1, true);
  auto errors = app.events_named("backup-scheduled-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].payload, "本地备份目录未配置");

  write_file(app_dir() / "notes.txt", "hello");
  configure(backup_dir());
  app.clear_events();
  run_cycles(1, true);
  ASSERT_EQ(app.events_named("backup-scheduled-done").size(), 1u);
  auto files = names_in(backup_dir());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].ends_with("_1.bak"));
  EXPECT_FALSE(load_backup_config().schedule.last_backup_at.empty());
}

TEST_F(BackupSchedulerTest, ABackupWhoseTimeCannotBeStoredWaitsForTheNextFireTime) {
  write_file(app_dir() / "notes.txt", "hello");
  configure(backup_dir(), 5);
  set_schedule("0 0 * * * *", true, "pw");  // hourly; never backed up: due at once
  const std::string date = backup_date_text(clock->now_secs());
  {
    // One loop from 03:01 to 04:00: a backup at 03:01, none until the next fire time, one at 04:00.
    support::ScopedFullDisk full(app_dir(), 0);
    run_cycles(60, true);
  }
  EXPECT_EQ(names_in(backup_dir()), (std::vector<std::string>{date + "_1.bak", date + "_2.bak"}));
  auto errors = app.events_named("backup-scheduled-error");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].payload, "backup " + date +
                                   "_1.bak was written, but its time could not be recorded in "
                                   "backup_config.json: No space left on device (os error 28)");
  EXPECT_TRUE(app.events_named("backup-scheduled-done").empty());
  EXPECT_EQ(load_backup_config().schedule.last_backup_at, "");
}

TEST_F(BackupSchedulerTest, EastOfUtcJustAfterMidnightTheNameHasTheNewLocalDate) {
  ScopedTimeZone zone("CST-8");  // UTC+8, no daylight saving
  clock->set_ms(ms_of("2024-05-01T16:29:00Z"));
  write_file(app_dir() / "notes.txt", "hello");
  configure(backup_dir());
  set_schedule("0 0 2 * * *", true, "pw");
  run_cycles(1, true);  // at 16:30Z, 00:30 on 2 May local time
  ASSERT_EQ(app.events_named("backup-scheduled-done").size(), 1u);
  EXPECT_EQ(names_in(backup_dir()), std::vector<std::string>{"20240502_1.bak"});
  EXPECT_EQ(load_backup_config().schedule.last_backup_at, "2024-05-01T16:30:00+00:00");
  // The recorded time is the scheduler's own: not due again before 02:00Z.
  run_cycles(1, true);
  EXPECT_EQ(names_in(backup_dir()).size(), 1u);
}

// The clock set back an hour after an hourly backup at 07:20:47: no backup at once, none held back
// until 07:20:47 comes again; one at the first cycle after 07:00:00.
TEST_F(BackupSchedulerTest, AClockSetBackMakesOneBackupAtTheRulesNextFireTime) {
  // Passes `cycles` waits, each moving the clock on; before the second the clock goes back an hour.
  class SteppingSleeper final : public rt::Sleeper {
   public:
    SteppingSleeper(rt::ManualClock& clock, int cycles) : clock_(clock), left_(cycles) {}
    bool sleep_for(std::chrono::milliseconds d, std::stop_token) override {
      if (++waits_ == 2) clock_.set_ms(clock_.now_ms() - 3'600'000);
      clock_.advance_ms(d.count());
      return left_-- > 0;
    }

   private:
    rt::ManualClock& clock_;
    int left_;
    int waits_ = 0;
  };
  clock->set_ms(ms_of("2027-03-14T07:20:47Z"));
  set_schedule("0 0 * * * *", true, "pw", "2027-03-14T07:20:47+00:00");
  std::vector<std::string> made;
  app.manage(std::make_shared<BackupSchedulerDeps>(BackupSchedulerDeps{
      clock, std::make_shared<SteppingSleeper>(*clock, 50), [&](std::string_view) {
        made.push_back(format_rfc3339(UtcTime{clock->now_secs(), 0}));
        update_backup_config([&](BackupConfig& c) { c.schedule.last_backup_at = made.back(); });
      }}));
  backup_scheduler_loop(app, std::stop_token{});  // cycles from 07:21:47, then 06:22:47 to 07:10:47
  EXPECT_EQ(made, std::vector<std::string>{"2027-03-14T07:00:47+00:00"});
}

TEST_F(BackupSchedulerTest, ThreadStopsAtItsFirstWait) {
  std::atomic<int> calls = 0;
  app.manage(std::make_shared<BackupSchedulerDeps>(
      BackupSchedulerDeps{clock, nullptr, [&](std::string_view) { ++calls; }}));
  set_schedule("0 0 2 * * *", true, "pw");
  { rt::BackgroundThread thread = spawn_backup_scheduler_thread(app); }
  EXPECT_EQ(calls.load(), 0);
  EXPECT_TRUE(app.events().empty());
}

}  // namespace
}  // namespace corvane::testing_backup
