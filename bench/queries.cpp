// The local data queries on generated mirrors: run-list pages (first and last, by column, by the
// followed sort, coin and cb), run-trade pages across a run of 1M trades, timing signals, portfolio,
// model signals and the dashboard overview. Each benchmark reports the p50 and p99 of its calls in ms
// (counters p50_ms, p99_ms); the dashboard also reports the peak RSS of the process.
//
// The views are timed beside their plain forms (every row parsed whole, whole lists sorted; the way
// they were computed before) in the same run, and the portfolio, timing-signal, model-signal and
// dashboard commands also as the page calls them (dispatch, body, the reply text). The
// portfolio rows are read with the pull reader and, for comparison, with simdjson's on-demand API.
//
// The generated app data folders live below the system's temp folder for the program's lifetime.
// CORVANE_BENCH_RUNS="10000,100000" limits the run-list sizes (default 10000, 100000, 1000000);
// CORVANE_BENCH_PORTFOLIO_RUNS sets the number of portfolio runs of 5,000 bars (default 100).

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#ifdef CORVANE_BENCH_SIMDJSON
#include <simdjson.h>
#endif

#include "lib/dispatcher.hpp"
#include "platform/app_handle.hpp"
#include "platform/bridge.hpp"
#include "queries/plain_views.hpp"
#include "services/paper/paper_service.hpp"
#include "services/queries/local_data_service.hpp"
#include "services/queries/raw_rows.hpp"
#include "services/sync/backtest_db.hpp"
#include "services/sync/trade_store.hpp"
#include "support/portfolio_mirror.hpp"
#include "utils/json.hpp"
#include "utils/runtime.hpp"

using namespace corvane;
using corvane::bench::bar_time_text;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kBase = 1'700'000'000'000;

