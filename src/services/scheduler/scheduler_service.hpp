#pragma once
// The job scheduler: scheduler.db with its two jobs, their cron rules, the runs (locks, records and the
// "scheduler-job-done" event), the work of the automatic combo follow and of the stale-position
// clean-up, and the scheduler thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app_handle.hpp"
#include "services/combo/combo_records.hpp"
#include "utils/error.hpp"
#include "utils/json.hpp"
#include "utils/runtime.hpp"
#include "utils/sqlite.hpp"

namespace corvane {

inline constexpr std::string_view kSchedulerLogTarget = "app_lib::services::scheduler_service";
inline constexpr std::string_view kComboAutoFollowJob = "combo_auto_follow";
inline constexpr std::string_view kTimeoutCleanupJob = "timeout_position_cleanup";
inline constexpr std::string_view kJobDoneEvent = "scheduler-job-done";
// The scheduler thread looks for due jobs once a minute.
inline constexpr std::chrono::seconds SCHEDULER_TICK{60};

// Constants of the automatic combo follow.
inline constexpr uint64_t kComboPoolMinRuns = 20;
inline constexpr std::size_t kComboPoolMinStrategies = 2;
inline constexpr int64_t kComboFollowToleranceSecs = 1800;
inline constexpr uint32_t kComboFollowMinStrategies = 2;
// The modules both jobs walk, in this order.
inline constexpr std::string_view kSchedulerModules[] = {"coin", "agu", "futures", "bond", "cb"};

// ---- store -----------------------------------------------------------------------------------------

struct ScheduledJob {
  std::string id;
  std::string name;
  std::string description;
  std::string cron;
  bool enabled = false;
  std::optional<int64_t> last_run_at;  // Unix seconds
  std::optional<std::string> last_status;
  std::optional<std::string> last_message;
  std::optional<int64_t> last_run_duration_ms;
  std::optional<int64_t> next_run_at;  // Unix seconds; computed, not stored
  std::optional<int64_t> updated_at;   // Unix seconds
  bool operator==(const ScheduledJob&) const = default;
};

// scheduler.db in the app data folder, with its table and both jobs present (a missing row comes back
// with its first values).
sqlite::Db open_scheduler_db(const rt::Clock& clock = rt::system_clock());
// Both jobs in ascending id order with their next fire times; rows that do not read are left out.
// SQLITE_ERROR when the table cannot be read to its end.
std::vector<ScheduledJob> list_jobs(const rt::Clock& clock = rt::system_clock());
// Stores a job's cron text (normalised) and switch; returns the job as list_jobs gives it.
// INVALID_CRON (nothing written), UNKNOWN_JOB, or the store's errors.
ScheduledJob save_job(std::string_view id, std::string_view cron, bool enabled,
                      const rt::Clock& clock = rt::system_clock());
// Writes the outcome of a run, stamped now; an unknown id changes nothing.
void record_job_result(std::string_view id, std::string_view status, std::string_view message,
                       int64_t duration_ms, const rt::Clock& clock = rt::system_clock());
// UNKNOWN_JOB "未知定时任务: {id}".
AppError unknown_job_error(std::string_view id);

// ---- cron rules ------------------------------------------------------------------------------------

// The text trimmed when it parses, else "0 " + the trimmed text when that parses (a five-field rule
// gains a seconds field). INVALID_CRON "cron 表达式不能为空" for an empty text, "无效的 cron 表达式: {text}"
// (the text as given) otherwise.
std::string normalize_cron(std::string_view text);
// normalize_cron's result, or the stored text unchanged when it does not normalise.
std::string cron_for_schedule(std::string_view stored);
// Whether a job with this rule and last run (Unix seconds) should run now: its first fire time after
// the last run (after one day ago when it never ran) has come. A last run later than now (the clock was
// set back) is taken as now, so it is not due. Never due when the rule does not parse.
bool is_job_due(std::string_view cron, std::optional<int64_t> last_run_at,
                const rt::Clock& clock = rt::system_clock());
// The first fire time (Unix seconds) after the last run, or after `now_ms` when the job never ran or
// its last run lies later than now; nothing when the rule does not parse or never fires again.
std::optional<int64_t> next_fire_time(std::string_view cron, std::optional<int64_t> last_run_at,
                                      int64_t now_ms);

// What the scheduler thread keeps of each job between its ticks: the last run to measure from where
// the job's row cannot tell it. A run whose result could not be stored leaves the row's last run as it
// was, and a row whose last run lies later than the clock (set back since) is taken as now at the
// first tick that sees it, and from then on measured from that instant, not from the next tick's now.
// An entry stands while the row still holds the last run it was made beside; a newer stored run ends
// it.
class JobRunMemory {
 public:
  // Whether `job` is due now (is_job_due), measured from its remembered run while it has one, else
  // from its row's last run.
  bool is_due(const ScheduledJob& job, const rt::Clock& clock);
  // A run of `job` (as listed before the run) that ended at `ended_at`, Unix seconds of the wall clock.
  void remember_run(const ScheduledJob& job, int64_t ended_at);

