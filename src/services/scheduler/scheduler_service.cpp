#include "services/scheduler/scheduler_service.hpp"

#include <algorithm>
#include <filesystem>

#include "utils/cron.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace corvane {

namespace {

constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS scheduled_jobs (\n"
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
    "        );";

constexpr std::string_view kCountJob = "SELECT COUNT(*) FROM scheduled_jobs WHERE id = ?1";

// "OR IGNORE": two first openings at the same time both find the row missing; the second insert must
// not fail on the key the first one wrote.
constexpr std::string_view kSeedCleanup =
    "INSERT OR IGNORE INTO scheduled_jobs (id, name, description, cron, enabled, updated_at)\n"
    "             VALUES (?1, ?2, ?3, ?4, 1, ?5)";
constexpr std::string_view kSeedCombo =
    "INSERT OR IGNORE INTO scheduled_jobs (id, name, description, cron, enabled, last_run_at, updated_at)\n"
    "             VALUES (?1, ?2, ?3, ?4, 1, ?5, ?5)";

constexpr std::string_view kListJobs =
    "SELECT id, name, description, cron, enabled, last_run_at, last_status,\n"
    "                last_message, last_run_duration_ms, updated_at\n"
    "         FROM scheduled_jobs ORDER BY id";

constexpr std::string_view kRecordResult =
    "UPDATE scheduled_jobs SET last_run_at = ?1, last_status = ?2, last_message = ?3,\n"
    "            last_run_duration_ms = ?4, updated_at = ?1\n"
    "         WHERE id = ?5";

constexpr int64_t kDayMs = 86'400'000;

int64_t floor_secs(int64_t ms) {
  return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

// The last run as the base of the next fire time (Unix seconds); nothing when the job never ran or the
// time lies before the calendar. A last run later than now (the clock was set back after it) is taken
// as now: the job waits for the rule's next fire time after now, rather than running again at once or
// only once the clock has caught up with that time.
std::optional<int64_t> usable_last_run(std::optional<int64_t> last_run_at, int64_t now_ms) {
  if (!last_run_at || *last_run_at < kCronMinUnixSecs) return std::nullopt;
  return std::min(*last_run_at, floor_secs(now_ms));
}

std::optional<CronSchedule> schedule_of(std::string_view cron) {
  return parse_cron(cron_for_schedule(cron)).schedule;
}

// One row read by position; nothing when a column is not of its kind.
std::optional<ScheduledJob> read_job_row(const sqlite::Stmt& st) {
  using CT = sqlite::ColumnType;
  auto is = [&](int col, CT t) { return st.column_type(col) == t; };
  auto null_or = [&](int col, CT t) { return is(col, CT::Null) || is(col, t); };
  for (int col = 0; col < 4; ++col)
    if (!is(col, CT::Text)) return std::nullopt;
  if (!is(4, CT::Integer) || !null_or(5, CT::Integer) || !null_or(6, CT::Text) || !null_or(7, CT::Text) ||
      !null_or(8, CT::Integer) || !null_or(9, CT::Integer))
    return std::nullopt;
  try {
    ScheduledJob j;
    j.id = st.get<std::string>(0);
    j.name = st.get<std::string>(1);
    j.description = st.get<std::string>(2);
    j.cron = st.get<std::string>(3);
    j.enabled = st.get<bool>(4);
    j.last_run_at = st.get<std::optional<int64_t>>(5);
    j.last_status = st.get<std::optional<std::string>>(6);
    j.last_message = st.get<std::optional<std::string>>(7);
    j.last_run_duration_ms = st.get<std::optional<int64_t>>(8);
    j.updated_at = st.get<std::optional<int64_t>>(9);
    return j;
  } catch (const AppError&) {  // text that is not UTF-8
    return std::nullopt;
  }
}

}  // namespace

// ---- store -----------------------------------------------------------------------------------------

sqlite::Db open_scheduler_db(const rt::Clock& clock) {
  const std::filesystem::path path = app_data_dir() / "scheduler.db";
  ensure_dir(path.parent_path());
  sqlite::Db db = sqlite::Db::open(path);
  db.exec(kCreateTable);
  if (db.query_value<int64_t>(kCountJob, kTimeoutCleanupJob) == 0)
    db.execute(kSeedCleanup, kTimeoutCleanupJob, "超时持仓清理",
               "模拟盘持仓超过 48 小时且 D1 查不到逐笔记录时强制平仓", "0 0 3 * * *", clock.now_secs());
  if (db.query_value<int64_t>(kCountJob, kComboAutoFollowJob) == 0)
    db.execute(
        kSeedCombo, kComboAutoFollowJob, "定时模拟跟随",
        "自动模拟全部组合 → 固定算法（近90天笔均+家族分散）选出推荐组合并写入模拟盘跟随，默认每 4 小时",
        "0 0 */4 * * *", clock.now_secs());
  return db;
}

std::vector<ScheduledJob> list_jobs(const rt::Clock& clock) {
  sqlite::Db db = open_scheduler_db(clock);
  sqlite::Stmt st = db.prepare(kListJobs);
  std::vector<ScheduledJob> jobs;
  // A failing step (a busy or damaged file) fails the listing: a short list must not pass for the
  // whole one. Rows that do not read are left out.
  while (st.step())
    if (auto job = read_job_row(st)) jobs.push_back(std::move(*job));
  const int64_t now_ms = clock.now_ms();
  for (ScheduledJob& job : jobs)
    if (job.enabled) job.next_run_at = next_fire_time(job.cron, job.last_run_at, now_ms);
  return jobs;
}

ScheduledJob save_job(std::string_view id, std::string_view cron, bool enabled, const rt::Clock& clock) {
  const std::string normalized = normalize_cron(cron);
  {
    sqlite::Db db = open_scheduler_db(clock);
    if (db.query_value<int64_t>(kCountJob, id) == 0) throw unknown_job_error(id);
    db.execute("UPDATE scheduled_jobs SET cron = ?1, enabled = ?2, updated_at = ?3 WHERE id = ?4", normalized,
               enabled, clock.now_secs(), id);
  }
  for (ScheduledJob& job : list_jobs(clock))
    if (job.id == id) return std::move(job);
  throw unknown_job_error(id);
}

void record_job_result(std::string_view id, std::string_view status, std::string_view message,
                       int64_t duration_ms, const rt::Clock& clock) {
  sqlite::Db db = open_scheduler_db(clock);
  db.execute(kRecordResult, clock.now_secs(), status, message, duration_ms, id);
}

AppError unknown_job_error(std::string_view id) {
  return AppError("UNKNOWN_JOB", "未知定时任务: " + std::string(id));
}

// ---- cron rules ------------------------------------------------------------------------------------

std::string normalize_cron(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) throw AppError("INVALID_CRON", "cron 表达式不能为空");
  if (parse_cron(trimmed)) return std::string(trimmed);
  std::string with_seconds = "0 " + std::string(trimmed);
  if (parse_cron(with_seconds)) return with_seconds;
  throw AppError("INVALID_CRON", "无效的 cron 表达式: " + std::string(text));
}

std::string cron_for_schedule(std::string_view stored) {
  try {
    return normalize_cron(stored);
  } catch (const AppError&) {
    return std::string(stored);
  }
}

bool is_job_due(std::string_view cron, std::optional<int64_t> last_run_at, const rt::Clock& clock) {
  const std::optional<CronSchedule> schedule = schedule_of(cron);
  if (!schedule) return false;
  const int64_t now_ms = clock.now_ms();
  const std::optional<int64_t> last = usable_last_run(last_run_at, now_ms);
  const std::optional<int64_t> fire =
      last ? schedule->next_after(*last) : schedule->next_after_ms(now_ms - kDayMs);
  return fire && *fire <= floor_secs(now_ms);
}

std::optional<int64_t> next_fire_time(std::string_view cron, std::optional<int64_t> last_run_at,
                                      int64_t now_ms) {
  const std::optional<CronSchedule> schedule = schedule_of(cron);
  if (!schedule) return std::nullopt;
  const std::optional<int64_t> last = usable_last_run(last_run_at, now_ms);
  return last ? schedule->next_after(*last) : schedule->next_after_ms(now_ms);
}

bool JobRunMemory::is_due(const ScheduledJob& job, const rt::Clock& clock) {
  const int64_t now = floor_secs(clock.now_ms());
  std::optional<int64_t> last = job.last_run_at;
  if (auto it = entries_.find(job.id); it != entries_.end()) {
    if (it->second.row_last_run == job.last_run_at)
      last = it->second.last_run;
    else
      entries_.erase(it);  // a newer run was stored since
  }
  // Taken as now, and remembered so: measured from the same instant at every tick until the job runs.
  if (last && *last > now) {
    last = now;
    entries_.insert_or_assign(job.id, Entry{job.last_run_at, now});
  }
  return is_job_due(job.cron, last, clock);
}

void JobRunMemory::remember_run(const ScheduledJob& job, int64_t ended_at) {
  entries_.insert_or_assign(job.id, Entry{job.last_run_at, ended_at});
}

}  // namespace corvane
