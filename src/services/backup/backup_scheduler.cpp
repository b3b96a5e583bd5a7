#include "services/backup/backup_scheduler.hpp"

#include <algorithm>
#include <chrono>

#include "services/backup/backup_config.hpp"
#include "services/backup/backup_service.hpp"
#include "utils/error.hpp"
#include "utils/log.hpp"
#include "utils/rfc3339.hpp"
#include "utils/utf8.hpp"

namespace corvane {

namespace {

constexpr std::string_view kLog = "app_lib::services::backup_service";
constexpr std::chrono::milliseconds kCycleWait{60'000};

}  // namespace

std::optional<std::string> migrate_cron_expression(std::string_view stored) {
  bool qualifies = std::count(stored.begin(), stored.end(), '*') == 5 || count_white_space(stored) == 4;
  if (!qualifies) return std::nullopt;
  std::string candidate = "0 " + std::string(stored);
  if (!parse_cron(candidate)) return std::nullopt;
  return candidate;
}

bool is_backup_due(const CronSchedule& schedule, std::string_view last_backup_at, int64_t now_ms) {
  if (last_backup_at.empty()) return true;
  std::optional<UtcTime> last = parse_rfc3339(last_backup_at);
  if (!last) return true;
  // A record later than now (the clock was set back since) counts as now: no backup before the rule's
  // next fire time. BackupScheduleMemory keeps counting from the first check that saw it.
  if (last->unix_ms() > now_ms) return false;
  std::optional<int64_t> next = schedule.next_after(last->secs);
  if (!next) return false;
  return now_ms >= *next * 1000;
}

bool BackupScheduleMemory::is_due(const CronSchedule& schedule, std::string_view last_backup_at,
                                  int64_t now_ms) {
  // A backup this scheduler made whose time could not be stored counts as the last one until a later
  // time is stored.
  std::string last(last_backup_at);
  if (unrecorded_backup_ms) {
    std::optional<UtcTime> stored = parse_rfc3339(last);
    if (!stored || stored->unix_ms() < *unrecorded_backup_ms)
      last = format_rfc3339(UtcTime::from_unix_ms(*unrecorded_backup_ms));
  }
  // A last backup later than now: the clock was set back since. A backup at once would sit beside the
  // newer one and push a real one out of the kept backups; waiting for that time to come again would
  // stop every backup until then. The schedule counts from the first check that saw it, for as long as
  // the record stays (and from a later check, should the clock go back again).
  std::optional<UtcTime> parsed = parse_rfc3339(last);
  if (parsed && parsed->unix_ms() > now_ms) {
    if (ahead_record != last || ahead_counted_from_ms > now_ms) {
      ahead_record = last;
      ahead_counted_from_ms = now_ms;
    }
    last = format_rfc3339(UtcTime::from_unix_ms(ahead_counted_from_ms));
  } else {
    ahead_record.clear();
  }
  return is_backup_due(schedule, last, now_ms);
}

void run_backup_schedule_cycle(AppHandle& app, const rt::Clock& clock,
                               const std::function<void(std::string_view)>& run_backup,
                               BackupScheduleMemory& memory) {
  BackupConfig config;
  try {
    config = load_backup_config();
  } catch (...) {
    return;
  }
  const std::string& stored = config.schedule.cron_expression;
  if (!config.schedule.enabled || stored.empty()) return;
  std::string expression = stored;
  if (std::optional<std::string> migrated = migrate_cron_expression(stored)) {
    log::info(kLog, "Auto-migrated cron expression from '" + stored + "' to '" + *migrated + "'");
    expression = *migrated;
  }
  CronParseResult parsed = parse_cron(expression);
  if (!parsed) {
    log::error(kLog, "Invalid cron expression '" + stored + "': " + parsed.error);
    return;
  }
  if (!memory.is_due(*parsed.schedule, config.schedule.last_backup_at, clock.now_ms())) return;
  if (config.password.empty()) return;
  std::optional<AppError> failure;
  try {
    if (!config.local.enabled) throw AppError("NOT_CONFIGURED", "No backup target enabled");
    run_backup(config.password);
  } catch (const BackupTimeNotRecorded& e) {
    memory.unrecorded_backup_ms = e.written_at_ms;
    failure = e;
  } catch (const AppError& e) {
    failure = e;
  } catch (const std::exception& e) {
    failure = AppError("IO_ERROR", e.what());
  }
  try {
    if (!failure) {
      app.emit("backup-scheduled-done", nullptr);
    } else {
      log::error(kLog, "Scheduled backup failed: " + failure->to_text());
      app.emit("backup-scheduled-error", failure->message);
    }
  } catch (...) {
    // The front end may be gone; the next cycle tries again.
  }
}

void backup_scheduler_loop(AppHandle& app, std::stop_token stop) {
  auto deps = app.state<BackupSchedulerDeps>();
  std::shared_ptr<const rt::Clock> clock = deps && deps->clock ? deps->clock : nullptr;
  std::shared_ptr<rt::Sleeper> sleeper = deps && deps->sleeper ? deps->sleeper : nullptr;
  const rt::Clock& c = clock ? *clock : rt::system_clock();
  // The backup's name and recorded time come from the scheduler's clock.
  std::function<void(std::string_view)> run_backup =
      deps && deps->run_backup ? deps->run_backup
                               : [&c](std::string_view password) { run_local_backup(password, {}, c); };
  rt::Sleeper& s = sleeper ? *sleeper : rt::real_sleeper();
  BackupScheduleMemory memory;
  for (;;) {
    if (!s.sleep_for(kCycleWait, stop)) return;
    if (stop.stop_requested()) return;
    run_backup_schedule_cycle(app, c, run_backup, memory);
  }
}

rt::BackgroundThread spawn_backup_scheduler_thread(AppHandle& app) {
  return rt::BackgroundThread("", [&app](std::stop_token stop) { backup_scheduler_loop(app, stop); });
}

}  // namespace corvane
