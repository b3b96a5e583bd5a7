// The combination engine on a real backtest.db in a temporary app data folder: the trades gate, loading,
// combo_compute, the auto search with its events and stored result, coverage, the strategy pool and the
// commands as the front end calls them.

#include <gtest/gtest.h>

#include "combo/combo_test_util.hpp"
#include "commands/combo_commands.hpp"
#include "lib/dispatcher.hpp"
#include "services/combo/combo_service.hpp"
#include "services/sync/backtest_db.hpp"
#include "services/sync/trade_store.hpp"
#include "support/command_calls.hpp"
#include "support/recording_app.hpp"
#include "support/test_support.hpp"
#include "utils/log.hpp"

using namespace corvane;
using combo_test::error_of;
using combo_test::fp;

namespace {

// Each test writes rows through the fixture's helpers and then calls service functions that take
// only a module name and find the database through the app data folder. Rows must therefore be
// written before the call, and for computing and searching the trades gate must be open first,
// which set_synced does. A search reports through the recording app and takes its time from the
// manual clock, so events, stored timestamps and the recent window can be compared exactly.
constexpr int64_t kMin = 60000;
// In milliseconds, like the trades' entry times; the stored updated_at is in seconds, 1750000000
// for this value.
constexpr int64_t kNow = 1750000000000LL;  // the tests' clock

// Gives the eight parts a run key needs: key("a", "BTC") is "a_EX_BTC_1h_2_1_0_0". A strategy may
// hold underscores, but a symbol may not, since the key is split from its right end.
std::string key(const std::string& strategy, const std::string& symbol, const std::string& interval = "1h") {
  return strategy + "_EX_" + symbol + "_" + interval + "_2_1_0_0";
}

// GoogleTest builds a new fixture for each test, so the folder, the recorded events and the clock
// start fresh and no rows carry over.
class ComboDb : public ::testing::Test {
 protected:
  // Declared first, so the folder is in place before the other members are built and outlives them
  // at the end.
  support::ScopedAppData app_data;
  support::RecordingApp app;
  rt::ManualClock clock{kNow};

  // Opens a further connection on each call. The helpers insert without creating tables, so they
  // rely on opening to have set up the schema.
  sqlite::Db db() { return open_backtest_db(); }