// A private app data folder made current through XDG_DATA_HOME; removed at exit.
class BenchFolder {
 public:
  BenchFolder() {
    std::string tmpl = (fs::temp_directory_path() / "corvane_qbench_XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    base_ = tmpl;
  }
  ~BenchFolder() {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  void use() const { ::setenv("XDG_DATA_HOME", base_.c_str(), 1); }

 private:
  fs::path base_;
};

const char* kSymbols[] = {"BTCUSDT", "ETHUSDT", "110059", "123001", "019666", "128042"};

void fill_runs(sqlite::Db& db, std::string_view table, int64_t n) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(0, 1);
  db.exec("BEGIN");
  sqlite::Stmt st =
      db.prepare("INSERT INTO " + std::string(table) + " (" + std::string(RUN_COLUMNS) +
                 ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, "
                 "?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26, ?27)");
  for (int64_t i = 0; i < n; ++i) {
    BacktestRunRow r;
    const std::string symbol = kSymbols[i % 6];
    r.cache_key = "strat" + std::to_string(i % 97) + "_binance_" + symbol + "_1h_2.0_1.0_" +
                  std::to_string(kBase) + "_" + std::to_string(i);
    r.strategy_name = "strat" + std::to_string(i % 97);
    r.strategy_name_zh = "策略";
    r.exchange = "binance";
    r.symbol = symbol;
    r.interval = "1h";
    r.tp_pct = 2.0;
    r.sl_pct = 1.0;
    r.initial_capital = 10000;
    r.total_trades = int64_t(rng() % 500);
    r.win_trades = 10;
    r.loss_trades = 5;
    r.win_rate = u(rng);
    r.total_return_pct = u(rng) * 100 - 50;
    r.max_drawdown_pct = u(rng) * 40;
    r.sharpe_ratio = u(rng) * 4 - 1;
    r.profit_factor = u(rng) * 3;
    r.max_consecutive_wins = 4;
    r.max_consecutive_losses = 3;
    r.tp_hits = 5;
    r.sl_hits = 2;
    r.source_kline_max_ts = kBase;
    r.sltp_kline_max_ts = kBase;
    r.kline_start_ts = kBase - 86'400'000;
    r.kline_end_ts = kBase;
    r.created_at = 1'690'000'000 + int64_t(rng() % 10'000'000);
    r.avg_holding_secs = 3600;
    bind_run_row_params(st, r);
    st.execute();
  }
  db.exec("COMMIT");
}

void fill_raw(sqlite::Db& db, std::string_view table, int keys, const std::vector<std::string>& raws,
              const std::vector<std::vector<std::string>>& key_values) {
  db.exec("BEGIN");
  sqlite::Stmt st = db.prepare("INSERT OR REPLACE INTO " + std::string(table) + " VALUES (" +
                               (keys == 2 ? std::string("?1, ?2, ?3") : std::string("?1, ?2")) + ")");
  for (std::size_t i = 0; i < raws.size(); ++i) {
    st.clear_bindings();
    for (int k = 0; k < keys; ++k) st.bind_text(k + 1, key_values[i][k]);
    st.bind_text(keys + 1, raws[i]);
    st.execute();
  }
  db.exec("COMMIT");
}

int portfolio_runs() {
  const char* env = std::getenv("CORVANE_BENCH_PORTFOLIO_RUNS");
  return env ? std::atoi(env) : 100;
}

// The signal, portfolio, model and trade tables of the coin family (the dashboard reads all five
// modules; the others stay small).
void fill_family(sqlite::Db& db) {
  std::vector<std::string> raws;
  std::vector<std::vector<std::string>> keys;
  for (int i = 0; i < 50'000; ++i) {
    const int64_t ts = kBase + int64_t(i) * 60'000;
    raws.push_back(R"({"cache_key":"k)" + std::to_string(i) +
                   R"(","strategy_name":"s","strategy_name_zh":"策略",)"
                   R"("exchange":"binance","symbol":")" +
                   kSymbols[i % 6] +
                   R"(","interval":"1h","direction":1,)"
                   R"("entry_ts":)" +
                   std::to_string(ts) + R"(,"entry_price":101.5,"status":"open","updated_at":1})");
    keys.push_back({"k" + std::to_string(i), std::to_string(ts)});
  }
  fill_raw(db, "coin_signals", 2, raws, keys);
  fill_raw(db, "bond_signals", 2, raws, keys);

  bench::fill_portfolio(db, "portfolio_backtest_crypto", portfolio_runs());

  raws.clear();
  keys.clear();
  for (int i = 0; i < 20'000; ++i) {
    const std::string bar = bar_time_text(1'600'000'000 + int64_t(i) * 3'600);
    raws.push_back(R"({"bar_time":")" + bar +
                   R"(","long_symbols":["BTCUSDT","ETHUSDT"],"short_symbols":"SOLUSDT","synced_at":"x"})");
    keys.push_back({bar});
  }
  fill_raw(db, "model_signals_crypto", 1, raws, keys);

  // One run of 1M trades.
  std::vector<RunTradeRow> rows;
  rows.reserve(1'000'000);
  for (int i = 0; i < 1'000'000; ++i)
    rows.push_back(RunTradeRow{.cache_key = "BIG",
                               .exchange = "binance",
                               .interval = "1h",
                               .entry_ts = kBase + int64_t(i / 2) * 60'000,
                               .entry_price = 100,
                               .exit_ts = kBase + int64_t(i / 2) * 60'000 + 3'600'000,
                               .exit_price = 101,
                               .direction = (i % 2) ? 1 : -1,
                               .pnl_pct = 1.0,
                               .is_win = 1,
                               .exit_reason = "tp"});
  db.exec("BEGIN");
  insert_trade_rows(db, "coin_trades", rows);
  rows = {};
  upsert_trades_sync_state(db, "coin_trades", "BIG", std::nullopt);
  db.exec("COMMIT");
}

// One generated folder per run-table size, made on first use.
const BenchFolder& folder_for_runs(int64_t n) {
  static std::map<int64_t, std::unique_ptr<BenchFolder>> folders;
  auto& f = folders[n];
  if (!f) {
    f = std::make_unique<BenchFolder>();
    f->use();
    sqlite::Db db = open_backtest_db();
    use_bulk_write_cache(db);
    fill_runs(db, "coin_runs", n);
    fill_runs(db, "bond_runs", n);
    // Some followed runs and a follow-all in another module.
    for (int64_t i = 0; i < n; i += std::max<int64_t>(1, n / 100))
      upsert_follow_pref("coin", "timing",
                         "strat" + std::to_string(i % 97) + "_binance_" + kSymbols[i % 6] + "_1h_2.0_1.0_" +
                             std::to_string(kBase) + "_" + std::to_string(i),
                         true);
    upsert_follow_pref("cb", "timing", "*", true);
  }
  f->use();
  return *f;
}

