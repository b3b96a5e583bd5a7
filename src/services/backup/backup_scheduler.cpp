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
  // A record later than now: the clock was set back since. A backup at once would sit beside the newer
  // one and push a real one out of the kept backups; waiting for the record's time would stop every
  // backup until then. The check runs once a cycle, at least a cycle after the one before, so the
  // time since that check stands for the time since the record: a fire time within the last cycle is
  // due, and each one comes to one check only.
  if (last->unix_ms() > now_ms) {
    std::optional<int64_t> next = schedule.next_after_ms(now_ms - kCycleWait.count());
    return next && *next * 1000 <= now_ms;
  }
  std::optional<int64_t> next = schedule.next_after(last->secs);
  if (!next) return false;
  return now_ms >= *next * 1000;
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
  // A backup this scheduler made whose time could not be stored counts as the last one until a later
  // time is stored.
  std::string last = config.schedule.last_backup_at;
  if (memory.unrecorded_backup_ms) {
    std::optional<UtcTime> stored = parse_rfc3339(last);
    if (!stored || stored->unix_ms() < *memory.unrecorded_backup_ms)
      last = format_rfc3339(UtcTime::from_unix_ms(*memory.unrecorded_backup_ms));
  }
  if (!is_backup_due(*parsed.schedule, last, clock.now_ms())) return;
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