  // Writes the mark in both cases; the value 0 leaves the gate closed, which ErrorTable relies on.
  void set_synced(bool done = true) {
    auto d = db();
    mark_trades_full_sync_done(d, done ? 1 : 0);
  }
  void add_run(const std::string& runs, const std::optional<std::string>& cache_key,
               const std::optional<std::string>& strategy, const std::optional<std::string>& symbol,
               std::optional<int64_t> total_trades = std::nullopt,
               std::optional<double> win_rate = std::nullopt,
               std::optional<std::string> name_zh = std::nullopt,
               std::optional<int64_t> kline_max = std::nullopt) {
    auto d = db();
    // The table name is joined into the text because SQL parameters can stand for values only; the
    // values themselves are bound, and an empty optional becomes NULL.
    d.execute("INSERT INTO " + runs +
                  " (cache_key, strategy_name, symbol, total_trades, win_rate, strategy_name_zh, "
                  "source_kline_max_ts)"
                  " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
              cache_key, strategy, symbol, total_trades, win_rate, name_zh, kline_max);
  }
  // Needs no run with the same key, so a test can give trades to a key that no run table lists.
  void add_trade(const std::string& trades, const std::string& cache_key, int64_t entry_ts, int64_t direction,
                 std::optional<double> pnl) {
    auto d = db();
    d.execute("INSERT INTO " + trades + " (cache_key, entry_ts, direction, pnl_pct) VALUES (?1, ?2, ?3, ?4)",
              cache_key, entry_ts, direction, pnl);
  }
  // A run of `strategy` on `symbol` with its trades (minute, pnl) in direction 1.
  std::string run_with_trades(const std::string& module_prefix, const std::string& strategy,
                              const std::string& symbol,
                              const std::vector<std::pair<int64_t, double>>& trades, int64_t base = kNow) {
    const std::string k = key(strategy, symbol);
    // The prefix is that of the tables, not the module name: "agu" would need "stock" and
    // "futures" would need "future".
    add_run(module_prefix + "_runs", k, strategy, symbol);
    // Minutes become milliseconds from base, so minute 20 is entered at base + 1200000.
    for (auto [minute, pnl] : trades) add_trade(module_prefix + "_trades", k, base + minute * kMin, 1, pnl);
    return k;
  }
};

// Fixes the order of the checks as well as their texts. With the gate closed a wrong module or
// tolerance is still named first, so arguments are checked before the gate; a pool of one strategy
// reports the gate, so the pool is checked after it.
TEST_F(ComboDb, ErrorTable) {
  set_synced(false);
  const std::string not_synced = "逐笔详单尚未同步完成，请等待后台同步后再试";
  struct Case {
    const char* what;
    // Held as a function so that the call runs in the loop below, under the gate state set at that
    // point, and not while the table is built.
    std::function<void()> call;
    const char* code;
    std::string message;
  };
  const std::vector<Case> before_sync = {
      {"compute, unknown module", [&] { compute_combo("Coin", {}, 1800, 2); }, "INVALID_MODULE",
       "未知模块: Coin"},
      {"auto, unknown module",
       [&] {
         run_combo_auto_search(app, "stock", {"a", "b"}, 1800, 2, clock);
       },
       "INVALID_MODULE", "未知模块: stock"},
      {"load, unknown module", [&] { load_combo_auto_result("x"); }, "INVALID_MODULE", "未知模块: x"},
      {"coverage, unknown module", [&] { get_combo_coverage("x"); }, "INVALID_MODULE", "未知模块: x"},
      {"strategies, unknown module", [&] { list_combo_strategies("x"); }, "INVALID_MODULE", "未知模块: x"},
      {"compute, negative tolerance", [&] { compute_combo("coin", {}, -1, 2); }, "INVALID_INPUT",
       "容差秒数无效: -1 (应在 0 到 9223372036854775 之间)"},
      {"auto, tolerance too large",
       [&] {
         // The limit comes from turning seconds into milliseconds in a signed 64-bit integer:
         // 9223372036854775 * 1000 still fits below 9223372036854775807, one second more does not.
         run_combo_auto_search(app, "coin", {"a", "b"}, 9223372036854776, 2, clock);
       },
       "INVALID_INPUT", "容差秒数无效: 9223372036854776 (应在 0 到 9223372036854775 之间)"},
      {"compute, not synced", [&] { compute_combo("coin", {}, 1800, 2); }, "TRADES_NOT_SYNCED", not_synced},
      {"auto, not synced even with a small pool",
       [&] { run_combo_auto_search(app, "coin", {"a"}, 1800, 2, clock); }, "TRADES_NOT_SYNCED", not_synced},
  };
  for (const auto& c : before_sync) {
    AppError e = error_of(c.call);
    EXPECT_EQ(e.code, c.code) << c.what;
    EXPECT_EQ(e.message, c.message) << c.what;
  }
  set_synced(true);
  // The two strategies run on different symbols, so the pool is large enough but no symbol has two
  // of them, which the last case below needs.
  add_run("coin_runs", key("a", "X"), "a", "X");
  add_run("coin_runs", key("b", "Y"), "b", "Y");
  // The pool is counted after repeats and empty names are dropped, so {"a", "a", ""} counts as 1.
  // The smallest group is 2 even when 0 is asked for, as the empty pool's message shows.
  const std::vector<Case> after_sync = {
      {"pool with repeats and empty names",
       [&] {
         run_combo_auto_search(app, "coin", {"a", "a", ""}, 1800, 2, clock);
       },
       "INVALID_INPUT", "策略池只有 1 个，不足最小组合大小 2"},
      {"empty pool", [&] { run_combo_auto_search(app, "coin", {}, 1800, 0, clock); }, "INVALID_INPUT",
       "策略池只有 0 个，不足最小组合大小 2"},
      {"pool below K 3",
       [&] {
         run_combo_auto_search(app, "coin", {"a", "b"}, 1800, 3, clock);
       },
       "INVALID_INPUT", "策略池只有 2 个，不足最小组合大小 3"},
      {"no shared symbol",
       [&] {
         run_combo_auto_search(app, "coin", {"a", "b"}, 1800, 2, clock);
       },
       "INVALID_INPUT", "没有任何标的有 ≥ 2 个策略，无法组成共振组合"},
  };
  for (const auto& c : after_sync) {
    AppError e = error_of(c.call);
    EXPECT_EQ(e.code, c.code) << c.what;
    EXPECT_EQ(e.message, c.message) << c.what;
  }
  // None of the refused searches got as far as its "loading" event, not even the one without a
  // shared symbol.
  EXPECT_TRUE(app.events().empty());
}

// A window opens at its first trade and spans the tolerance, here 30 minutes. Minutes 0, 10 and 20
// form the first with a and b; minute 40 is outside it and opens the second, which reaches to 70
// and takes in d at 65.
TEST_F(ComboDb, ComputeWorkedExample) {
  set_synced();
  std::vector<std::string> keys = {
      run_with_trades("coin", "a", "BTC", {{0, 2}, {20, -3}}),
      run_with_trades("coin", "b", "BTC", {{10, -1}}),
      run_with_trades("coin", "c", "BTC", {{40, 1}}),
      run_with_trades("coin", "d", "BTC", {{65, 4}}),
  };
  const ComboComputeResult r = compute_combo("coin", keys, 1800, 2);
  ASSERT_EQ(r.orders.size(), 2u);
  // The order takes its lowest profit: of 2, -1 and -3 that is a's later trade, so a strategy's
  // second trade in a window still counts.
  EXPECT_EQ(r.orders[0].combo_pnl_pct, -3.0);
  EXPECT_EQ(r.orders[0].window_ts, kNow);
  EXPECT_EQ(r.orders[1].window_ts, kNow + 40 * kMin);
  // The second order takes the lower of 1 and 4, so the total is -3 + 1 = -2, with one win in two
  // orders.
  EXPECT_EQ(r.stats.total_pnl_pct, -2.0);
  EXPECT_EQ(r.stats.win_rate, 0.5);
  // The separate way of building the JSON value must give the same value as the general one.
  EXPECT_EQ(combo_compute_value(r), json::to_value(r));
  // Another module's tables are not read; the empty key list answers zeros at once.
  EXPECT_EQ(compute_combo("agu", keys, 1800, 2), ComboComputeResult{});
  EXPECT_EQ(
      json::to_string(compute_combo("coin", {}, 1800, 2)),
      R"({"stats":{"total_orders":0,"win_count":0,"win_rate":0.0,"avg_pnl_pct":0.0,"total_pnl_pct":0.0,)"
      R"("profit_factor":null,"sharpe":null},"orders":[]})");
  // A well-formed key without trades is not an error and gives the same zeros as an empty key
  // list.
  EXPECT_EQ(compute_combo("coin", {"nothing_EX_X_1h_1_1_1_1"}, 1800, 2), ComboComputeResult{});
}

TEST_F(ComboDb, LoadingRules) {
  set_synced();
  auto d = db();
  // ka and ka2 differ only in the interval, so both parse to strategy "a" on symbol "S".
  const std::string ka = key("a", "S"), ka2 = key("a", "S", "4h"), kb = key("b", "S");
  add_trade("coin_trades", ka, 100, 1, 0.5);
  add_trade("coin_trades", ka2, 50, 1, std::nullopt);        // NULL profit reads as 0.0
  add_trade("coin_trades", "s_EX_S_1h_2_1_0", 60, 1, -1.0);  // seven parts: skipped
  add_trade("coin_trades", kb, 70, -1, 0.25);
  // A row without an entry time is left out of the expected list, unlike a NULL profit, which
  // keeps its row.
  d.execute("INSERT INTO coin_trades (cache_key, entry_ts, direction, pnl_pct) VALUES (?1, NULL, 1, 1.0)",
            ka);
  d.execute("INSERT INTO coin_trades (cache_key, entry_ts, direction, pnl_pct) VALUES (?1, 80, 1, 2)", kb);
  // ka is listed twice, yet its trade must come back once; otherwise a repeated key would double
  // its trades.
  const auto trades = load_combo_trades(d, "coin_trades", {ka, ka2, kb, "s_EX_S_1h_2_1_0", ka});
  // Ordered by entry time across all keys, 50, 70, 80, 100, not by key or insertion. Strategy and
  // symbol come from the key, and the whole number 2 arrives as 2.0.
  EXPECT_EQ(trades, (std::vector<ComboTrade>{{"a", "S", 1, 50, 0.0},
                                             {"b", "S", -1, 70, 0.25},
                                             {"b", "S", 1, 80, 2.0},
                                             {"a", "S", 1, 100, 0.5}}));
  // Two runs of one strategy on one symbol count as one strategy.
  const auto one = compute_combo("coin", {ka, ka2}, 3600, 2);
  EXPECT_TRUE(one.orders.empty());
  // With a minimum of 1 the same trades do form an order, so computing accepts a group of one
  // although the search does not go below 2.
  const auto single = compute_combo("coin", {ka, ka2}, 3600, 1);
  ASSERT_EQ(single.orders.size(), 1u);
  EXPECT_EQ(single.orders[0].members.size(), 1u);
  EXPECT_EQ(single.orders[0].combo_pnl_pct, 0.0);  // the NULL profit is the lowest

  // A value of the wrong kind fails the whole load.
  d.execute("INSERT INTO coin_trades (cache_key, entry_ts, direction, pnl_pct) VALUES (?1, 'soon', 1, 1.0)",
            kb);
  // A text in a number column stops the load with an error instead of being skipped like a NULL
  // entry time.
  AppError e = error_of([&] { compute_combo("coin", {kb}, 1800, 2); });
  EXPECT_EQ(e.code, "SQLITE_ERROR");
  // Has to go before the next bad row is added, or the next check would fail for the old reason
  // and prove nothing about pnl_pct.
  d.execute("DELETE FROM coin_trades WHERE entry_ts = 'soon'");
  d.execute("INSERT INTO coin_trades (cache_key, entry_ts, direction, pnl_pct) VALUES (?1, 5, 1, 'x')", kb);
  EXPECT_EQ(error_of([&] { compute_combo("coin", {kb}, 1800, 2); }).code, "SQLITE_ERROR");
  d.execute("DELETE FROM coin_trades WHERE pnl_pct = 'x'");
  // A key that is not UTF-8 fails too, also after rows of valid keys.
  const std::string bad = "b\xff_EX_S_1h_2_1_0_0";
  add_trade("coin_trades", bad, 500, 1, 0.1);
  // The valid key stands first, so an error here shows that rows already read are not handed back
  // as a partial result.
  EXPECT_EQ(error_of([&] { compute_combo("coin", {kb, bad}, 1800, 2); }).code, "SQLITE_ERROR");
}

TEST_F(ComboDb, AutoSearchEventsStoreAndLoad) {
  set_synced();
  // Within 30 minutes the trades pair up as minutes 0 with 5 and 100 with 110, giving orders of
  // 0.1 and -0.1.
  run_with_trades("coin", "cdl_a", "BTC", {{0, 0.1}, {100, 0.2}});
  run_with_trades("coin", "tv_b", "BTC", {{5, 0.3}, {110, -0.1}});
  const ComboAutoResult r = run_combo_auto_search(app, "coin", {"cdl_a", "tv_b"}, 1800, 2, clock);
  ASSERT_EQ(r.top_pnl.size(), 1u);
  EXPECT_EQ(r.top_pnl[0].strategies, (std::vector<std::string>{"cdl_a", "tv_b"}));
  EXPECT_EQ(r.top_pnl[0].orders.size(), 2u);
  // Written as the sum itself, in the order of the orders, because doubles are compared exactly
  // here.
  EXPECT_EQ(r.top_pnl[0].stats.total_pnl_pct, 0.1 + -0.1);
  EXPECT_EQ(r.top_pnl[0].stats_recent.total_orders, 2u);
  EXPECT_TRUE(r.top_sharpe.empty());
  EXPECT_TRUE(r.recommended.empty());

  const auto events = app.events_named("combo-auto-progress");
  // Two strategies make one possible pair, hence a total of 1: one event before loading and one
  // when that pair is done.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload.dump(), R"({"phase":"loading","done":0,"total":1})");
  EXPECT_EQ(events[1].payload.dump(), R"({"phase":"running","done":1,"total":1})");

  auto stored = load_combo_auto_result("coin");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(fp(*stored), fp(r));
  {
    // The block closes this connection before the next search opens its own.
    auto d = db();
    auto [payload, updated] = d.query_row<std::string, int64_t>(
        "SELECT payload, updated_at FROM combo_auto_results WHERE module = 'coin'");
    // The payload is the same text the JSON writer gives for the returned result, so a change of
    // that form also changes what is stored.
    EXPECT_EQ(payload, json::to_string(r));
    EXPECT_EQ(updated, kNow / 1000);
  }
  // "cb" and "bond" keep separate rows; other modules have none.
  EXPECT_FALSE(load_combo_auto_result("agu").has_value());
  run_with_trades("bond", "x", "110001", {{0, 0.1}});
  run_with_trades("bond", "y", "110001", {{1, 0.2}});
  // "cb" reads the bond tables filled above, but its result is stored under the module name as
  // given, which is why "bond" still has none.
  run_combo_auto_search(app, "cb", {"x", "y"}, 1800, 2, clock);
  EXPECT_TRUE(load_combo_auto_result("cb").has_value());
  EXPECT_FALSE(load_combo_auto_result("bond").has_value());

  // The recent window: 90 days before the clock.
  clock.set_ms(kNow + kRecentWindowMs + 100 * kMin);
  const ComboAutoResult later = run_combo_auto_search(app, "coin", {"cdl_a", "tv_b"}, 1800, 2, clock);
  EXPECT_EQ(later.top_pnl[0].stats_recent.total_orders, 1u);
}

// A search hands the memory it freed back to the system as it ends, also when it fails.
TEST_F(ComboDb, AutoSearchHandsWhatItFreedBackAsItEnds) {
  std::size_t before = rt::freed_memory_returns();
  // The gate is still closed in the fresh database, which makes this the failing search.
  EXPECT_EQ(error_of([&] {
              run_combo_auto_search(app, "coin", {"a", "b"}, 1800, 2, clock);
            }).code,
            "TRADES_NOT_SYNCED");
  // Only growth is checked, so the test does not depend on how many times a search hands memory
  // back.
  EXPECT_GT(rt::freed_memory_returns(), before);

  set_synced();
  run_with_trades("coin", "cdl_a", "BTC", {{0, 0.1}, {100, 0.2}});
  run_with_trades("coin", "tv_b", "BTC", {{5, 0.3}, {110, -0.1}});
  // Taken again, so that the failed search's count cannot satisfy the check on the successful one.
  before = rt::freed_memory_returns();
  EXPECT_EQ(run_combo_auto_search(app, "coin", {"cdl_a", "tv_b"}, 1800, 2, clock).top_pnl.size(), 1u);
  EXPECT_GT(rt::freed_memory_returns(), before);
}

TEST_F(ComboDb, AutoSearchWithoutRunKeysReturnsEmptyWithoutEventsOrStore) {
  set_synced();
  // Both runs are on BTC, so the shared-symbol check passes; without a key, though, there is
  // nothing to load trades by.
  add_run("coin_runs", std::nullopt, "a", "BTC");
  add_run("coin_runs", std::nullopt, "b", "BTC");
  // This case is an empty answer and not an error, unlike a pool without a shared symbol.
  const ComboAutoResult r = run_combo_auto_search(app, "coin", {"a", "b"}, 1800, 2, clock);
  EXPECT_EQ(json::to_string(r), R"({"top_pnl":[],"top_sharpe":[],"recommended":[]})");
  EXPECT_TRUE(app.events().empty());
  EXPECT_FALSE(load_combo_auto_result("coin").has_value());
}

TEST_F(ComboDb, TradesBelongToTheStrategyOfTheirKey) {
  set_synced();
  run_with_trades("coin", "a", "BTC", {{0, 0.1}});
  run_with_trades("coin", "b", "BTC", {{1, 0.2}});
  // A run listed under "a" whose key names "c": its trades belong to c, which is not in the pool.
  const std::string kc = key("c", "BTC");
  add_run("coin_runs", kc, "a", "BTC");
  // Minute 2 lies in the same window as the other two trades, so if it were credited to "a" by the
  // run's strategy_name, the order's profit would be -9.0 instead of 0.1.
  add_trade("coin_trades", kc, kNow + 2 * kMin, 1, -9.0);
  const ComboAutoResult r = run_combo_auto_search(app, "coin", {"a", "b"}, 1800, 2, clock);
  ASSERT_EQ(r.top_pnl.size(), 1u);
  ASSERT_EQ(r.top_pnl[0].orders.size(), 1u);
  EXPECT_EQ(r.top_pnl[0].orders[0].combo_pnl_pct, 0.1);
}

TEST_F(ComboDb, StoreFailureIsLoggedAndTheResultStillReturned) {
  set_synced();
  run_with_trades("coin", "a", "BTC", {{0, 0.1}});
  run_with_trades("coin", "b", "BTC", {{1, 0.2}});
  {
    auto d = db();
    // A row must exist first: the trigger fires on UPDATE only, so a first save, being an insert,
    // would pass it by. The trigger is part of the database file and so also acts on the
    // connection the search uses.
    save_combo_auto_result(d, "coin", ComboAutoResult{}, clock);
    d.exec(
        "CREATE TRIGGER refuse BEFORE UPDATE ON combo_auto_results BEGIN SELECT RAISE(ABORT, 'store "
        "refused'); END;");
  }
  // Must be in place before the search starts, since it is the search that writes the warning.
  log::ScopedCapture capture;
  const ComboAutoResult r = run_combo_auto_search(app, "coin", {"a", "b"}, 1800, 2, clock);
  EXPECT_EQ(r.top_pnl.size(), 1u);
  // Looks through all records for one exact match, so other log lines do not disturb the test.
  bool logged = false;
  for (const auto& rec : capture.sink().records())
    if (rec.level == log::Level::Warn && rec.target == "app_lib::services::combo_service" &&
        rec.message == "save combo auto result failed: SQLITE_ERROR: store refused")
      logged = true;
  EXPECT_TRUE(logged);
  // The previous result stays.
  EXPECT_EQ(load_combo_auto_result("coin"), ComboAutoResult{});
}

TEST_F(ComboDb, StoredResultReading) {
  auto d = db();
  EXPECT_FALSE(load_combo_auto_result("coin").has_value());
  const std::string stats =
      R"({"total_orders":1,"win_count":1,"win_rate":1,"avg_pnl_pct":1,"total_pnl_pct":1})";
  // Leaves out recommended, stats_recent and updated_at, none of which a load needs.
  d.execute("INSERT INTO combo_auto_results (module, payload) VALUES ('coin', ?1)",
            R"({"top_pnl":[{"strategies":["a"],"stats":)" + stats + R"(,"orders":[]}],"top_sharpe":[]})");
  auto r = load_combo_auto_result("coin");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->recommended.empty());
  EXPECT_EQ(r->top_pnl[0].stats_recent, ComboStats{});
  // Unknown module names fail even with a row under that name.
  d.execute("INSERT INTO combo_auto_results (module, payload) VALUES ('Coin', '{}')");
  // The name is checked before the table is read, so the row just added makes no difference.
  EXPECT_EQ(error_of([&] { load_combo_auto_result("Coin"); }).code, "INVALID_MODULE");
  // Unreadable payloads are removed by the first load.
  for (const char* bad : {"{}", R"({"top_pnl":[],"top_sharpe":[]} x)"}) {
    d.execute("INSERT OR REPLACE INTO combo_auto_results (module, payload) VALUES ('agu', ?1)", bad);
    EXPECT_FALSE(load_combo_auto_result("agu").has_value()) << bad;
    // Loading is not a pure read: it deletes a row it cannot parse. The count is taken on the
    // test's own connection, so the deletion must have been committed.
    EXPECT_EQ(d.query_value<int64_t>("SELECT COUNT(*) FROM combo_auto_results WHERE module = 'agu'"), 0)
        << bad;
    // The second load finds no row and gives the same empty answer.
    EXPECT_FALSE(load_combo_auto_result("agu").has_value()) << bad;
  }
  // A save replaces the row.
  save_combo_auto_result(d, "coin", ComboAutoResult{}, clock);
  EXPECT_EQ(d.query_value<int64_t>("SELECT COUNT(*) FROM combo_auto_results WHERE module = 'coin'"), 1);
  EXPECT_EQ(load_combo_auto_result("coin"), ComboAutoResult{});
}