const BenchFolder& family_folder() {
  static std::unique_ptr<BenchFolder> f;
  if (!f) {
    f = std::make_unique<BenchFolder>();
    f->use();
    sqlite::Db db = open_backtest_db();
    use_bulk_write_cache(db);
    fill_runs(db, "coin_runs", 10'000);
    fill_family(db);
  }
  f->use();
  return *f;
}

// Times every call; reports p50 and p99 in milliseconds.
template <class F>
void timed(benchmark::State& state, F&& f) {
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * double(ms.size())))];
  };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
}

std::vector<int64_t> run_sizes() {
  std::vector<int64_t> out;
  if (const char* env = std::getenv("CORVANE_BENCH_RUNS")) {
    std::string s = env;
    std::size_t pos = 0;
    while (pos < s.size()) {
      std::size_t comma = s.find(',', pos);
      out.push_back(std::stoll(s.substr(pos, comma - pos)));
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
  } else {
    out = {10'000, 100'000, 1'000'000};
  }
  return out;
}

const char* kSortNames[] = {"created_at", "win_rate", "followed"};
const char* kModules[] = {"coin", "cb"};

// Args: runs, sort (0 created_at, 1 win_rate, 2 followed), module (0 coin, 1 cb), last page (0/1).
void BM_RunsPage(benchmark::State& state) {
  const int64_t n = state.range(0);
  folder_for_runs(n);
  const std::string sort = kSortNames[state.range(1)];
  const std::string module = kModules[state.range(2)];
  std::vector<SortSpec> sorts = {{sort, "desc"}};
  if (sort == "followed") sorts.push_back({"created_at", "desc"});
  uint32_t page = 1;
  if (state.range(3)) {
    const int64_t total = load_backtest_runs_page(module, 1, 50, sorts).total;
    page = static_cast<uint32_t>((total + 49) / 50);
  }
  timed(state, [&] { benchmark::DoNotOptimize(load_backtest_runs_page(module, page, 50, sorts)); });
  state.SetLabel(module + " " + sort + (state.range(3) ? " last page" : " page 1"));
}

void runs_args(benchmark::internal::Benchmark* b) {
  for (int64_t n : run_sizes())
    for (int sort = 0; sort < 3; ++sort)
      for (int module = 0; module < 2; ++module)
        for (int last = 0; last < 2; ++last) b->Args({n, sort, module, last});
}
BENCHMARK(BM_RunsPage)->Apply(runs_args)->Unit(benchmark::kMillisecond)->Iterations(30);

// The followed sort as one query over every run (the way it was read before), Args: runs, last page.
void BM_RunsPageFollowedOneQuery(benchmark::State& state) {
  const int64_t n = state.range(0);
  folder_for_runs(n);
  const std::vector<SortSpec> sorts = {{"followed", "desc"}, {"created_at", "desc"}};
  uint32_t page = 1;
  if (state.range(1))
    page = static_cast<uint32_t>((load_backtest_runs_page("coin", 1, 50, sorts).total + 49) / 50);
  const RunsPageSql sql = build_runs_page_sql(runs_table_for_module("coin"), page, 50, sorts);
  BacktestRunsPage last;
  timed(state, [&] {
    sqlite::Db db = open_backtest_db();
    BacktestRunsPage out;
    out.total = db.query_value<int64_t>(sql.count_sql);
    db.execute("ATTACH DATABASE ?1 AS paper", (app_data_dir() / "paper.db").string());
    {
      sqlite::Stmt st = db.prepare(sql.run_sql);
      st.bind_text(1, "coin");
      while (st.step()) out.rows.push_back(read_backtest_run_row(st));
    }
    db.exec("DETACH DATABASE paper");
    benchmark::DoNotOptimize(out);
    last = std::move(out);
  });
  // The page read as two queries must be this very page.
  if (last != load_backtest_runs_page("coin", page, 50, sorts)) state.SkipWithError("the pages differ");
  state.SetLabel(std::string("coin followed, one query") + (state.range(1) ? " last page" : " page 1"));
}
BENCHMARK(BM_RunsPageFollowedOneQuery)
    ->Apply([](benchmark::internal::Benchmark* b) {
      for (int64_t n : run_sizes())
        for (int last = 0; last < 2; ++last) b->Args({n, last});
    })
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);

