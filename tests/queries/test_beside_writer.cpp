// The data views on a mirror large enough to be read in rowid ranges, as users run them: beside the
// sync, whose transactions read before they write, and on a machine that will not start every thread
// asked of it. Neither may make a writer fail, end the program, or change an answer.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plain_views.hpp"
#include "query_fixture.hpp"
#include "services/paper/paper_service.hpp"
#include "utils/json.hpp"
#include "utils/runtime.hpp"

namespace corvane::query_test {
namespace {

constexpr int kRows = 20'000;

// What the command channel writes for a value.
std::string channel_text(const nlohmann::ordered_json& v) {
  return json::dump(v);
}

// One view as the page calls it, and its answer computed the plain way.
struct View {
  std::string command;
  nlohmann::json args;
  std::string expected;
};

class LargeMirror : public QueryFixture {
 protected:
  void SetUp() override {
    auto d = db();
    d.exec("BEGIN");
    auto signal = d.prepare("INSERT INTO coin_signals VALUES (?1, ?2, ?3)");
    auto model = d.prepare("INSERT INTO model_signals_crypto VALUES (?1, ?2)");
    auto bar = d.prepare("INSERT INTO portfolio_backtest_crypto VALUES (?1, ?2, ?3)");
    for (int i = 0; i < kRows; ++i) {
      const std::string key = "k" + std::to_string(i);
      // Entry times of 2023, long before the dashboard's window, in shuffled order with ties.
      const int64_t ts = 1'680'000'000'000 + int64_t((i * 7919) % 5'000) * 60'000;
      signal.reset();
      signal.bind_all(key, std::to_string(ts),
                      R"({"cache_key":")" + key + R"(","strategy_name":"s","strategy_name_zh":"策略",)" +
                          R"("exchange":"binance","symbol":")" + (i % 3 ? "BTCUSDT" : "110059") +
                          R"(","interval":"1h","direction":1,"entry_ts":)" + std::to_string(ts) +
                          R"(,"entry_price":101.5,"status":"open","updated_at":1})");
      signal.execute();
      const std::string time = "2024-01-01 " + std::to_string(10'000 + i);
      model.reset();
      model.bind_all(time,
                     R"({"bar_time":")" + time +
                         R"(","long_symbols":["BTC","ETH"],"short_symbols":"SOL, XRP","synced_at":"s"})");
      model.execute();
      const std::string run = "2024-05-0" + std::to_string(1 + i % 4) + " 08:00:00";
      const std::string bar_time = "2024-01-01 " + std::to_string(10'000 + i / 4);
      bar.reset();
      bar.bind_all(bar_time, run,
                   R"({"bar_time":")" + bar_time + R"(","run_at":")" + run +
                       R"(","long_symbols":["A"],"short_symbols":[],"bar_pnl":0.00)" +
                       std::to_string(i % 97) + R"(,"equity":1.)" + std::to_string(i) +
                       R"(,"equity_simple":1.5})");
      bar.execute();
    }
    d.exec("COMMIT");
    std::vector<RunSeed> runs;
    for (int i = 0; i < 3'000; ++i)
      runs.push_back(
          {"r" + std::to_string(i), i % 2 ? "BTCUSDT" : "110001", double(i % 10) / 10, 1'000 + i % 50});
    add_runs("coin_runs", runs);
    for (int i = 0; i < 3'000; i += 7) upsert_follow_pref("coin", "timing", "r" + std::to_string(i), true);
  }

  std::vector<std::string> raws(const std::string& table) {
    auto d = db();
    return load_raw_rows(d, table);
  }

  // The timing, model, portfolio, dashboard and run-list views with their plain answers.
  std::vector<View> views() {
    std::vector<View> out;
    out.push_back({"query_timing_signals",
                   {{"module", "coin"}},
                   channel_text(json::to_value(plain::timing_signals(raws("coin_signals"), false)))});
    out.push_back({"query_model_signals",
                   {{"module", "coin"}},
                   channel_text(json::to_value(plain::model_signals(raws("model_signals_crypto"))))});
    out.push_back({"query_portfolio",
                   {{"module", "coin"}},
                   channel_text(json::to_value(plain::portfolio(raws("portfolio_backtest_crypto"))))});
    {
      auto d = db();
      std::vector<ModuleOverview> overview;
      const int64_t window_start = rt::system_clock().now_ms() - kDashboardWindowMs;
      for (const char* m : {"coin", "agu", "futures", "bond", "cb"})
        overview.push_back(plain::overview(d, m, window_start));
      out.push_back(
          {"query_dashboard_overview", nlohmann::json::object(), channel_text(json::to_value(overview))});
    }
    {
      // The followed sort as one query over every run.
      const std::vector<SortSpec> sorts = {{"followed", "desc"}, {"win_rate", "asc"}};
      const RunsPageSql sql = build_runs_page_sql(runs_table_for_module("coin"), 3, 50, sorts);
      auto d = db();
      BacktestRunsPage page;
      page.total = d.query_value<int64_t>(sql.count_sql);
      d.execute("ATTACH DATABASE ?1 AS paper", (app_data.app_dir() / "paper.db").string());
      std::string one_query = sql.page_sql;
      one_query.replace(one_query.find(" r "), 3, " r NOT INDEXED ");
      auto st = d.prepare(one_query);
      st.bind_text(1, "coin");
      while (st.step()) page.rows.push_back(read_backtest_run_row(st));
      out.push_back(
          {"query_backtest_runs",
           {{"module", "coin"},
            {"page", 3},
            {"pageSize", 50},
            {"sorts",
             {{{"field", "followed"}, {"order", "desc"}}, {{"field", "win_rate"}, {"order", "asc"}}}}},
           channel_text(json::to_value(page))});
    }
    return out;
  }
};

// A writer as the trades mirror writes: a transaction that reads, then writes, then commits, with a
// busy timeout of 5 s, again and again on a connection of its own. Between its transactions the mirror
// fetches the next page; the writer pauses as briefly, so that readers waiting for its commits get in.
// Its commits are not synced to the disk: that changes no lock, only how long a busy disk makes
// every reader wait.
class ReadThenWriteWriter {
 public:
  explicit ReadThenWriteWriter(const std::filesystem::path& file)
      : thread_([this, file] {
          sqlite::Db db = sqlite::Db::open(file);
          db.exec("PRAGMA synchronous = OFF");
          for (int64_t i = 0; !stop_; ++i) {
            if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            try {
              db.exec("BEGIN DEFERRED");
              db.query_value<int64_t>("SELECT COUNT(*) FROM trades_sync_state WHERE cache_key = ?1",
                                      "w" + std::to_string(i % 50));
              db.execute(
                  "INSERT INTO trades_sync_state (cache_key, last_sync_at, row_count, kline_max_ts) VALUES "
                  "(?1, "
                  "?2, 1, NULL) ON CONFLICT(cache_key) DO UPDATE SET last_sync_at = excluded.last_sync_at, "
                  "row_count = trades_sync_state.row_count + 1",
                  "w" + std::to_string(i % 50), i);
              db.exec("COMMIT");
              ++committed_;
            } catch (const sqlite::SqliteError& e) {
              {
                std::lock_guard lock(mu_);
                if (failures_++ == 0) first_failure_ = e.what();
              }
              try {
                if (db.in_transaction()) db.exec("ROLLBACK");
              } catch (const sqlite::SqliteError&) {
              }
            }
          }
        }) {}
  ~ReadThenWriteWriter() { stop(); }

  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int64_t committed() const { return committed_; }
  int64_t failures() const {
    std::lock_guard lock(mu_);
    return failures_;
  }
  std::string first_failure() const {
    std::lock_guard lock(mu_);
    return first_failure_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> committed_{0};
  mutable std::mutex mu_;
  int64_t failures_ = 0;
  std::string first_failure_;
  std::thread thread_;
};

TEST_F(LargeMirror, ViewsBesideAReadThenWriteWriterNeverMakeItFail) {
  const std::vector<View> table = views();
  ReadThenWriteWriter writer(app_data.app_dir() / "backtest.db");
  for (const View& view : table) {
    SCOPED_TRACE(view.command);
    // The view runs again and again until the writer has committed a good number of transactions
    // beside it (the bound on the runs only catches a writer that stopped making progress).
    const int64_t start = writer.committed();
    int runs = 0;
    while (runs < 3 || (writer.committed() < start + 40 && runs < 2'000)) {
      auto answer = call(view.command, view.args);
      ASSERT_TRUE(answer.resolved) << answer.value.dump();
      ASSERT_EQ(channel_text(answer.value), view.expected) << "run " << runs;
      ++runs;
    }
    EXPECT_GE(writer.committed(), start + 40);
  }
  writer.stop();
  EXPECT_EQ(writer.failures(), 0) << writer.first_failure();
}

// A thread start refused at every position a view asks for one, and every start refused from the
// first, the second and the middle one on (no thread at all, one, half of them): the view answers as
// the plain form does, on the threads it got.
TEST_F(LargeMirror, ThreadsRefusedAtEachPositionLeaveTheAnswerAsItIs) {
  for (const View& view : views()) {
    SCOPED_TRACE(view.command);
    const std::size_t before = rt::thread_starts();
    ASSERT_EQ(channel_text(call(view.command, view.args).value), view.expected);
    const std::size_t starts = rt::thread_starts() - before;
    std::vector<std::pair<std::size_t, std::size_t>> refusals;  // first refused start, how many (0: all)
    for (std::size_t at = 1; at <= starts; ++at) refusals.emplace_back(at, 1);
    for (std::size_t at : {std::size_t{1}, std::size_t{2}, starts / 2 + 1})
      if (at <= starts) refusals.emplace_back(at, 0);
    for (const auto& [at, count] : refusals) {
      rt::refuse_thread_starts(at, count);
      auto answer = call(view.command, view.args);
      rt::refuse_thread_starts(0);
      ASSERT_TRUE(answer.resolved) << "refused at " << at << " (" << count << "): " << answer.value.dump();
      ASSERT_EQ(channel_text(answer.value), view.expected) << "refused at " << at << " (" << count << ")";
    }
  }
}

}  // namespace
}  // namespace corvane::query_test
