// Cost of the scheduler's cron work: parsing a rule, finding its next fire time (the scheduler does
// both for every enabled job once a minute and for every listing), and listing the jobs from a real
// scheduler.db.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>

#include "services/scheduler/scheduler_service.hpp"
#include "utils/cron.hpp"

namespace {

const char* const kRules[] = {
    "* * * * * *",     // dense
    "0 0 */4 * * *",   // the combo job's rule
    "0 0 3 * * *",     // the clean-up's rule
    "0 30 9 * * MON",  // weekly
    "0 0 0 29 2 *",    // leap days only
    "0 0 0 30 2 *",    // never fires
};

// 2024-03-10 13:25:41 UTC, a little after a leap day.
constexpr int64_t kAfter = 1710077141;

void BM_CronParse(benchmark::State& state) {
  const char* rule = kRules[state.range(0)];
  state.SetLabel(rule);
  for (auto _ : state) benchmark::DoNotOptimize(corvane::parse_cron(rule));
}
BENCHMARK(BM_CronParse)->DenseRange(0, 5);

void BM_CronNextFire(benchmark::State& state) {
  const char* rule = kRules[state.range(0)];
  state.SetLabel(rule);
  const corvane::CronSchedule schedule = *corvane::parse_cron(rule).schedule;
  for (auto _ : state) benchmark::DoNotOptimize(schedule.next_after(kAfter));
}
BENCHMARK(BM_CronNextFire)->DenseRange(0, 5);

// The due check as the scheduler thread makes it: normalise, parse, next fire, compare.
void BM_IsJobDue(benchmark::State& state) {
  const corvane::rt::ManualClock clock(kAfter * 1000);
  for (auto _ : state) benchmark::DoNotOptimize(corvane::is_job_due("0 0 */4 * * *", kAfter - 3600, clock));
}
BENCHMARK(BM_IsJobDue);

void BM_ListJobs(benchmark::State& state) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/corvane-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
  corvane::list_jobs();  // creates the file
  corvane::record_job_result("timeout_position_cleanup", "success", "完成", 12);
  for (auto _ : state) benchmark::DoNotOptimize(corvane::list_jobs());
  fs::remove_all(dir);
}
BENCHMARK(BM_ListJobs)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
