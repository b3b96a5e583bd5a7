// Both jobs over a generated backtest.db and the real paper.db, with the real combination engine and
// paper trading behind them.

#include <gtest/gtest.h>

#include "scheduler/scheduler_fixture.hpp"
#include "services/paper/paper_service.hpp"
#include "services/sync/backtest_db.hpp"
#include "services/sync/trade_store.hpp"

using namespace corvane;
using namespace corvane::scheduler_test;

namespace {

// These tests run the two scheduler jobs against SQLite files on disk, with the real search and
// paper-trading code behind them. generate_mirror fills backtest.db with runs and trades,
// add_order or a direct INSERT puts rows into paper.db, and a job is then started through run_job
// or the scheduler_run_now command. The outcome is read back from the databases with follows and
// order_ids, and from the events the app collected. Test and jobs meet in those files and in the
// fixture's clock, from which the entry times are counted back, so rows must be written before the
// job starts.
constexpr int64_t kHourMs = 3'600'000;
constexpr int64_t kDayMs = 24 * kHourMs;

// For cdl_alpha and SYM0 this gives cdl_alpha_EX_SYM0_1h_2_1_0_0. Runs, trades, signals and orders
// must share this exact text, as it ties an order to its mirrored run.
std::string run_key(const std::string& strategy, const std::string& symbol) {
  return strategy + "_EX_" + symbol + "_1h_2_1_0_0";
}

class SchedulerEndToEnd : public SchedulerFixture {
 protected:
  SchedulerEndToEnd() { copy_template_databases(); }

  // Two strategies with 22 runs each, one per symbol; on every symbol both trade at the same three
  // moments of the last weeks (66 combo windows, all winning). A third strategy has too few runs.
  void generate_mirror(bool full_sync_done) {
    sqlite::Db db = open_backtest_db();
    sqlite::Transaction tx(db);
    sqlite::Stmt run =
        db.prepare("INSERT INTO coin_runs (cache_key, strategy_name, symbol) VALUES (?1, ?2, ?3)");
    sqlite::Stmt trade = db.prepare(
        "INSERT INTO coin_trades (cache_key, entry_ts, direction, exit_ts, pnl_pct) VALUES (?1, ?2, 1, ?3, "
        "?4)");
    for (int i = 0; i < 22; ++i) {
      const std::string symbol = "SYM" + std::to_string(i);
      for (const std::string strategy : {"cdl_alpha", "tv_beta"}) {
        const std::string key = run_key(strategy, symbol);
        run.bind_all(key, strategy, symbol).execute();
        for (int j = 1; j <= 3; ++j) {
          // For j = 1 cdl_alpha enters exactly 7 days before now and tv_beta 300,000 ms (five
          // minutes) later, so the pair lies close together without being equal. The clean-up test
          // recomputes the j = 1 time of cdl_alpha, so a change here must be made there too.
          const int64_t entry = clock->now_ms() - j * 7 * kDayMs + (strategy == "tv_beta" ? 300'000 : 0);
          trade.bind_all(key, entry, entry + kHourMs, 0.4 + 0.1 * j).execute();
        }
      }
    }
    for (int i = 0; i < 5; ++i)
      run.bind_all(run_key("qlib_gamma", "SYM" + std::to_string(i)), "qlib_gamma", "SYM" + std::to_string(i))
          .execute();
    tx.commit();
    // The flag is separate from the rows, so the same mirror can stand for a finished or an
    // unfinished sync.
    mark_trades_full_sync_done(db, full_sync_done ? 1 : 0);
  }

  struct FollowRow {
    std::string module, board, strategies;
    int64_t enabled;
    bool operator==(const FollowRow&) const = default;
  };
  std::vector<FollowRow> follows() {
    sqlite::Db db = open_paper_db();
    sqlite::Stmt st =
        db.prepare("SELECT module, board, strategies, enabled FROM combo_follows ORDER BY module, board");
    std::vector<FollowRow> out;
    while (st.step()) {
      // The types and names follow the column order of the SELECT; reordering one means reordering
      // the other.
      auto [m, b, s, e] = st.row<std::string, std::string, std::string, int64_t>();
      out.push_back({m, b, s, e});
    }
    return out;
  }

  int64_t add_order(std::string_view module, std::string_view source, const std::string& key, int64_t entry,
                    std::string_view status, std::optional<std::string> reason = std::nullopt) {
    sqlite::Db db = open_paper_db();
    db.execute(
        "INSERT INTO sim_orders (module, source, cache_key, entry_ts, status, exit_reason) VALUES (?1, ?2, "
        "?3, ?4, "
        "?5, ?6)",
        module, source, key, entry, status, reason);
    // SQLite keeps the last row id per connection, so it has to be read from the connection that
    // did the insert.
    return db.last_insert_rowid();
  }
  std::vector<int64_t> order_ids() {
    sqlite::Db db = open_paper_db();
    sqlite::Stmt st = db.prepare("SELECT id FROM sim_orders ORDER BY id");
    std::vector<int64_t> out;
    while (st.step()) out.push_back(st.get<int64_t>(0));
    return out;
  }
};

}  // namespace

TEST_F(SchedulerEndToEnd, ComboJobWritesTheRecommendedCombosAsTheAutoBoard) {
  generate_mirror(true);
  {
    // The inner block closes this connection before the job opens paper.db itself.
    sqlite::Db paper = open_paper_db();
    paper.exec(
        "INSERT INTO combo_follows (module, board, strategies, enabled) VALUES "
        "('coin', 'pnl', '[[\"x\",\"y\"]]', 1), ('coin', 'sharpe', '[[\"y\",\"z\"]]', 1), "
        "('agu', 'pnl', '[[\"x\",\"y\"]]', 1)");
  }
  support::CommandAnswer a = call("scheduler_run_now", {{"id", "combo_auto_follow"}});
  ASSERT_TRUE(a.resolved) << a.value.dump();
  EXPECT_EQ(a.value["status"], "success");
  EXPECT_EQ(a.value["message"],
            "完成：跟随 1 组（coin：跟随 1 "
            "组；agu：策略池不足，跳过；futures：策略池不足，跳过；bond：策略池不足，跳过；"
            "cb：策略池不足，跳过）");
  // The job adds the auto board and switches coin's older boards off without deleting them. The
  // agu row stays enabled because that module was skipped.
  EXPECT_EQ(follows(), (std::vector<FollowRow>{{"agu", "pnl", R"([["x","y"]])", 1},
                                               {"coin", "auto", R"([["cdl_alpha","tv_beta"]])", 1},
                                               {"coin", "pnl", R"([["x","y"]])", 0},
                                               {"coin", "sharpe", R"([["y","z"]])", 0}}));
  // The search reported its progress and stored its result; the run was announced after it.
  const auto events = app.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().name, "combo-auto-progress");
  EXPECT_EQ(events.back().name, "scheduler-job-done");
  EXPECT_EQ(events.back().payload, a.value);
  sqlite::Db db = open_backtest_db();
  EXPECT_EQ(db.query_value<int64_t>("SELECT COUNT(*) FROM combo_auto_results WHERE module = 'coin'"), 1);
}