TEST_F(ComboDb, Coverage) {
  // Coverage can be read while the gate is closed, and in an empty database it gives zeros instead
  // of an error.
  EXPECT_EQ(get_combo_coverage("coin"), (ComboCoverage{false, 0, 0, 0, 0, false}));
  set_synced();
  add_run("bond_runs", "k1", "a", "X", 10, std::nullopt, std::nullopt, 500);
  add_run("bond_runs", "k2", "a", "X", 5, std::nullopt, std::nullopt, std::nullopt);
  add_run("bond_runs", "k3", "b", "X", std::nullopt, std::nullopt, std::nullopt, 7);
  add_run("bond_runs", "k4", std::nullopt, "X", 1);
  auto d = db();
  // A run counts as synced when its row here holds the same kline time: k1 has 500 twice and k2
  // has NULL on both sides, which a plain SQL "=" would not match. k3 has 6 against 7 and k4 has
  // no row, so 2 of 4 are synced.
  d.execute(
      "INSERT INTO trades_sync_state (cache_key, kline_max_ts) VALUES ('k1', 500), ('k2', NULL), ('k3', 6)");
  add_trade("bond_trades", "k1", 1, 1, 0.1);
  add_trade("bond_trades", "k1", 2, 1, 0.1);
  set_mirror_meta(d, "bond_trades", "12345");
  const ComboCoverage c = get_combo_coverage("cb");
  // Expected rows are the runs' totals with NULL as 0: 10 + 5 + 0 + 1 = 16. The run without a
  // strategy name counts here, although the strategy pool leaves such runs out.
  EXPECT_EQ(c, (ComboCoverage{true, 2, 4, 2, 16, true}));
  EXPECT_EQ(get_combo_coverage("bond"), c);
  EXPECT_EQ(
      json::to_string(c),
      R"({"full_sync_done":true,"synced_runs":2,"total_runs":4,"total_trade_rows":2,"expected_trade_rows":16,)"
      R"("scanning":true})");
}

