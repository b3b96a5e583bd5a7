// The two jobs of the scheduler, their runs under the job locks, and the scheduler thread.

#include <exception>
#include <variant>

#include "services/combo/combo_service.hpp"
#include "services/paper/paper_service.hpp"
#include "services/scheduler/scheduler_service.hpp"
#include "services/sync/backtest_db.hpp"
#include "services/sync/trade_store.hpp"
#include "utils/log.hpp"

namespace corvane {

std::mutex COMBO_AUTO_FOLLOW_LOCK;
std::mutex TIMEOUT_CLEANUP_LOCK;

namespace {

// What a run works with: the app's managed SchedulerDeps where given, else the defaults.
struct SchedulerEnv {
  AppHandle* app = nullptr;
  std::shared_ptr<const rt::Clock> clock;
  std::shared_ptr<rt::Sleeper> sleeper;
  SchedulerNeighbours ops;  // complete
  std::stop_token stop;
};

std::shared_ptr<const rt::Clock> system_clock_ptr() {
  return std::shared_ptr<const rt::Clock>(std::shared_ptr<void>(), &rt::system_clock());
}

SchedulerEnv scheduler_env_for(AppHandle& app, std::stop_token stop = {}) {
  SchedulerEnv env;
  env.app = &app;
  env.stop = std::move(stop);
  SchedulerNeighbours ops;
  if (auto deps = app.state<SchedulerDeps>()) {
    env.clock = deps->clock;
    env.sleeper = deps->sleeper;
    ops = deps->neighbours;
  }
  if (!env.clock) env.clock = system_clock_ptr();
  if (!env.sleeper) env.sleeper = std::shared_ptr<rt::Sleeper>(std::shared_ptr<void>(), &rt::real_sleeper());
  env.ops = complete_neighbours(std::move(ops), env.clock);
  return env;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

constexpr std::string_view kSuccess = "success";
constexpr std::string_view kError = "error";

std::string combo_follow_message(const ComboFollowOutcome& outcome) {
  std::string message =
      "完成：跟随 " + std::to_string(outcome.followed) + " 组（" + join(outcome.lines, "；") + "）";
  if (outcome.failed > 0) message += "；失败 " + std::to_string(outcome.failed) + " 项";
  return message;
}

// The alerts are written into the message itself: the run's record keeps only its status and message,
// and the page shows them from there after the event is gone (no log is kept for the user to read).
std::string cleanup_message(const TimeoutCleanupOutcome& outcome) {
  std::string message = "完成：删除僵尸开仓 " + std::to_string(outcome.zombies_deleted) +
                        " 条、历史 timeout 记录 " + std::to_string(outcome.timeout_records_purged) + " 条";
  if (!outcome.alerts.empty())
    message += "；告警 " + std::to_string(outcome.alerts.size()) + " 条：" + join(outcome.alerts, "；");
  return message;
}

// Any alert but the skip is a failure of a part of the work. A run that skipped the positions is a
// success (its status stays one of the two the job table knows); its message says that it skipped them.
std::string_view cleanup_status(const TimeoutCleanupOutcome& outcome) {
  if (outcome.alerts.empty() || (outcome.positions_skipped && outcome.alerts.size() == 1)) return kSuccess;
  return kError;
}

// When a run began: its wall time for the record, and a steady reading to measure its length by (the
// wall clock may be set back or forward meanwhile).
struct RunStart {
  int64_t at_ms;
  int64_t steady_ms;
};

RunStart run_start(const SchedulerEnv& env) {
  return RunStart{env.clock->now_ms(), env.clock->steady_ms()};
}

// Records the run and announces it; the caller still holds the job's lock. A result that cannot be
// stored is logged and reaches the answer and the event as an alert, the run's status staying its own:
// the job's row keeps its last stored run, so the page would otherwise show no sign of this one.
JobRunEvent finish_run(const SchedulerEnv& env, std::string_view id, std::string status, std::string message,
                       RunStart start, std::vector<std::string> alerts = {}) {
  JobRunEvent event{std::string(id),
                    std::move(status),
                    std::move(message),
                    start.at_ms,
                    env.clock->steady_ms() - start.steady_ms,
                    std::move(alerts)};
  try {
    record_job_result(id, event.status, event.message, event.duration_ms, *env.clock);
  } catch (const AppError& e) {
    log::warn(kSchedulerLogTarget, "failed to record job result: " + e.to_text());
    event.alerts.push_back("本次运行结果未能保存：" + e.to_text());
  }
  try {
    env.app->emit(kJobDoneEvent, json::to_value(event));
  } catch (...) {  // the front end may be gone; the run is recorded
  }
  return event;
}

JobRunEvent run_combo_job(const SchedulerEnv& env) {
  const RunStart started = run_start(env);
  std::lock_guard lock(COMBO_AUTO_FOLLOW_LOCK);
  using WorkResult = std::variant<ComboFollowOutcome, AppError>;
  WorkResult result;
  try {
    AppHandle& app = *env.app;
    const SchedulerNeighbours& ops = env.ops;
    result = rt::run_blocking([&app, &ops]() -> WorkResult {
      try {
        return combo_auto_follow_work(app, ops);
      } catch (const AppError& e) {
        return AppError(e.code, e.message);
      }
    });
  } catch (const std::exception& e) {
    throw AppError("TASK_ERROR", std::string("task failed: ") + e.what());
  } catch (...) {
    throw AppError("TASK_ERROR", "task failed");
  }
  if (const AppError* e = std::get_if<AppError>(&result))
    return finish_run(env, kComboAutoFollowJob, std::string(kError), e->to_text(), started);
  const auto& outcome = std::get<ComboFollowOutcome>(result);
  return finish_run(env, kComboAutoFollowJob, std::string(outcome.failed > 0 ? kError : kSuccess),
                    combo_follow_message(outcome), started);
}

JobRunEvent run_cleanup_job(const SchedulerEnv& env) {
  const RunStart started = run_start(env);
  std::lock_guard lock(TIMEOUT_CLEANUP_LOCK);
  const TimeoutCleanupOutcome outcome = timeout_cleanup_work(env.ops);
  return finish_run(env, kTimeoutCleanupJob, std::string(cleanup_status(outcome)), cleanup_message(outcome),
                    started, outcome.alerts);
}

JobRunEvent run_job_in(const SchedulerEnv& env, std::string_view id) {
  if (id == kComboAutoFollowJob) return run_combo_job(env);
  if (id == kTimeoutCleanupJob) return run_cleanup_job(env);
  throw unknown_job_error(id);
}

// A scheduled run; its failure is logged, never the end of the thread. False when the run failed
// before its end (nothing recorded or announced).
bool run_scheduled(const SchedulerEnv& env, std::string_view id) {
  try {
    run_job_in(env, id);
    return true;
  } catch (const AppError& e) {
    log::warn(kSchedulerLogTarget, "scheduler: job " + std::string(id) + " failed: " + e.to_text());
  } catch (const std::exception& e) {
    log::warn(kSchedulerLogTarget, "scheduler: job " + std::string(id) + " failed: " + e.what());
  }
  return false;
}

// The clean-up's row before the start-up run, for the run to be remembered by; nothing when the jobs
// cannot be listed (the tick that lists them next says so).
std::optional<ScheduledJob> cleanup_row(const SchedulerEnv& env) {
  try {
    for (ScheduledJob& job : list_jobs(*env.clock))
      if (job.id == kTimeoutCleanupJob) return std::move(job);
  } catch (const AppError&) {
  }
  return std::nullopt;
}

}  // namespace

// ---- neighbours ------------------------------------------------------------------------------------------

SchedulerNeighbours complete_neighbours(SchedulerNeighbours ops, std::shared_ptr<const rt::Clock> clock) {
  if (!clock) clock = system_clock_ptr();
  if (!ops.list_combo_strategies)
    ops.list_combo_strategies = [](std::string_view module) { return list_combo_strategies(module); };
  if (!ops.run_combo_auto_search)
    ops.run_combo_auto_search = [clock](AppHandle& app, std::string_view module,
                                        const std::vector<std::string>& names, int64_t tolerance_secs,
                                        uint32_t min_strategies) {
      return run_combo_auto_search(app, module, names, tolerance_secs, min_strategies, *clock);
    };
  if (!ops.write_auto_combo_follow)
    ops.write_auto_combo_follow = [clock](std::string_view module,
                                          const std::vector<std::vector<std::string>>& lists) {
      write_auto_combo_follow(module, lists, *clock);
    };
  if (!ops.cleanup_zombie_positions)
    ops.cleanup_zombie_positions = [clock](std::string_view module) {
      return cleanup_zombie_positions(module, *clock);
    };
  if (!ops.purge_timeout_records) ops.purge_timeout_records = [] { return purge_timeout_records(); };
  return ops;
}

// ---- the work of the jobs ----------------------------------------------------------------------------

ComboFollowOutcome combo_auto_follow_work(AppHandle& app) {
  return combo_auto_follow_work(app, scheduler_env_for(app).ops);
}

ComboFollowOutcome combo_auto_follow_work(AppHandle& app, const SchedulerNeighbours& ops) {
  ComboFollowOutcome out;
  for (std::string_view module : kSchedulerModules) {
    const std::string m(module);
    std::optional<sqlite::Db> mirror;
    try {
      mirror.emplace(open_backtest_db());
    } catch (const AppError& e) {
      ++out.failed;
      out.lines.push_back(m + "：无法打开镜像库 " + e.message);
      continue;
    }
    if (!is_trades_full_sync_done(*mirror)) {
      out.lines.push_back(m + "：详单未全量同步，跳过");
      continue;
    }
    // A failed listing ends the whole job with its error.
    const std::vector<StrategySummary> strategies = ops.list_combo_strategies(module);
    std::vector<std::string> pool;
    for (const StrategySummary& s : strategies)
      if (s.run_count >= kComboPoolMinRuns) pool.push_back(s.strategy_name);
    if (pool.size() < kComboPoolMinStrategies) {
      out.lines.push_back(m + "：策略池不足，跳过");
      continue;
    }
    log::info(kSchedulerLogTarget,
              "combo_auto_follow: module=" + m + " pool=" + std::to_string(pool.size()) + " 开始自动模拟");
    ComboAutoResult result;
    try {
      result =
          ops.run_combo_auto_search(app, module, pool, kComboFollowToleranceSecs, kComboFollowMinStrategies);
    } catch (const AppError& e) {
      ++out.failed;
      out.lines.push_back(m + "：自动模拟失败 " + e.message);
      continue;
    }
    std::vector<std::vector<std::string>> lists;
    lists.reserve(result.recommended.size());
    for (const ComboAutoEntry& entry : result.recommended) lists.push_back(entry.strategies);
    if (lists.empty()) {
      out.lines.push_back(m + "：无满足条件的推荐组合，保留原跟随");
      continue;
    }
    try {
      ops.write_auto_combo_follow(module, lists);
      out.followed += lists.size();
      out.lines.push_back(m + "：跟随 " + std::to_string(lists.size()) + " 组");
    } catch (const AppError& e) {
      ++out.failed;
      out.lines.push_back(m + "：写入跟随失败 " + e.message);
    }
  }
  return out;
}

TimeoutCleanupOutcome timeout_cleanup_work() {
  return timeout_cleanup_work(complete_neighbours({}, nullptr));
}

TimeoutCleanupOutcome timeout_cleanup_work(const SchedulerNeighbours& ops) {
  TimeoutCleanupOutcome out;
  try {
    out.timeout_records_purged = ops.purge_timeout_records();
  } catch (const AppError& e) {
    log::warn(kSchedulerLogTarget, "cleanup historic timeout records failed: " + e.to_text());
    out.timeout_records_purged = 0;
  }
  std::optional<sqlite::Db> mirror;
  try {
    mirror.emplace(open_backtest_db());
  } catch (const AppError& e) {
    out.alerts.push_back("无法打开本地镜像库：" + e.message);
    return out;
  }
  // A zombie is known by the absence of its rows from the mirror: against an incomplete mirror every
  // recent position would look like one.
  if (!is_trades_full_sync_done(*mirror)) {
    out.alerts.push_back("本地 D1 镜像尚未完成整轮同步，本次跳过（避免误删）");
    out.positions_skipped = true;
    return out;
  }
  for (std::string_view module : kSchedulerModules) {
    try {
      out.zombies_deleted += ops.cleanup_zombie_positions(module);
    } catch (const AppError& e) {
      out.alerts.push_back(std::string(module) + ": " + e.message);
    }
  }
  return out;
}

// ---- runs ----------------------------------------------------------------------------------------------

const rt::Clock& scheduler_clock(AppHandle& app) {
  if (auto deps = app.state<SchedulerDeps>(); deps && deps->clock) return *deps->clock;
  return rt::system_clock();
}

JobRunEvent run_job(AppHandle& app, std::string_view id) {
  return run_job_in(scheduler_env_for(app), id);
}

JobRunEvent run_combo_auto_follow_job(AppHandle& app) {
  return run_combo_job(scheduler_env_for(app));
}

JobRunEvent run_timeout_cleanup_job(AppHandle& app) {
  return run_cleanup_job(scheduler_env_for(app));
}

// ---- the scheduler thread ------------------------------------------------------------------------------

void run_scheduler_thread(AppHandle& app, std::stop_token stop) {
  const SchedulerEnv env = scheduler_env_for(app, std::move(stop));
  // The runs this thread made, so that one whose result could not be stored does not run again before
  // its rule's next fire time.
  JobRunMemory memory;
  // Once at start, whatever the job's switch and rule say.
  const std::optional<ScheduledJob> cleanup = cleanup_row(env);
  if (run_scheduled(env, kTimeoutCleanupJob) && cleanup) memory.remember_run(*cleanup, env.clock->now_secs());
  for (;;) {
    if (!env.sleeper->sleep_for(SCHEDULER_TICK, env.stop)) return;
    std::vector<ScheduledJob> jobs;
    try {
      jobs = list_jobs(*env.clock);
    } catch (const AppError& e) {
      log::warn(kSchedulerLogTarget, "scheduler: load jobs failed: " + e.to_text());
      continue;
    }
    for (const ScheduledJob& job : jobs) {
      if (env.stop.stop_requested()) return;
      // Checked at its turn: the runs before it in this tick have ended.
      if (!job.enabled || !memory.is_due(job, *env.clock)) continue;
      log::info(kSchedulerLogTarget, "scheduler: firing job " + job.id + " (" + job.name + ")");
      if (run_scheduled(env, job.id)) memory.remember_run(job, env.clock->now_secs());
    }
  }
}

rt::BackgroundThread spawn_scheduler_thread(AppHandle& app) {
  return rt::BackgroundThread("scheduler", [&app](std::stop_token stop) { run_scheduler_thread(app, stop); });
}

}  // namespace corvane
