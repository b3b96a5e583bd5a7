// The auto combination search in memory: candidate scan and the whole search (plan, trade index, scan,
// ranking with order rebuilds) over synthetic pools.
//
//   build/bench/bench_combo_auto [--benchmark_filter=...]
//
// Arguments of each case: strategies, trades per strategy, symbols, strategies per candidate (K); a
// fifth argument 1 selects the event-shared pool (make_event_pool), 0 the uniform one.

#include <benchmark/benchmark.h>

#include <map>
#include <numeric>
#include <random>
#include <set>

#include <sys/resource.h>
#include <tbb/task_arena.h>

#include "combo/combo_pools.hpp"
#include "combo/reference_combo.hpp"
#include "platform/app_handle.hpp"
#include "services/combo/combo_engine.hpp"
#include "services/combo/combo_service.hpp"
#include "services/sync/backtest_db.hpp"
#include "services/sync/trade_store.hpp"
#include "utils/sqlite.hpp"

using namespace corvane;
using combo_test::run_key;

namespace {

// Pools of both kinds; trade_keys is filled for event pools only.
using Pool = combo_test::EventPool;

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

const Pool& pool_for(const benchmark::State& state) {
  static std::map<std::vector<int64_t>, Pool> cache;
  const std::vector<int64_t> key = {state.range(0), state.range(1), state.range(2), state.range(4)};
  auto it = cache.find(key);
  if (it == cache.end()) {
    Pool p =
        key[3] == 1 ? combo_test::make_event_pool(key[0], key[1], key[2]) : make_pool(key[0], key[1], key[2]);
    it = cache.emplace(key, std::move(p)).first;
  }
  return it->second;
}

// CPU seconds of the whole process so far, every thread included.
double process_cpu() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void counters(benchmark::State& state, const ComboSearchPlan& plan) {
  state.counters["candidates"] = plan.n;
  state.counters["rank_space"] = static_cast<double>(plan.total);
  state.counters["threads"] = tbb::this_task_arena::max_concurrency();
  state.counters["candidates_per_s"] =
      benchmark::Counter(static_cast<double>(plan.n) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_ComboScan(benchmark::State& state) {
  const Pool& p = pool_for(state);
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
  const Pool& p = pool_for(state);
  const uint64_t k = state.range(3);
  const ComboSearchPlan plan = plan_combo_search(p.names, p.rows, k, state.range(5));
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
  const Pool& p = pool_for(state);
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

// The same scan on a given number of threads (fifth argument after the pool kind): parallel efficiency.
void BM_ComboScanThreads(benchmark::State& state) {
  const Pool& p = pool_for(state);
  const uint64_t k = state.range(3);
  const int threads = static_cast<int>(state.range(5));
  const ComboSearchPlan plan = plan_combo_search(p.names, p.rows, k);
  const ComboTradeIndex index(p.trades, p.names);
  const ComboSearchContext ctx{plan, index, 1800 * 1000, static_cast<uint32_t>(k), p.cutoff};
  tbb::task_arena arena(threads);
  // On a shared machine the wall time depends on the other load, while CPU time at n threads against
  // one thread shows the work the scan adds (idle workers spin, so an unbalanced end shows up too).
  double cpu = 0.0;
  for (auto _ : state) {
    const double before = process_cpu();
    arena.execute([&] {
      CandidateSet set = scan_combo_candidates(ctx, nullptr);
      benchmark::DoNotOptimize(set.stats.data());
    });
    cpu += process_cpu() - before;
  }
  counters(state, plan);
  state.counters["threads"] = threads;
  state.counters["process_cpu_s"] = cpu / static_cast<double>(state.iterations());
}

// The literal evaluator (filter the whole trade list by name, plain windowing, plain statistics) on one
// thread, over an even sample of the same candidates: its cost per candidate, for the ratio to the scan.
void BM_ComboLiteralOneThread(benchmark::State& state) {
  const Pool& p = pool_for(state);
  const uint64_t k = state.range(3);
  const uint32_t sample = static_cast<uint32_t>(state.range(5));
  const ComboSearchPlan plan = plan_combo_search(p.names, p.rows, k);
  const uint32_t stride = std::max<uint32_t>(1, plan.n / sample);
  std::vector<uint32_t> positions(k);
  std::size_t evaluated = 0;
  for (auto _ : state) {
    for (uint32_t i = 0; i < plan.n; i += stride) {
      plan.candidate_positions(i, positions.data());
      std::vector<std::string> names;
      for (uint32_t pos : positions) names.push_back(p.names[pos]);
      std::vector<ComboTrade> mine;
      for (const auto& t : p.trades)
        if (std::find(names.begin(), names.end(), t.strategy_name) != names.end()) mine.push_back(t);
      const auto orders = reference::find_combo_orders(mine, 1800 * 1000, static_cast<uint32_t>(k));
      std::vector<ComboOrder> recent;
      for (const auto& o : orders)
        if (o.window_ts >= p.cutoff) recent.push_back(o);
      benchmark::DoNotOptimize(reference::compute_combo_stats(orders));
      benchmark::DoNotOptimize(reference::compute_combo_stats(recent));
      ++evaluated;
    }
  }
  state.counters["candidates"] = plan.n;
  state.counters["sampled"] = static_cast<double>(evaluated) / state.iterations();
  state.counters["us_per_candidate"] = benchmark::Counter(
      static_cast<double>(evaluated), benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
      benchmark::Counter::kIs1000);
}

void BM_ComboTradeIndex(benchmark::State& state) {
  const Pool& p = pool_for(state);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<ComboTrade> loaded = p.trades;
    state.ResumeTiming();
    ComboTradeIndex index(std::move(loaded), p.names);
    benchmark::DoNotOptimize(index.entries_of(0).data());
  }
  state.counters["trades"] = static_cast<double>(p.trades.size());
}

// A backtest.db in a temporary app data folder holding a pool's runs and trades.
struct BenchDb {
  std::string dir;
  std::vector<std::string> keys;  // every run cache key
  bool ok = false;

  explicit BenchDb(const Pool& p) {
    char tmpl[] = "/tmp/corvane_bench_XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    dir = tmpl;
    ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
    sqlite::Db db = open_backtest_db();
    mark_trades_full_sync_done(db, 1);
    sqlite::Transaction tx(db);
    sqlite::Stmt run =
        db.prepare("INSERT OR IGNORE INTO coin_runs (cache_key, strategy_name, symbol) VALUES (?1, ?2, ?3)");
    std::set<std::string> seen;
    auto add_run = [&](const std::string& key, const std::string& name, const std::string& symbol) {
      if (!seen.insert(key).second) return;
      keys.push_back(key);
      run.bind_all(key, name, symbol);
      run.execute();
    };
    for (const auto& [name, symbol] : p.rows) add_run(run_key(name, symbol), name, symbol);
    sqlite::Stmt trade = db.prepare(
        "INSERT OR IGNORE INTO coin_trades (cache_key, entry_ts, direction, pnl_pct) VALUES (?1, ?2, ?3, "
        "?4)");
    for (std::size_t i = 0; i < p.trades.size(); ++i) {
      const ComboTrade& t = p.trades[i];
      const std::string key = p.trade_keys.empty() ? run_key(t.strategy_name, t.symbol) : p.trade_keys[i];
      add_run(key, t.strategy_name, t.symbol);
      trade.bind_all(key, t.entry_ts, t.direction, t.pnl_pct);
      trade.execute();
    }
    tx.commit();
    ok = true;
  }
  ~BenchDb() {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

// The whole command path on a backtest.db: pool and symbol queries, loading the trades, index, scan,
// ranking and storing the result.
void BM_ComboAutoSearchOnDb(benchmark::State& state) {
  const Pool& p = pool_for(state);
  const BenchDb bench_db(p);
  if (!bench_db.ok) {
    state.SkipWithError("cannot create the database");
    return;
  }
  HeadlessApp app([](std::string_view, const nlohmann::ordered_json&) {});
  for (auto _ : state) {
    ComboAutoResult r =
        run_combo_auto_search(app, "coin", p.names, 1800, static_cast<uint32_t>(state.range(3)));
    benchmark::DoNotOptimize(r.top_pnl.data());
  }
  state.counters["trades"] = static_cast<double>(p.trades.size());
}

// combo_compute over every run of the pool (K from the fourth argument), step by step: the argument
// after the pool kind picks the step: 0 the whole command (compute_combo, the JSON value of the
// result as the command returns it, and its text as the shell writes it), 1 loading, 2 orders,
// 3 statistics, 4 the JSON value and text alone, 5 the value and text by the plain record writer.
void BM_ComboCompute(benchmark::State& state) {
  const Pool& p = pool_for(state);
  const BenchDb bench_db(p);
  if (!bench_db.ok) {
    state.SkipWithError("cannot create the database");
    return;
  }
  const uint32_t k = static_cast<uint32_t>(state.range(3));
  const int64_t step = state.range(5);
  sqlite::Db db = open_backtest_db();
  db.exec("PRAGMA mmap_size = 1073741824");  // as combo_compute reads
  const std::vector<ComboTrade> trades = load_combo_trades(db, "coin_trades", bench_db.keys);
  const ComboComputeResult whole = compute_combo("coin", bench_db.keys, 1800, k);
  std::size_t bytes = 0;
  double cpu = 0.0;
  for (auto _ : state) {
    const double before = process_cpu();
    switch (step) {
      case 0:
        bytes = combo_compute_value(compute_combo("coin", bench_db.keys, 1800, k)).dump().size();
        break;
      case 1:
        benchmark::DoNotOptimize(load_combo_trades(db, "coin_trades", bench_db.keys).data());
        break;
      case 2:
        benchmark::DoNotOptimize(find_combo_orders(trades, 1800 * 1000, k).data());
        break;
      case 3:
        benchmark::DoNotOptimize(compute_combo_stats(whole.orders));
        break;
      case 4:
        bytes = combo_compute_value(whole).dump().size();
        break;
      default:
        bytes = json::to_value(whole).dump().size();
        break;
    }
    cpu += process_cpu() - before;
  }
  state.counters["process_cpu_s"] = cpu / static_cast<double>(state.iterations());
  state.counters["keys"] = static_cast<double>(bench_db.keys.size());
  state.counters["trades"] = static_cast<double>(trades.size());
  state.counters["orders"] = static_cast<double>(whole.orders.size());
  state.counters["json_bytes"] = static_cast<double>(bytes);
}

// 30 strategies × 2,000 trades: pairs and triples on 5 symbols (every rank, heavy candidates), and
// 170 symbols with triples / 1,200 symbols with pairs (rank spaces above the 500,000 cap: sampled).
// 60 strategies × 5,000 trades on 10 symbols with shared events: triples (every rank, most sets
// repeated over several symbols) and quadruples (sampled).
#define COMBO_CASES                   \
  Args({30, 2000, 5, 2, 0})           \
      ->Args({30, 2000, 5, 3, 0})     \
      ->Args({30, 2000, 170, 3, 0})   \
      ->Args({30, 2000, 1200, 2, 0})  \
      ->Args({60, 5000, 10, 3, 1})    \
      ->Args({60, 5000, 10, 4, 1})    \
      ->Unit(benchmark::kMillisecond) \
      ->UseRealTime()

BENCHMARK(BM_ComboScan)->COMBO_CASES;
BENCHMARK(BM_ComboAutoSearch)->COMBO_CASES;
BENCHMARK(BM_ComboScanOneThread)
    ->Args({30, 2000, 5, 2, 0, 500000})
    ->Args({30, 2000, 5, 3, 0, 5000})
    ->Args({30, 2000, 170, 3, 0, 20000})
    ->Args({30, 2000, 1200, 2, 0, 20000})
    ->Args({60, 5000, 10, 4, 1, 20000})
    ->Args({60, 5000, 10, 5, 1, 20000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ComboScanThreads)
    ->ArgsProduct({{60}, {5000}, {10}, {3, 4}, {1}, {1, 2, 4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ComboLiteralOneThread)
    ->Args({60, 5000, 10, 3, 1, 200})
    ->Args({60, 5000, 10, 4, 1, 200})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ComboAutoSearchOnDb)
    ->Args({30, 2000, 5, 2, 0})
    ->Args({30, 2000, 170, 3, 0})
    ->Args({60, 5000, 10, 3, 1})
    ->Args({60, 5000, 10, 4, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ComboCompute)
    ->ArgsProduct({{60}, {5000}, {10}, {3}, {1}, {0, 1, 2, 3, 4, 5}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ComboTradeIndex)->Args({30, 2000, 170, 0, 0})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