TEST_F(SchedulerEndToEnd, CleanupDeletesExactlyTheStalePositionsAfterTheFullSync) {
  generate_mirror(false);
  // At 72 hours an order is old enough to be deleted; the 24-hour one below is not, although its
  // run is unknown too.
  const int64_t old_entry = clock->now_ms() - 72 * kHourMs;
  const std::string known_trade = run_key("cdl_alpha", "SYM0");
  // This equals the generated j = 1 entry only because the clock stands still between the two
  // readings.
  const int64_t known_entry = clock->now_ms() - 7 * kDayMs;  // a mirrored trade of that run
  {
    sqlite::Db db = open_backtest_db();
    // No trade of this run lies at old_entry (they are 7, 14 and 21 days back), so the signal
    // alone must save its order.
    db.execute("INSERT INTO coin_signals (cache_key, entry_ts, raw) VALUES (?1, ?2, '{}')",
               run_key("tv_beta", "SYM3"), std::to_string(old_entry));
  }
  const int64_t zombie = add_order("coin", "timing", run_key("cdl_alpha", "GONE"), old_entry, "open");
  const int64_t in_trades = add_order("coin", "timing", known_trade, known_entry, "open");
  const int64_t in_signals = add_order("coin", "combo", run_key("tv_beta", "SYM3"), old_entry, "open");
  const int64_t young =
      add_order("coin", "timing", run_key("cdl_alpha", "NEW"), clock->now_ms() - 24 * kHourMs, "open");
  const int64_t agu_zombie = add_order("agu", "combo", run_key("tv_beta", "600000"), old_entry, "open");
  // Its key matches no run and it is old, yet it stays: orders with the source model are not
  // judged by the mirror.
  const int64_t model = add_order("coin", "model", "model_key", old_entry, "open");
  // The id is not kept, because this record is gone after the first run.
  add_order("coin", "timing", run_key("cdl_alpha", "SYM1"), old_entry, "closed", "timeout");
  const int64_t closed = add_order("coin", "timing", run_key("cdl_alpha", "SYM2"), old_entry, "closed", "tp");

  // Before the full sync: the timeout records go, no position does.
  JobRunEvent e = run_job(app, "timeout_position_cleanup");
  EXPECT_EQ(e.status, "success");
  EXPECT_EQ(e.message,
            "完成：删除僵尸开仓 0 条、历史 timeout 记录 1 条；告警 1 条：本地 D1 "
            "镜像尚未完成整轮同步，本次跳过（避免误删）");
  EXPECT_EQ(order_ids(),
            (std::vector<int64_t>{zombie, in_trades, in_signals, young, agu_zombie, model, closed}));

  {
    sqlite::Db db = open_backtest_db();
    mark_trades_full_sync_done(db, 1);
  }
  e = run_job(app, "timeout_position_cleanup");
  EXPECT_EQ(e.status, "success");
  // The two are zombie and agu_zombie. The timeout count is 0 because the first run already
  // removed that record.
  EXPECT_EQ(e.message, "完成：删除僵尸开仓 2 条、历史 timeout 记录 0 条");
  EXPECT_EQ(order_ids(), (std::vector<int64_t>{in_trades, in_signals, young, model, closed}));
}
