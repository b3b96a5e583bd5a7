// The auto combination search in memory: candidate scan and the whole search (plan, trade index, scan,
// ranking with order rebuilds) over synthetic pools.
//
//   build/bench/bench_combo_auto [--benchmark_filter=...]
//
// Arguments of each case: strategies, trades per strategy, symbols, strategies per candidate (K).

#include <benchmark/benchmark.h>

#include <random>

#include <tbb/task_arena.h>

#include "platform/app_handle.hpp"
#include "services/combo/combo_engine.hpp"
#include "services/combo/combo_service.hpp"
#include "services/sync/backtest_db.hpp"
#include "services/sync/trade_store.hpp"
#include "utils/sqlite.hpp"

using namespace corvane;

namespace {

struct Pool {
  std::vector<std::string> names;
  std::vector<std::pair<std::string, std::string>> rows;
  std::vector<ComboTrade> trades;
  int64_t cutoff = 0;
};

// Every strategy runs on every symbol; trades are spread over one year, in entry order.
Pool make_pool(int strategies, int trades_per_strategy, int symbols) {
  std::mt19937_64 rng(42);
  Pool p;
  const int64_t start = 1700000000000LL, year = 365LL * 86400000LL;
  std::uniform_int_distribution<int64_t> when(start, start + year);
  std::uniform_int_distribution<int> sym(0, symbols - 1);
  std::normal_distribution<double> pnl(0.002, 0.02);
  for (int s = 0; s < strategies; ++s) {
    const char* families[] = {"cdl_", "tv_", "talib_", "qlib_", "alpha101_", "tavik_", "x_"};
    p.names.push_back(std::string(families[s % 7]) + "strategy_" + std::to_string(s));
    for (int y = 0; y < symbols; ++y) p.rows.emplace_back(p.names.back(), "SYM" + std::to_string(y));
    for (int t = 0; t < trades_per_strategy; ++t)
      p.trades.push_back(ComboTrade{p.names.back(), "SYM" + std::to_string(sym(rng)), (t % 3 == 0) ? -1 : 1,
                                    when(rng), pnl(rng)});
  }
  std::stable_sort(p.trades.begin(), p.trades.end(),
                   [](const ComboTrade& a, const ComboTrade& b) { return a.entry_ts < b.entry_ts; });
  p.cutoff = start + year - 90LL * 86400000LL;
  return p;
}

void counters(benchmark::State& state, const ComboSearchPlan& plan) {
  state.counters["candidates"] = plan.n;
  state.counters["rank_space"] = static_cast<double>(plan.total);
  state.counters["threads"] = tbb::this_task_arena::max_concurrency();
  state.counters["candidates_per_s"] =
      benchmark::Counter(static_cast<double>(plan.n) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_ComboScan(benchmark::State& state) {
  const Pool p = make_pool(state.range(0), state.range(1), state.range(2));
  const uint64_t k = state.range(3);
  const ComboSearchPlan plan = plan_combo_search(p.names, p.rows, k);
  const ComboTradeIndex index(p.trades, p.names);
  const ComboSearchContext ctx{plan, index, 1800 * 1000, static_cast<uint32_t>(k), p.cutoff};
  std::size_t found = 0;
  for (auto _ : state) {
    CandidateSet set = scan_combo_candidates(ctx, nullptr);
    found = set.size();
    benchmark::DoNotOptimize(set.stats.data());
  }
  counters(state, plan);
  state.counters["with_orders"] = static_cast<double>(found);
}

// The same scan on one thread: the cost of one candidate without scheduling effects.
void BM_ComboScanOneThread(benchmark::State& state) {
  const Pool p = make_pool(state.range(0), state.range(1), state.range(2));
  const uint64_t k = state.range(3);
  const ComboSearchPlan plan = plan_combo_search(p.names, p.rows, k, state.range(4));
  const ComboTradeIndex index(p.trades, p.names);
  const ComboSearchContext ctx{plan, index, 1800 * 1000, static_cast<uint32_t>(k), p.cutoff};
  tbb::task_arena one(1);
  for (auto _ : state) {
    one.execute([&] {
      CandidateSet set = scan_combo_candidates(ctx, nullptr);
      benchmark::DoNotOptimize(set.stats.data());
    });
  }
  state.counters["candidates"] = plan.n;
  state.counters["us_per_candidate"] = benchmark::Counter(
      static_cast<double>(plan.n) * state.iterations(),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}

void BM_ComboAutoSearch(benchmark::State& state) {
  const Pool p = make_pool(state.range(0), state.range(1), state.range(2));
  const uint64_t k = state.range(3);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<ComboTrade> loaded = p.trades;  // the service hands over the loaded rows
    state.ResumeTiming();
    const ComboSearchPlan plan = plan_combo_search(p.names, p.rows, k);
    const ComboTradeIndex index(std::move(loaded), p.names);
    const ComboSearchContext ctx{plan, index, 1800 * 1000, static_cast<uint32_t>(k), p.cutoff};
    CandidateSet set = scan_combo_candidates(ctx, nullptr);
    ComboAutoResult r = finish_combo_search(set, ctx);
    benchmark::DoNotOptimize(r.top_pnl.data());
  }
  counters(state, plan_combo_search(p.names, p.rows, k));
}

void BM_ComboTradeIndex(benchmark::State& state) {
  const Pool p = make_pool(state.range(0), state.range(1), state.range(2));
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<ComboTrade> loaded = p.trades;
    state.ResumeTiming();
    ComboTradeIndex index(std::move(loaded), p.names);
    benchmark::DoNotOptimize(index.entries_of(0).data());
  }
  state.counters["trades"] = static_cast<double>(p.trades.size());
}

// The whole command path on a backtest.db in a temporary app data folder: pool and symbol queries,
// loading the trades, index, scan, ranking and storing the result.
void BM_ComboAutoSearchOnDb(benchmark::State& state) {
  const Pool p = make_pool(state.range(0), state.range(1), state.range(2));
  char dir[] = "/tmp/corvane_bench_XXXXXX";
  if (!::mkdtemp(dir)) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  ::setenv("XDG_DATA_HOME", dir, 1);
  {
    sqlite::Db db = open_backtest_db();
    mark_trades_full_sync_done(db, 1);
    sqlite::Transaction tx(db);
    auto key = [](const std::string& strategy, const std::string& symbol) {
      return strategy + "_EX_" + symbol + "_1h_2_1_0_0";
    };
    sqlite::Stmt run =
        db.prepare("INSERT OR IGNORE INTO coin_runs (cache_key, strategy_name, symbol) VALUES (?1, ?2, ?3)");
    for (const auto& [name, symbol] : p.rows) {
      run.bind_all(key(name, symbol), name, symbol);
      run.execute();
    }
    sqlite::Stmt trade = db.prepare(
        "INSERT OR IGNORE INTO coin_trades (cache_key, entry_ts, direction, pnl_pct) VALUES (?1, ?2, ?3, "
        "?4)");
    for (const auto& t : p.trades) {
      trade.bind_all(key(t.strategy_name, t.symbol), t.entry_ts, t.direction, t.pnl_pct);
      trade.execute();
    }
    tx.commit();
  }
  HeadlessApp app([](std::string_view, const nlohmann::ordered_json&) {});
  for (auto _ : state) {
    ComboAutoResult r =
        run_combo_auto_search(app, "coin", p.names, 1800, static_cast<uint32_t>(state.range(3)));
    benchmark::DoNotOptimize(r.top_pnl.data());
  }
  state.counters["trades"] = static_cast<double>(p.trades.size());
  std::filesystem::remove_all(dir);
}

// 30 strategies × 2,000 trades: pairs and triples on 5 symbols (every rank, heavy candidates), and
// 170 symbols with triples / 1,200 symbols with pairs (rank spaces above the 500,000 cap: sampled).
#define COMBO_CASES                   \
  Args({30, 2000, 5, 2})              \
      ->Args({30, 2000, 5, 3})        \
      ->Args({30, 2000, 170, 3})      \
      ->Args({30, 2000, 1200, 2})     \
      ->Unit(benchmark::kMillisecond) \
      ->UseRealTime()

BENCHMARK(BM_ComboScan)->COMBO_CASES;
BENCHMARK(BM_ComboAutoSearch)->COMBO_CASES;
BENCHMARK(BM_ComboScanOneThread)
    ->Args({30, 2000, 5, 2, 500000})
    ->Args({30, 2000, 5, 3, 5000})
    ->Args({30, 2000, 170, 3, 20000})
    ->Args({30, 2000, 1200, 2, 20000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ComboAutoSearchOnDb)
    ->Args({30, 2000, 5, 2})
    ->Args({30, 2000, 170, 3})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ComboTradeIndex)->Args({30, 2000, 170, 0})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