// Args: position of the page in the run (trades), limit.
void BM_RunTradesPage(benchmark::State& state) {
  family_folder();
  const int64_t position = state.range(0);
  const uint32_t limit = static_cast<uint32_t>(state.range(1));
  std::optional<std::string> cursor;
  if (position > 0) {
    // The cursor of the trade just before the position (two trades per entry time).
    const int64_t i = position - 1;
    cursor = std::to_string(kBase + (i / 2) * 60'000) + ":" + ((i % 2) ? "1" : "-1");
  }
  timed(state, [&] {
    auto page = read_local_run_trades("coin_trades", "BIG", cursor, limit);
    if (page.rows.size() != limit) state.SkipWithError("short page");
    benchmark::DoNotOptimize(page);
  });
}
BENCHMARK(BM_RunTradesPage)
    ->Args({0, 500})
    ->Args({990'000, 500})
    ->Args({0, 2000})
    ->Args({990'000, 2000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(100);

// The peak resident memory of the process since the last reset (the kernel's high-water mark).
void reset_peak_rss() {
  std::ofstream("/proc/self/clear_refs") << "5";
}
double peak_rss_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

std::vector<std::string> raws(std::string_view table) {
  sqlite::Db db = open_backtest_db();
  return load_raw_rows(db, table);
}

// Arg: 0 the view, 1 its plain form.
void BM_TimingSignals(benchmark::State& state) {
  family_folder();
  const std::string module = kModules[state.range(0)];
  const bool plain_form = state.range(1);
  timed(state, [&] {
    if (plain_form)
      benchmark::DoNotOptimize(
          plain::timing_signals(raws(module == "coin" ? "coin_signals" : "bond_signals"), module == "cb"));
    else
      benchmark::DoNotOptimize(load_timing_signals(module));
  });
  // The figures count only for the plain form's exact rows.
  if (!plain_form &&
      load_timing_signals(module) !=
          plain::timing_signals(raws(module == "coin" ? "coin_signals" : "bond_signals"), module == "cb"))
    state.SkipWithError("the signal list differs from the plain form's");
  state.SetLabel(module + " 50k signals" + (plain_form ? " (plain)" : ""));
}
BENCHMARK(BM_TimingSignals)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

std::string portfolio_label(const char* what) {
  return std::to_string(portfolio_runs()) + " runs x 5k bars" + what;
}

void BM_Portfolio(benchmark::State& state) {
  family_folder();
  timed(state, [&] { benchmark::DoNotOptimize(load_portfolio("coin")); });
  state.SetLabel(portfolio_label(" (rows as records)"));
}
BENCHMARK(BM_Portfolio)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_PortfolioText(benchmark::State& state) {
  family_folder();
  std::size_t bytes = 0;
  std::string text;
  timed(state, [&] {
    text = load_portfolio_text("coin").text;
    bytes = text.size();
  });
  // The figures count only for the plain form's exact text (the channel's writer over its value).
  if (text != json::dump(json::to_value(plain::portfolio(raws("portfolio_backtest_crypto")))))
    state.SkipWithError("the portfolio text differs from the plain form's");
  state.counters["result_mb"] = double(bytes) / 1e6;
  state.SetLabel(portfolio_label(" (as JSON text)"));
}
BENCHMARK(BM_PortfolioText)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_PortfolioPlain(benchmark::State& state) {
  family_folder();
  timed(state, [&] { benchmark::DoNotOptimize(plain::portfolio(raws("portfolio_backtest_crypto"))); });
  state.SetLabel(portfolio_label(" (plain)"));
}
BENCHMARK(BM_PortfolioPlain)->Unit(benchmark::kMillisecond)->Iterations(3);

// The whole command as the page calls it: dispatch, the body, and the reply text the page's script reads
// (the result framed as the bridge frames it).
std::string command_reply(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
  HeadlessApp app([](std::string_view, const nlohmann::ordered_json&) {});
  std::string reply;
  InvokeCall call;
  call.command = std::string(name);
  call.args = std::move(args);
  call.resolve = [&](const nlohmann::ordered_json& v) { reply = bridge_reply(1, true, v); };
  call.reject = [&](const nlohmann::ordered_json& v) { reply = bridge_reply(1, false, v); };
  call.resolve_text = [&](std::string&& text) { reply = bridge_reply_text(1, std::move(text)); };
  dispatch(app, std::move(call));
  return reply;
}

// The reply the plain way: the view's value built whole, then written out.
template <class T>
std::string plain_reply(const T& view) {
  return bridge_reply(1, true, json::to_value(view));
}

// Arg 1: the reply built the plain way (the view as a value, then written out).
void BM_PortfolioCommand(benchmark::State& state) {
  family_folder();
  const bool plain_form = state.range(0);
  std::size_t bytes = 0;
  std::string reply;
  timed(state, [&] {
    reply = plain_form ? plain_reply(plain::portfolio(raws("portfolio_backtest_crypto")))
                       : command_reply("query_portfolio", {{"module", "coin"}});
    bytes = reply.size();
  });
  if (!plain_form && reply != plain_reply(plain::portfolio(raws("portfolio_backtest_crypto"))))
    state.SkipWithError("the reply differs from the plain form's");
  state.counters["result_mb"] = double(bytes) / 1e6;
  state.SetLabel(portfolio_label(plain_form ? " command (plain)" : " command"));
}
BENCHMARK(BM_PortfolioCommand)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

// Args: module (0 coin, 1 cb), plain form (0/1).
void BM_TimingSignalsCommand(benchmark::State& state) {
  family_folder();
  const std::string module = kModules[state.range(0)];
  const bool plain_form = state.range(1);
  const std::string table = module == "coin" ? "coin_signals" : "bond_signals";
  std::string reply;
  timed(state, [&] {
    reply = plain_form ? plain_reply(plain::timing_signals(raws(table), module == "cb"))
                       : command_reply("query_timing_signals", {{"module", module}});
  });
  if (!plain_form && reply != plain_reply(plain::timing_signals(raws(table), module == "cb")))
    state.SkipWithError("the reply differs from the plain form's");
  state.counters["result_mb"] = double(reply.size()) / 1e6;
  state.SetLabel(module + " 50k signals command" + (plain_form ? " (plain)" : ""));
}
BENCHMARK(BM_TimingSignalsCommand)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

// Arg: plain form (0/1).
void BM_ModelSignalsCommand(benchmark::State& state) {
  family_folder();
  const bool plain_form = state.range(0);
  std::string reply;
  timed(state, [&] {
    reply = plain_form ? plain_reply(plain::model_signals(raws("model_signals_crypto")))
                       : command_reply("query_model_signals", {{"module", "coin"}});
  });
  if (!plain_form && reply != plain_reply(plain::model_signals(raws("model_signals_crypto"))))
    state.SkipWithError("the reply differs from the plain form's");
  state.counters["result_mb"] = double(reply.size()) / 1e6;
  state.SetLabel(plain_form ? "20k rows command (plain)" : "20k rows command");
}
BENCHMARK(BM_ModelSignalsCommand)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_DashboardCommand(benchmark::State& state) {
  family_folder();
  std::string reply;
  timed(state, [&] { reply = command_reply("query_dashboard_overview"); });
  if (reply.find("\"ok\":true") == std::string::npos) state.SkipWithError("the command failed");
  state.SetLabel("command");
}
BENCHMARK(BM_DashboardCommand)->Unit(benchmark::kMillisecond)->Iterations(5);

// How a large table is read for a view: Arg 0 in rowid ranges on connections of their own that
// share one state of the file (as planned for the table and the usable CPUs), 1 by one connection
// with the parsing on a few threads. Each batch's rows are read as the portfolio reads them.
void BM_RawBatches(benchmark::State& state) {
  family_folder();
  const unsigned ranges = state.range(0) ? 1 : 0;
  std::atomic<std::size_t> rows{0};
  timed(state, [&] {
    sqlite::Db db = open_backtest_db();
    rows = 0;
    detail::run_raw_batches(
        db, "portfolio_backtest_crypto",
        [&](std::size_t, detail::RawBatch& batch) {
          BarFields f;
          std::size_t n = 0;
          for (const auto& [off, len] : batch.spans)
            n += read_bar_fields(std::string_view(batch.bytes).substr(off, len), f) && f.run_at;
          rows += n;
        },
        ranges);
  });
  state.counters["rows"] = double(rows.load());
  state.SetLabel(portfolio_label(ranges ? " (one connection)" : " (rowid ranges)"));
}
BENCHMARK(BM_RawBatches)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10);

// The members of every portfolio row read from texts in memory: Arg 0 the pull reader, 1 simdjson's
// on-demand API (members found and read, the rest left unvisited, so it checks less than the views
// must).
void BM_ReadPortfolioRows(benchmark::State& state) {
  family_folder();
  const std::vector<std::string> texts = raws("portfolio_backtest_crypto");
  std::size_t read = 0;
  if (state.range(0) == 0) {
    BarFields f;
    timed(state, [&] {
      read = 0;
      for (const std::string& t : texts) read += read_bar_fields(t, f) && f.bar_time && f.run_at;
    });
    state.SetLabel("pull reader");
  } else {
#ifdef CORVANE_BENCH_SIMDJSON
    std::vector<simdjson::padded_string> padded;
    padded.reserve(texts.size());
    for (const std::string& t : texts) padded.emplace_back(t);
    simdjson::ondemand::parser parser;
    timed(state, [&] {
      read = 0;
      for (const auto& t : padded) {
        simdjson::ondemand::document doc;
        if (parser.iterate(t).get(doc)) continue;
        simdjson::ondemand::object obj;
        if (doc.get_object().get(obj)) continue;
        bool bar = false, run = false;
        double sum = 0;
        for (auto field : obj) {
          std::string_view key;
          if (field.unescaped_key().get(key)) break;
          auto value = field.value();
          if (key == "bar_time" || key == "run_at" || key == "synced_at") {
            std::string_view text;
            if (!value.get_string().get(text)) (key == "bar_time" ? bar : run) |= key != "synced_at";
          } else if (key == "long_symbols" || key == "short_symbols") {
            simdjson::ondemand::array a;
            if (!value.get_array().get(a))
              for (auto e : a) {
                std::string_view text;
                if (e.get_string().get(text)) break;
              }
          } else if (key == "gross_pnl" || key == "cost" || key == "bar_pnl" || key == "equity" ||
                     key == "equity_simple") {
            double d = 0;
            if (!value.get_double().get(d)) sum += d;
          }
        }
        benchmark::DoNotOptimize(sum);
        read += bar && run;
      }
    });
    state.SetLabel("simdjson on-demand");
#else
    state.SkipWithError("built without simdjson");
#endif
  }
  state.counters["rows"] = double(read);
  state.counters["mb"] = [&] {
    double n = 0;
    for (const std::string& t : texts) n += double(t.size());
    return n / 1e6;
  }();
}
BENCHMARK(BM_ReadPortfolioRows)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ModelSignals(benchmark::State& state) {
  family_folder();
  const bool plain_form = state.range(0);
  timed(state, [&] {
    if (plain_form)
      benchmark::DoNotOptimize(plain::model_signals(raws("model_signals_crypto")));
    else
      benchmark::DoNotOptimize(load_model_signals("coin"));
  });
  state.SetLabel(plain_form ? "20k rows (plain)" : "20k rows");
}
BENCHMARK(BM_ModelSignals)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(20);

// The dashboard, and its backtest parts computed the plain way (Arg 1). The peak memory is the
// process's high-water mark while the calls ran (base_rss_mb: what the process held before them).
void BM_Dashboard(benchmark::State& state) {
  family_folder();
  const bool plain_form = state.range(0);
  malloc_trim(0);
  reset_peak_rss();
  state.counters["base_rss_mb"] = peak_rss_mb();
  timed(state, [&] {
    if (plain_form) {
      sqlite::Db db = open_backtest_db();
      std::vector<ModuleOverview> out;
      for (const char* m : {"coin", "agu", "futures", "bond", "cb"}) {
        out.push_back(plain::overview(db, m, 0));
        benchmark::DoNotOptimize(load_account_snapshot(m, rt::system_clock()));
      }
      benchmark::DoNotOptimize(out);
    } else {
      benchmark::DoNotOptimize(load_dashboard_overview());
    }
  });
  state.counters["peak_rss_mb"] = peak_rss_mb();
  state.SetLabel(plain_form ? "plain" : "");
}
BENCHMARK(BM_Dashboard)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
