// The sync stages end to end against the fake signal service on loopback (same process, its own
// server thread): signed requests through the real client, JSON decoding, SQLite writes. The pauses
// between trade pages are zero. Each timed round starts from a new backtest.db unless said otherwise.
//
//   run-table mirror      rows/s   one run table of N rows, pages of 5000
//   signal-table refill   rows/s   one signal table of N rows, downloaded whole, replaced in one go
//   trades full scan      rows/s   one trade table of N rows, pages of 2000
//   per-run mirror        runs/s   N pending runs of 20 trades each, one request and transaction a run
//
// The run-table and full-scan loops fetch the next page while the current one is written, so a page's
// write overlaps the next request. On disk the run-table rate is then bound by the writes: cache keys
// arrive in no key order, so with the rollback journal each page of 5000 runs journals and rewrites
// nearly every page of the cache_key index, and a page costs more the larger the table already is.
// Run with CORVANE_BENCH_DB_DIR=/dev/shm to see the rate without the disk.

#include <benchmark/benchmark.h>

#include "services/sync/backtest_sync_service.hpp"
#include "services/sync/trades_mirror_service.hpp"
#include "sync_bench.hpp"

using namespace corvane;
using corvane::bench::LoopbackWorld;

namespace {

void BM_RunTableMirror(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  LoopbackWorld world(
      {.runs_per_table = rows, .trades_per_run = 0, .signals_per_table = 0, .bars_per_table = 0},
      [](const SyncEnv& env, sqlite::Db& db) { sync_run_table(env, db, "coin_runs"); });
  for (auto _ : state) {
    state.PauseTiming();
    sqlite::Db db = world.fresh_db();
    state.ResumeTiming();
    reset_run_table_cursor(db, "coin_runs");
    if (sync_run_table(world.env(), db, "coin_runs") != static_cast<uint64_t>(rows))
      state.SkipWithError("short");
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_RunTableMirror)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The write side of the run-table mirror alone: the same pages, already decoded, stored page by page
// as the mirror stores them. The ceiling of the mirror on this disk.
void BM_RunTableWriteOnly(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  peers::SyncDataOptions options{
      .runs_per_table = rows, .trades_per_run = 0, .signals_per_table = 0, .bars_per_table = 0};
  options.families = 1;
  auto generated = peers::generate_sync_data(1, options).run_tables["coin_runs"];
  auto order = [](const nlohmann::json& r) {
    return std::make_pair(r["created_at"].get<int64_t>(), r["cache_key"].get<std::string>());
  };
  std::sort(generated.begin(), generated.end(),
            [&](const auto& a, const auto& b) { return order(a) < order(b); });
  std::vector<std::vector<BacktestRunRow>> pages;
  for (std::size_t i = 0; i < generated.size(); i += SYNC_PAGE_LIMIT) {
    nlohmann::json page = nlohmann::json::array();
    for (std::size_t k = i; k < std::min(generated.size(), i + SYNC_PAGE_LIMIT); ++k)
      page.push_back(generated[k]);
    pages.push_back(deserialize_backtest_run_rows(page));
  }
  support::ScopedAppData data;
  bench::BenchDbFile file;
  for (auto _ : state) {
    state.PauseTiming();
    sqlite::Db db = file.fresh();
    state.ResumeTiming();
    auto insert = prepare_run_insert(db, "coin_runs");
    for (const auto& page : pages)
      store_run_page(db, "coin_runs", insert, page, {*page.back().created_at, *page.back().cache_key}, 0);
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_RunTableWriteOnly)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every round replaces the table filled by the round before, as every pass does.
void BM_SignalTableRefill(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const SignalTableInfo& info = SIGNAL_TABLES[4];  // coin_signals
  LoopbackWorld world(
      {.runs_per_table = 1000, .trades_per_run = 0, .signals_per_table = rows, .bars_per_table = 0},
      [&](const SyncEnv& env, sqlite::Db& db) { sync_signal_table(env, db, info); });
  sqlite::Db db = world.fresh_db();
  for (auto _ : state) {
    if (sync_signal_table(world.env(), db, info) != static_cast<uint64_t>(rows)) state.SkipWithError("short");
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_SignalTableRefill)->Arg(200'000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TradesFullScan(benchmark::State& state) {
  const int runs = static_cast<int>(state.range(0)) / 100;
  const MirrorModuleInfo& info = MIRROR_MODULES[0];  // coin
  forget_fulltable_unsupported();
  LoopbackWorld world(
      {.runs_per_table = runs, .trades_per_run = 100, .signals_per_table = 0, .bars_per_table = 0},
      [&](const SyncEnv& env, sqlite::Db& db) { mirror_fulltable_trades(env, db, info); });
  int64_t stored = 0;
  for (auto _ : state) {
    state.PauseTiming();
    sqlite::Db db = world.fresh_db();
    state.ResumeTiming();
    if (mirror_fulltable_trades(world.env(), db, info) != FulltableOutcome::Completed)
      state.SkipWithError("refused");
    state.PauseTiming();
    stored = db.query_value<int64_t>("SELECT COUNT(*) FROM coin_trades");
    state.ResumeTiming();
  }
  if (stored != int64_t{runs} * 100) state.SkipWithError("rows missing");
  state.SetItemsProcessed(state.iterations() * runs * 100);
}
BENCHMARK(BM_TradesFullScan)->Arg(200'000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PerRunMirror(benchmark::State& state) {
  const int runs = static_cast<int>(state.range(0));
  const MirrorModuleInfo& info = MIRROR_MODULES[0];
  LoopbackWorld world(
      {.runs_per_table = runs, .trades_per_run = 20, .signals_per_table = 0, .bars_per_table = 0},
      [](const SyncEnv& env, sqlite::Db& db) {
        mirror_cache_key_trades(env, db, "coin_trades", "none", std::nullopt);
      });
  for (auto _ : state) {
    state.PauseTiming();
    sqlite::Db db = world.fresh_db();
    sync_run_table(world.env(), db, "coin_runs");
    mark_fulltable_done(db, "coin_trades");
    state.ResumeTiming();
    mirror_module_trades(world.env(), db, info);
    state.PauseTiming();
    if (count_pending_runs(db, info) != 0) state.SkipWithError("runs left pending");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * runs);
}
BENCHMARK(BM_PerRunMirror)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
