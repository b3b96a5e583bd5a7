// Paper refresh over a large mirror: 100,000 timing signals with their trades (coin), and 100,000 signals
// of strategies followed as combinations (agu). The command's refresh of a small module (futures, 100
// signals, model followed) shows the fixed cost of one refresh. Reference points: one order inserted per
// autocommit statement, and one LIKE leg query over the whole trades table.
//
//   build/bench/bench_paper_refresh [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "services/paper/paper_account.hpp"
#include "services/paper/paper_refresh.hpp"
#include "services/paper/paper_service.hpp"
#include "services/sync/backtest_db.hpp"
#include "utils/json.hpp"

using namespace corvane;

namespace {

constexpr int kRuns = 1000;
constexpr int kSignalsPerRun = 100;  // 100,000 signals per module
constexpr int64_t kHour = 3'600'000;
constexpr int64_t kMinute = 60'000;
constexpr int64_t kStart = 1'700'000'000'000;

std::string run_key(const char* prefix, int run) {
  return fmt::format("{}{}_EX_SYM{}_1h_{}_{}_0_0", prefix, run % 50, run / 50, 1 + run % 3, 1 + run % 2);
}

// Fills one module's signals and trades: run r is strategy <prefix>(r % 50) on symbol SYM(r / 50); its
// i-th signal enters at hour i plus (r % 50) minutes. 90 % of the trades have exited, 5 % are still open
// at the end of the data, 5 % are missing.
void fill_module(sqlite::Db& db, const char* prefix, const char* signals, const char* trades,
                 int runs = kRuns, int signals_per_run = kSignalsPerRun) {
  sqlite::Transaction tx(db);
  sqlite::Stmt sig = db.prepare(
      fmt::format("INSERT OR REPLACE INTO {} (cache_key, entry_ts, raw) VALUES (?1, ?2, ?3)", signals));
  sqlite::Stmt trade = db.prepare(fmt::format(
      "INSERT OR REPLACE INTO {} (cache_key, entry_ts, direction, exit_ts, exit_price, pnl_pct, exit_reason) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      trades));
  for (int r = 0; r < runs; ++r) {
    const std::string key = run_key(prefix, r);
    for (int i = 0; i < signals_per_run; ++i) {
      const int64_t entry = kStart + i * kHour + (r % 50) * kMinute;
      const int64_t direction = (i % 2) ? 1 : -1;
      json::Value raw = json::Value::object();
      raw["cache_key"] = key;
      raw["strategy_name"] = fmt::format("{}{}", prefix, r % 50);
      raw["strategy_name_zh"] = fmt::format("策略{}", r % 50);
      raw["symbol"] = fmt::format("SYM{}", r / 50);
      raw["interval"] = "1h";
      raw["direction"] = direction;
      raw["entry_ts"] = entry;
      raw["entry_price"] = 100.0 + i;
      sig.bind_all(key, std::to_string(entry), json::dump(raw));
      sig.execute();
      const int bucket = (r * signals_per_run + i) % 20;
      if (bucket == 19) continue;  // missing
      const char* reason = bucket == 18 ? "endOfData" : (i % 3 ? "tp" : "sl");
      trade.bind_all(key, entry, direction, entry + 2 * kHour, 101.0, (i % 3 ? 0.01 : -0.005), reason);
      trade.execute();
    }
  }
  tx.commit();
}

struct Setup {
  std::filesystem::path dir;
  Setup() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvane_bench_XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
    sqlite::Db db = open_backtest_db();
    fill_module(db, "s", "coin_signals", "coin_trades");
    fill_module(db, "c", "stock_signals", "stock_trades");
    fill_module(db, "f", "future_signals", "future_trades", 20, 5);
    upsert_follow_pref("coin", "timing", "*", true);
    upsert_follow_pref("futures", "timing", "*", true);
    upsert_follow_pref("futures", "model", "any", true);
    std::vector<std::vector<std::string>> pairs;
    for (int k = 0; k < 12; ++k) pairs.push_back({fmt::format("c{}", 2 * k), fmt::format("c{}", 2 * k + 1)});
    write_auto_combo_follow("agu", pairs);
  }
  ~Setup() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void clear_orders(std::string_view module) {
  sqlite::Db db = open_paper_db();
  db.execute("DELETE FROM sim_orders WHERE module = ?1", module);
}

void BM_TimingRefreshFirst(benchmark::State& state) {
  setup();
  for (auto _ : state) {
    state.PauseTiming();
    clear_orders("coin");
    state.ResumeTiming();
    RefreshOutcome r = refresh_account("coin");
    benchmark::DoNotOptimize(r);
  }
  sqlite::Db db = open_paper_db();
  state.counters["orders"] =
      static_cast<double>(db.query_value<int64_t>("SELECT COUNT(*) FROM sim_orders WHERE module = 'coin'"));
  state.counters["closed"] = static_cast<double>(
      db.query_value<int64_t>("SELECT COUNT(*) FROM sim_orders WHERE module = 'coin' AND status = 'closed'"));
}
BENCHMARK(BM_TimingRefreshFirst)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_TimingRefreshAgain(benchmark::State& state) {
  setup();
  refresh_account("coin");
  for (auto _ : state) benchmark::DoNotOptimize(refresh_account("coin"));
}
BENCHMARK(BM_TimingRefreshAgain)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ComboRefreshFirst(benchmark::State& state) {
  setup();
  for (auto _ : state) {
    state.PauseTiming();
    clear_orders("agu");
    state.ResumeTiming();
    benchmark::DoNotOptimize(refresh_account("agu"));
  }
  sqlite::Db db = open_paper_db();
  state.counters["orders"] =
      static_cast<double>(db.query_value<int64_t>("SELECT COUNT(*) FROM sim_orders WHERE module = 'agu'"));
  state.counters["closed"] = static_cast<double>(
      db.query_value<int64_t>("SELECT COUNT(*) FROM sim_orders WHERE module = 'agu' AND status = 'closed'"));
}
BENCHMARK(BM_ComboRefreshFirst)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReplayTiming(benchmark::State& state) {
  setup();
  refresh_account("coin");
  for (auto _ : state) benchmark::DoNotOptimize(replay_account("coin", 0, 0, {}));
}
BENCHMARK(BM_ReplayTiming)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RefreshAndReplayCommand(benchmark::State& state) {
  setup();
  for (auto _ : state) benchmark::DoNotOptimize(refresh_and_replay_account("coin"));
}
BENCHMARK(BM_RefreshAndReplayCommand)->Unit(benchmark::kMillisecond)->Iterations(3);

// The command's refresh and replay of the small module.
void BM_RefreshAndReplaySmall(benchmark::State& state) {
  setup();
  for (auto _ : state) benchmark::DoNotOptimize(refresh_and_replay_account("futures"));
}
BENCHMARK(BM_RefreshAndReplaySmall)->Unit(benchmark::kMillisecond);

// Reference: 200 orders inserted with one autocommit statement each (one sync per order).
void BM_ReferenceAutocommitInserts200(benchmark::State& state) {
  setup();
  sqlite::Db db = open_paper_db();
  int64_t n = 0;
  for (auto _ : state) {
    for (int i = 0; i < 200; ++i)
      db.execute(
          "INSERT OR IGNORE INTO sim_orders (module, source, cache_key, entry_ts) VALUES ('bond', 'timing', "
          "'ref', ?1)",
          ++n);
  }
  db.execute("DELETE FROM sim_orders WHERE module = 'bond'");
}
BENCHMARK(BM_ReferenceAutocommitInserts200)->Unit(benchmark::kMillisecond)->Iterations(3);

// Reference: one leg query with LIKE over the trades table (what each open combo order and member
// would cost without the per-refresh prefix match).
void BM_ReferenceLikeLegQuery(benchmark::State& state) {
  setup();
  sqlite::Db db = open_backtest_db();
  sqlite::Stmt st = db.prepare(
      "SELECT cache_key, exit_ts, exit_price, pnl_pct, exit_reason FROM stock_trades WHERE cache_key LIKE ?1 "
      "ESCAPE '\\' AND entry_ts BETWEEN ?2 AND ?3 AND direction = ?4");
  for (auto _ : state) {
    st.bind_all("c1\\_%", kStart, kStart + 1'800'000, -1);
    int rows = 0;
    while (st.step()) ++rows;
    st.reset();
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_ReferenceLikeLegQuery)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
