// The hot paths of the trades mirror: decoding trade pages, storing them (one transaction per page of
// 2000 rows, one prepared statement per page, or one transaction per run) and opening backtest.db on
// an up-to-date file.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "services/sync/backtest_db.hpp"
#include "services/sync/sync_records.hpp"
#include "services/sync/trade_store.hpp"

using namespace corvane;
namespace fs = std::filesystem;

namespace {

constexpr int kPage = 2000;

fs::path bench_dir() {
  std::string tmpl = (fs::temp_directory_path() / "corvane_bench_XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

std::vector<RunTradeRow> make_rows(int n, int run_offset = 0) {
  std::mt19937_64 rng(42);
  std::vector<RunTradeRow> rows;
  rows.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    int run = run_offset + i / 50;
    int64_t entry = 1'700'000'000'000 + int64_t{i % 50} * 3'600'000;
    rows.push_back(
        RunTradeRow{.cache_key = "macd_cross_binance_BTCUSDT_1h_2.0_1.0_1690000000000_" + std::to_string(run),
                    .exchange = "binance",
                    .interval = "1h",
                    .entry_ts = entry,
                    .entry_price = 30000.0 + static_cast<double>(rng() % 10000),
                    .exit_ts = entry + 7'200'000,
                    .exit_price = 30100.5,
                    .direction = (i % 2) ? 1 : -1,
                    .pnl_pct = 0.0123,
                    .is_win = i % 3 ? 1 : 0,
                    .exit_reason = "tp"});
  }
  return rows;
}

// 100,000 trade rows stored as 50 pages of 2000, one transaction per page, into a fresh file.
void BM_InsertTradePages(benchmark::State& state) {
  const int total = static_cast<int>(state.range(0));
  auto rows = make_rows(total);
  auto dir = bench_dir();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto path = dir / ("t" + std::to_string(round++) + ".db");
    sqlite::Db db = open_backtest_db_at(path);
    state.ResumeTiming();
    for (int off = 0; off < total; off += kPage) {
      sqlite::Transaction tx(db);
      insert_trade_rows(db, "coin_trades",
                        std::span<const RunTradeRow>(rows.data() + off, std::min(kPage, total - off)));
      tx.commit();
    }
    state.PauseTiming();
    db = sqlite::Db();
    fs::remove(path);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * total);
  fs::remove_all(dir);
}
BENCHMARK(BM_InsertTradePages)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The same rows written again over existing ones (INSERT OR REPLACE on the key), as a re-scan does.
void BM_ReplaceTradePages(benchmark::State& state) {
  const int total = static_cast<int>(state.range(0));
  auto rows = make_rows(total);
  auto dir = bench_dir();
  sqlite::Db db = open_backtest_db_at(dir / "r.db");
  for (auto _ : state) {
    for (int off = 0; off < total; off += kPage) {
      sqlite::Transaction tx(db);
      insert_trade_rows(db, "coin_trades",
                        std::span<const RunTradeRow>(rows.data() + off, std::min(kPage, total - off)));
      tx.commit();
    }
  }
  state.SetItemsProcessed(state.iterations() * total);
  db = sqlite::Db();
  fs::remove_all(dir);
}
BENCHMARK(BM_ReplaceTradePages)->Arg(100'000)->Unit(benchmark::kMillisecond);

// For comparison: 2000 rows with a transaction (and a prepare) per row.
void BM_InsertTradeRowsOneTransactionEach(benchmark::State& state) {
  auto rows = make_rows(kPage);
  auto dir = bench_dir();
  sqlite::Db db = open_backtest_db_at(dir / "e.db");
  for (auto _ : state) {
    for (const auto& r : rows) {
      sqlite::Transaction tx(db);
      insert_trade_rows(db, "coin_trades", std::span<const RunTradeRow>(&r, 1));
      tx.commit();
    }
  }
  state.SetItemsProcessed(state.iterations() * kPage);
  db = sqlite::Db();
  fs::remove_all(dir);
}
BENCHMARK(BM_InsertTradeRowsOneTransactionEach)->Unit(benchmark::kMillisecond)->Iterations(2);

// The store side of the per-run mirror: 2000 runs of 20 trades, each run's rows and sync state in one
// transaction. Arg 0 prepares the statements per run (insert_trade_rows, upsert_trades_sync_state),
// arg 1 keeps them in one TradeStore, as mirror_module_trades does.
void BM_StoreRunByRun(benchmark::State& state) {
  constexpr int kRuns = 2000, kPerRun = 20;
  auto rows = make_rows(kRuns * kPerRun);
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i].cache_key = "run_" + std::to_string(i / kPerRun);
  const bool reuse = state.range(0) != 0;
  auto dir = bench_dir();
  sqlite::Db db = open_backtest_db_at(dir / "s.db");
  const rt::Clock& clock = rt::system_clock();
  for (auto _ : state) {
    TradeStore store(db, "coin_trades");
    for (int run = 0; run < kRuns; ++run) {
      std::span<const RunTradeRow> part(rows.data() + run * kPerRun, kPerRun);
      const std::string& key = *part.front().cache_key;
      sqlite::Transaction tx(db);
      if (reuse) {
        store.insert(part);
        store.upsert_state(key, 1, clock);
      } else {
        insert_trade_rows(db, "coin_trades", part);
        upsert_trades_sync_state(db, "coin_trades", key, 1, clock);
      }
      tx.commit();
    }
  }
  state.SetItemsProcessed(state.iterations() * kRuns);
  db = sqlite::Db();
  fs::remove_all(dir);
}
BENCHMARK(BM_StoreRunByRun)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Decoding one page reply of 2000 trades into records, straight from its text as the mirror does.
void BM_DecodeTradePage(benchmark::State& state) {
  nlohmann::json reply = nlohmann::json::object();
  nlohmann::json list = nlohmann::json::array();
  for (const auto& r : make_rows(kPage)) list.push_back(nlohmann::json::parse(json::to_string(r)));
  reply["rows"] = list;
  reply["has_more"] = true;
  reply["next_cursor"] = "all/2000";
  const std::string body = reply.dump();
  if (!read_trade_page_text(body)) state.SkipWithError("not read from the text");
  for (auto _ : state) benchmark::DoNotOptimize(read_trade_page_text(body));
  state.SetItemsProcessed(state.iterations() * kPage);
}
BENCHMARK(BM_DecodeTradePage)->Unit(benchmark::kMillisecond);

// Opening an up-to-date backtest.db, as every query of the other subsystems does.
void BM_OpenUpToDateBacktestDb(benchmark::State& state) {
  auto dir = bench_dir();
  { open_backtest_db_at(dir / "o.db"); }
  for (auto _ : state) benchmark::DoNotOptimize(open_backtest_db_at(dir / "o.db"));
  fs::remove_all(dir);
}
BENCHMARK(BM_OpenUpToDateBacktestDb)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
