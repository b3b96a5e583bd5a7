#pragma once
// Scheduled local backups: once a minute the settings are read afresh and, when the schedule is on and
// due, a local backup runs with the stored scheduled-backup password on the scheduler's own thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/app_handle.hpp"
#include "utils/cron.hpp"
#include "utils/runtime.hpp"

namespace corvane {

// Optional managed state (`app.manage(std::make_shared<BackupSchedulerDeps>(…))`) replacing the defaults:
// the system clock, real sleeps and `run_local_backup` (which names and records its backup by the same
// clock, and throws BackupTimeNotRecorded when it cannot record it). Empty members keep the default.
struct BackupSchedulerDeps {
  std::shared_ptr<const rt::Clock> clock;
  std::shared_ptr<rt::Sleeper> sleeper;
  std::function<void(std::string_view password)> run_backup;
};

// The six-field text an old five-field expression stands for ("0 " before it), when `stored` qualifies
// (exactly five '*', else exactly four white-space characters) and that text parses; nothing otherwise.
std::optional<std::string> migrate_cron_expression(std::string_view stored);

// Whether a backup is due at `now_ms` after the one recorded in `last_backup_at` (RFC 3339; empty or
// unreadable: due). A recorded time later than now (the clock went back) is taken as now: not due.
bool is_backup_due(const CronSchedule& schedule, std::string_view last_backup_at, int64_t now_ms);

// What the scheduler keeps from one cycle to the next:
// - the time of the last backup it made whose time could not be recorded (BackupTimeNotRecorded): the
//   schedule counts from the later of that time and `last_backup_at`, so a data folder that cannot take
//   the time does not bring a backup in every cycle;
// - a last backup later than the clock (set back since) and the time of the first check that saw it:
//   the schedule counts from that check while the record stays, so the next backup comes at the rule's
//   next fire time after it, neither at once nor only once the clock has passed the record.
struct BackupScheduleMemory {
  std::optional<int64_t> unrecorded_backup_ms;  // Unix milliseconds, UTC
  std::string ahead_record;                     // the last backup's time as it was read, or empty
  int64_t ahead_counted_from_ms = 0;
  // Whether a backup is due at `now_ms` (is_backup_due), counting from the times above.
  bool is_due(const CronSchedule& schedule, std::string_view last_backup_at, int64_t now_ms);
};

// One cycle after its wait: load, check, back up, tell the front end. Never throws.
void run_backup_schedule_cycle(AppHandle& app, const rt::Clock& clock,
                               const std::function<void(std::string_view)>& run_backup,
                               BackupScheduleMemory& memory);

// The thread body: a 60 s wait, then a cycle, without end. Returns when `stop` is requested.
void backup_scheduler_loop(AppHandle& app, std::stop_token stop);
// Starts the scheduler thread for `app` (which must outlive it).
[[nodiscard]] rt::BackgroundThread spawn_backup_scheduler_thread(AppHandle& app);

}  // namespace corvane