TEST_F(ComboDb, StrategyPool) {
  EXPECT_TRUE(list_combo_strategies("futures").empty());
  add_run("future_runs", "k1", "b", "IF", 10, 0.5, "乙");
  // With two Chinese names for "b" this one is expected; it is both the later row and the greater
  // text, so the test does not tell which of the two decides.
  add_run("future_runs", "k2", "b", "IC", 5, 1, "乙二");
  add_run("future_runs", "k3", "a", std::nullopt, std::nullopt, std::nullopt);
  add_run("future_runs", std::nullopt, "a", "IF", 100, 0.9);   // no key: left out
  add_run("future_runs", "k5", std::nullopt, "IF", 100, 0.9);  // no name: left out
  const auto list = list_combo_strategies("futures");
  ASSERT_EQ(list.size(), 2u);
  // "a" comes first although it was added last, so the list is ordered by name. Its only run has
  // no symbol, profit rate or total, which gives an empty list, no average and 0 trades.
  EXPECT_EQ(list[0], (StrategySummary{"a", std::nullopt, 1, std::nullopt, 0, {}}));
  EXPECT_EQ(list[1].strategy_name, "b");
  EXPECT_EQ(list[1].strategy_name_zh, "乙二");
  EXPECT_EQ(list[1].run_count, 2u);
  // The mean over the runs, (0.5 + 1) / 2, not weighted by their 10 and 5 trades.
  EXPECT_EQ(list[1].avg_win_rate, 0.75);
  EXPECT_EQ(list[1].total_trades, 15u);
  // Sorted on a copy because the order of the symbols is not part of what this test fixes.
  auto symbols = list[1].symbols;
  std::sort(symbols.begin(), symbols.end());
  EXPECT_EQ(symbols, (std::vector<std::string>{"IC", "IF"}));
}