 private:
  struct Entry {
    std::optional<int64_t> row_last_run;  // the row's last run when the entry was made
    int64_t last_run;                     // the one to measure from instead
  };
  std::map<std::string, Entry, std::less<>> entries_;
};

// ---- the work of the jobs ----------------------------------------------------------------------------

// The operations of paper trading and of the combination engine the jobs use. An empty member stands
// for the real operation (tests script failures through them).
struct SchedulerNeighbours {
  std::function<std::vector<StrategySummary>(std::string_view module)> list_combo_strategies;
  std::function<ComboAutoResult(AppHandle& app, std::string_view module,
                                const std::vector<std::string>& names, int64_t tolerance_secs,
                                uint32_t min_strategies)>
      run_combo_auto_search;
  std::function<void(std::string_view module, const std::vector<std::vector<std::string>>& lists)>
      write_auto_combo_follow;
  std::function<uint64_t(std::string_view module)> cleanup_zombie_positions;
  std::function<uint64_t()> purge_timeout_records;
};

// `ops` with every empty member replaced by the real operation, measuring time on `clock`.
SchedulerNeighbours complete_neighbours(SchedulerNeighbours ops, std::shared_ptr<const rt::Clock> clock);

struct ComboFollowOutcome {
  std::vector<std::string> lines;  // one per module visited
  uint64_t followed = 0;           // combinations written as follows
  uint64_t failed = 0;             // modules whose work failed
  bool operator==(const ComboFollowOutcome&) const = default;
};

struct TimeoutCleanupOutcome {
  std::vector<std::string> alerts;
  uint64_t zombies_deleted = 0;
  uint64_t timeout_records_purged = 0;
  // The positions were left alone because the trades mirror has not completed its full sync (one of
  // the alerts says so).
  bool positions_skipped = false;
  bool operator==(const TimeoutCleanupOutcome&) const = default;
};

// For each module with a fully synced trades mirror and a pool of at least two strategies with 20 runs
// or more: the auto search, and its recommended combinations as the module's automatic combo follow.
// Fails with the AppError of a failed strategy listing (follows written before stay written).
ComboFollowOutcome combo_auto_follow_work(AppHandle& app);
ComboFollowOutcome combo_auto_follow_work(AppHandle& app, const SchedulerNeighbours& ops);
// Purges the 'timeout' orders, then (after a full sync of the trades mirror) the zombie positions of
// every module. Never fails: problems become alerts.
TimeoutCleanupOutcome timeout_cleanup_work();
TimeoutCleanupOutcome timeout_cleanup_work(const SchedulerNeighbours& ops);

// ---- runs ----------------------------------------------------------------------------------------------

// The outcome of one run: the reply of scheduler_run_now and the payload of "scheduler-job-done".
struct JobRunEvent {
  std::string job_id;
  // "success"; "error" when a part of the work failed. A run that passed over its work because what it
  // works on was not there yet (the mirror not fully synced) is a success whose message says so.
  std::string status;
  // What the run did; a clean-up's alerts are written out after "；告警 {n} 条：", joined by "；", so that
  // the stored record keeps them.
  std::string message;
  int64_t started_at = 0;   // Unix milliseconds, taken before waiting for the job's lock
  int64_t duration_ms = 0;  // from started_at to the end of the work, measured on the steady clock
  // The clean-up's alerts, as a list, and a failure to store the run's result.
  std::vector<std::string> alerts;
  bool operator==(const JobRunEvent&) const = default;
};

// Held while a run of that job is in progress; shared by the scheduler thread and scheduler_run_now.
extern std::mutex COMBO_AUTO_FOLLOW_LOCK;
extern std::mutex TIMEOUT_CLEANUP_LOCK;

// Optional managed state (`app.manage(std::make_shared<SchedulerDeps>(…))`) replacing the defaults:
// the system clock, real sleeps and the real neighbouring operations. Empty members keep the default.
struct SchedulerDeps {
  std::shared_ptr<const rt::Clock> clock;
  std::shared_ptr<rt::Sleeper> sleeper;
  SchedulerNeighbours neighbours;
};

// The clock the scheduler of `app` measures time on.
const rt::Clock& scheduler_clock(AppHandle& app);

// Runs one job by id, waiting for its lock; records the outcome and emits "scheduler-job-done".
// UNKNOWN_JOB for another id (nothing recorded or emitted).
JobRunEvent run_job(AppHandle& app, std::string_view id);
// The combo work runs on the blocking pool; a failure of that task other than an AppError of the work
// is TASK_ERROR, with nothing recorded or emitted.
JobRunEvent run_combo_auto_follow_job(AppHandle& app);
// The clean-up runs on the calling thread; it never fails, its status tells how far it got.
JobRunEvent run_timeout_cleanup_job(AppHandle& app);

// ---- the scheduler thread ------------------------------------------------------------------------------

// The thread body: one clean-up run at start, then every 60 s each enabled, due job in id order, each
// to its end before the next is checked. Returns when `stop` is requested.
void run_scheduler_thread(AppHandle& app, std::stop_token stop);
// Starts the scheduler thread for `app` (which must outlive it); stopping or destroying the returned
// thread ends it at its next wait.
[[nodiscard]] rt::BackgroundThread spawn_scheduler_thread(AppHandle& app);

}  // namespace corvane

namespace corvane::json {

template <>
struct Record<ScheduledJob> {
  static constexpr std::string_view name = "ScheduledJob";
  static const auto& fields() {
    using T = ScheduledJob;
    static const auto f = std::make_tuple(
        field("id", &T::id), field("name", &T::name), field("description", &T::description),
        field("cron", &T::cron), field("enabled", &T::enabled), field("last_run_at", &T::last_run_at),
        field("last_status", &T::last_status), field("last_message", &T::last_message),
        field("last_run_duration_ms", &T::last_run_duration_ms), field("next_run_at", &T::next_run_at),
        field("updated_at", &T::updated_at));
    return f;
  }
};

template <>
struct Record<JobRunEvent> {
  static constexpr std::string_view name = "JobRunEvent";
  static const auto& fields() {
    using T = JobRunEvent;
    static const auto f = std::make_tuple(field("job_id", &T::job_id), field("status", &T::status),
                                          field("message", &T::message), field("started_at", &T::started_at),
                                          field("duration_ms", &T::duration_ms), field("alerts", &T::alerts));
    return f;
  }
};

}  // namespace corvane::json