// ---- commands ----------------------------------------------------------------------------------------

using support::call_command;
using Answer = support::CommandAnswer;

TEST_F(ComboDb, CommandsAsTheFrontEndCallsThem) {
  CommandTable table;
  register_combo_commands(table);
  struct Kind {
    const char* name;
    CommandTable::Kind kind;
    std::vector<std::string> keys;
  } kinds[] = {
      {"combo_compute", CommandTable::Kind::Async, {"module", "cacheKeys", "toleranceSecs", "minStrategies"}},
      {"combo_auto",
       CommandTable::Kind::Async,
       {"module", "strategyNames", "toleranceSecs", "minStrategies"}},
      {"combo_coverage", CommandTable::Kind::Sync, {"module"}},
      {"combo_strategies", CommandTable::Kind::Sync, {"module"}},
      {"combo_auto_load", CommandTable::Kind::Sync, {"module"}},
  };
  for (const auto& k : kinds) {
    const auto* e = table.find(k.name);
    // Stops the test before the null entry would be dereferenced below.
    ASSERT_NE(e, nullptr) << k.name;
    EXPECT_EQ(e->kind, k.kind) << k.name;
    // Compared as a list, so the order in which a command declares its keys matters as well as
    // their spelling.
    EXPECT_EQ(e->keys, k.keys) << k.name;
  }

  set_synced();
  const std::string ka = run_with_trades("coin", "a", "BTC", {{0, 0.1}});
  const std::string kb = run_with_trades("coin", "b", "BTC", {{1, -0.2}});
  Answer computed = call_command(
      app, table, "combo_compute",
      {{"module", "coin"}, {"cacheKeys", {ka, kb}}, {"toleranceSecs", 1800}, {"minStrategies", 2}});
  ASSERT_TRUE(computed.resolved) << computed.value.dump();
  EXPECT_EQ(computed.value["stats"]["total_orders"], 1);
  EXPECT_EQ(computed.value["orders"][0]["combo_pnl_pct"], -0.2);
  // The command's answer must be the same text as the service's own result in JSON, so the command
  // adds and drops nothing.
  EXPECT_EQ(computed.value.dump(), json::to_value(compute_combo("coin", {ka, kb}, 1800, 2)).dump());

  Answer bad_module =
      call_command(app, table, "combo_compute",
                   {{"module", "x"}, {"cacheKeys", {ka}}, {"toleranceSecs", 1800}, {"minStrategies", 2}});
  EXPECT_FALSE(bad_module.resolved);
  // An error raised by the service reaches the page as an object with code and message, while a
  // badly typed argument is answered with a plain string, as checked below.
  EXPECT_EQ(bad_module.value.dump(), R"({"code":"INVALID_MODULE","message":"未知模块: x"})");

  // Ill-typed arguments never reach the body; a negative tolerance is well-typed and refused by it.
  for (auto args :
       {nlohmann::json{{"module", "coin"}, {"cacheKeys", {ka}}, {"toleranceSecs", 1.5}, {"minStrategies", 2}},
        nlohmann::json{{"module", "coin"}, {"cacheKeys", {ka}}, {"toleranceSecs", 1}, {"minStrategies", -1}},
        nlohmann::json{{"module", "coin"}, {"cacheKeys", {ka}}, {"toleranceSecs", 1}}}) {
    // The three calls have a fractional tolerance, a negative minStrategies and no minStrategies
    // at all.
    Answer a = call_command(app, table, "combo_compute", args);
    EXPECT_FALSE(a.resolved);
    EXPECT_TRUE(a.value.is_string()) << a.value.dump();
  }
  Answer negative =
      call_command(app, table, "combo_compute",
                   {{"module", "coin"}, {"cacheKeys", {ka}}, {"toleranceSecs", -5}, {"minStrategies", 2}});
  // The tolerance is a signed argument, so -5 gets through the conversion and the service's own
  // range check answers, with a code.
  EXPECT_EQ(negative.value["code"], "INVALID_INPUT");

  Answer searched = call_command(
      app, table, "combo_auto",
      {{"module", "coin"}, {"strategyNames", {"a", "b"}}, {"toleranceSecs", 1800}, {"minStrategies", 2}});
  ASSERT_TRUE(searched.resolved) << searched.value.dump();
  EXPECT_EQ(searched.value["top_pnl"][0]["strategies"], nlohmann::json({"a", "b"}));
  // Both events belong to this one search; the combo_compute calls before it sent none.
  EXPECT_EQ(app.events_named("combo-auto-progress").size(), 2u);

  Answer loaded = call_command(app, table, "combo_auto_load", {{"module", "coin"}});
  EXPECT_EQ(loaded.value.dump(), searched.value.dump());
  // A module without a stored result answers null and still counts as a successful call.
  EXPECT_EQ(call_command(app, table, "combo_auto_load", {{"module", "agu"}}).value.dump(), "null");
  EXPECT_EQ(call_command(app, table, "combo_coverage", {{"module", "coin"}}).value["total_runs"], 2);
  EXPECT_EQ(call_command(app, table, "combo_strategies", {{"module", "coin"}}).value.size(), 2u);
}

}  // namespace
