// Model import, account replay, snapshots and the stale position clean-up.

#include <gtest/gtest.h>

#include "paper/paper_fixture.hpp"
#include "services/paper/paper_account.hpp"
#include "services/paper/paper_refresh.hpp"
#include "utils/log.hpp"

namespace corvane {
namespace {

using namespace paper_test;

// Builds the raw JSON of a portfolio row. The import takes run, time and pnl from here, not from
// the table's columns, and pnl is a free JSON value so that a test can store text in it.
json::Value bar(const std::string& run, const std::string& time, json::Value pnl) {
  json::Value v = json::Value::object();
  v["run_at"] = run;
  v["bar_time"] = time;
  v["bar_pnl"] = std::move(pnl);
  return v;
}

// nullopt leaves the member out, which is not the same as empty text or a JSON null. A value may
// be text or an array, and the tests below depend on the difference.
json::Value model_row(const std::string& time, std::optional<json::Value> long_symbols,
                      std::optional<json::Value> short_symbols) {
  json::Value v = json::Value::object();
  v["bar_time"] = time;
  if (long_symbols) v["long_symbols"] = *long_symbols;
  if (short_symbols) v["short_symbols"] = *short_symbols;
  return v;
}

// ---- model import ---------------------------------------------------------------------------------

TEST(PaperModelImport, LatestRunBarsWithASignalAreBookedOnce) {
  PaperEnv env;
  // The import picks the latest run first and then keeps those of its bars that have a numeric pnl
  // and a model signal at the same time. Here b1 and b2 qualify; b3 exists in the older run alone
  // and b4 has its pnl as text.
  const char* older = "2024-09-30 00:00:00";
  const char* newer = "2024-10-01 00:00:00";
  const char* b1 = "2024-01-02 03:04:05";
  const char* b2 = "2024-01-02 04:00:00";
  const char* b3 = "2024-01-02 05:00:00";
  const char* b4 = "2024-01-02 06:00:00";
  env.portfolio("portfolio_backtest_crypto", b1, older, bar(older, b1, 0.5));
  env.portfolio("portfolio_backtest_crypto", b3, older, bar(older, b3, 0.5));  // only in the older run
  env.portfolio("portfolio_backtest_crypto", b1, newer, bar(newer, b1, 0.1));
  env.portfolio("portfolio_backtest_crypto", b2, newer, bar(newer, b2, 0));
  env.portfolio("portfolio_backtest_crypto", b4, newer, bar(newer, b4, "0.2"));  // pnl as text: left out
  env.model_signal("model_signals_crypto", b1, model_row(b1, "BTC,ETH", "XRP"));
  env.model_signal("model_signals_crypto", b2, model_row(b2, json::parse("[\"BTC\"]"), std::nullopt));
  env.model_signal("model_signals_crypto", b3, model_row(b3, "A", "B"));
  env.model_signal("model_signals_crypto", b4, model_row(b4, "A", "B"));
  env.model_signal("model_signals_crypto", "2024-01-02T03:04:05", model_row("2024-01-02T03:04:05", "A", "B"));

  import_model_orders("coin", 1234);
  auto o = env.orders();
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o[0].source, "model");
  EXPECT_EQ(o[0].cache_key, "model");
  EXPECT_EQ(o[0].strategy_name, "AI策略");
  // 2024-01-02 03:04:05 read as UTC is 1,704,164,645 seconds. Entry and exit are the same instant,
  // because a model order stands for one settled bar.
  EXPECT_EQ(o[0].entry_ts, 1704164645000);
  EXPECT_EQ(o[0].exit_ts, 1704164645000);
  EXPECT_EQ(o[0].pnl_pct, 0.1);
  EXPECT_EQ(o[0].exit_reason, "bar_settled");
  EXPECT_EQ(o[0].status, "closed");
  EXPECT_EQ(o[0].detail, R"({"long":"BTC,ETH","short":"XRP"})");
  EXPECT_EQ(o[0].updated_at, 1234);
  EXPECT_EQ(o[0].symbol, std::nullopt);
  EXPECT_EQ(o[0].direction, std::nullopt);
  EXPECT_EQ(o[1].pnl_pct, 0.0);
  // Only text is copied into the detail: the array in long_symbols and the missing short_symbols
  // both become empty text. The integer pnl 0 is accepted as 0.0.
  EXPECT_EQ(o[1].detail, R"({"long":"","short":""})");

  // A newer run with other figures does not change a bar already booked.
  const char* newest = "2024-10-02 00:00:00";
  env.portfolio("portfolio_backtest_crypto", b1, newest, bar(newest, b1, 0.9));
  // The newest run has no row for b2, yet its order stays: the import adds bars and does not
  // remove those a later run lacks.
  import_model_orders("coin", 5678);
  o = env.orders();
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o[0].pnl_pct, 0.1);
}

// Run names are compared as text, so "9" beats "10" because '9' sorts after '1', and the 0.5 of
// run "10" is not used. Within run "9" two rows describe the same bar, and the later one, 0.3,
// wins over 0.1.
TEST(PaperModelImport, RunsCompareAsTextAndDuplicatesTakeTheLaterRow) {
  PaperEnv env;
  const char* b = "2024-01-02 03:04:05";
  env.portfolio("portfolio_backtest_bond", b, "10", bar("10", b, 0.5));
  // The column holds x1 and x2 while the raw row names the bar, so the match with the signal shows
  // that the time comes from raw.
  env.portfolio("portfolio_backtest_bond", "x1", "9", bar("9", b, 0.1));
  env.portfolio("portfolio_backtest_bond", "x2", "9", bar("9", b, 0.3));
  env.model_signal("model_signals_bond", b, model_row(b, "L", "S"));
  import_model_orders("cb", 1);
  auto o = env.orders("cb");
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0].pnl_pct, 0.3);
}

TEST(PaperModelImport, NoTextRunNoOrders) {
  PaperEnv env;
  const char* b = "2024-01-02 03:04:05";
  json::Value v = bar("r", b, 0.1);
  // The column still says "r", but run_at in raw is now a number. Without a text run there is no
  // latest run to choose, so nothing is booked.
  v["run_at"] = 5;
  env.portfolio("portfolio_backtest_crypto", b, "r", v);
  env.model_signal("model_signals_crypto", b, model_row(b, "L", "S"));
  import_model_orders("coin", 1);
  EXPECT_TRUE(env.orders().empty());
}

// The same data is refreshed before and after the model is followed, so the follow alone accounts
// for the order. A model follow does not start the signal scan, which serves timing and combo
// follows.
TEST(PaperModelImport, RefreshImportsWhenTheModelIsFollowed) {
  PaperEnv env;
  const char* b = "2024-01-02 03:04:05";
  env.portfolio("portfolio_backtest_stock", b, "r", bar("r", b, 0.1));
  env.model_signal("model_signals_stock", b, model_row(b, "L", "S"));
  refresh_account("agu", env.clock);
  EXPECT_TRUE(env.orders("agu").empty());
  upsert_follow_pref("agu", "model", "any", true);
  log::ScopedCapture cap;
  refresh_account("agu", env.clock);
  EXPECT_EQ(env.orders("agu").size(), 1u);
  EXPECT_FALSE(cap.sink().contains(log::Level::Info, "signals scan"));
}

// Treating the failed step as the end of the rows would make run a look like the latest and book
// its 0.5 for good, since a booked bar is not changed later. The import must therefore raise the
// error before it writes an order.
TEST(PaperModelImport, AStepFailureNeverFallsBackToAnOlderRun) {
  PaperEnv env;
  const char* b = "2024-01-02 03:04:05";
  {
    sqlite::Db bt = env.backtest();
    // A view takes the table's name so that one row can fail on purpose: abs() of the smallest
    // 64-bit integer overflows in SQLite when evaluated, not when the query is prepared.
    bt.exec("DROP TABLE portfolio_backtest_crypto");
    // The older run's row reads; the next row fails while it is stepped; the newer run comes after it.
    bt.exec(
        "CREATE VIEW portfolio_backtest_crypto (bar_time, run_at, raw) AS "
        "SELECT '2024-01-02 03:04:05', 'a', '{\"run_at\":\"a\",\"bar_time\":\"2024-01-02 "
        "03:04:05\",\"bar_pnl\":0.5}' "
        "UNION ALL SELECT 'x', 'x', abs(-9223372036854775808) "
        "UNION ALL SELECT '2024-01-02 03:04:05', 'b', "
        "'{\"run_at\":\"b\",\"bar_time\":\"2024-01-02 03:04:05\",\"bar_pnl\":0.1}'");
  }
  env.model_signal("model_signals_crypto", b, model_row(b, "L", "S"));
  AppError e = error_of([] { import_model_orders("coin", 1); });
  EXPECT_EQ(e.code, "SQLITE_ERROR");
  EXPECT_TRUE(env.orders().empty());
}

// ---- replay ---------------------------------------------------------------------------------------

TEST(PaperReplay, EmptyModule) {
  // With no orders the account is just the starting capital of 10,000, and the curve has not even
  // a starting point.
  PaperEnv env;
  PaperAccount a = replay_account("futures", 0, 0, {}, env.clock);
  EXPECT_EQ(a.module, "futures");
  EXPECT_EQ(a.summary.equity, 10000.0);
  EXPECT_EQ(a.summary.equity_compound, 10000.0);
  EXPECT_EQ(a.summary.realized_pnl, 0.0);
  EXPECT_EQ(a.summary.total_return_pct, 0.0);
  EXPECT_EQ(a.summary.open_count + a.summary.closed_count + a.summary.win_count, 0);
  EXPECT_TRUE(a.open.empty());
  EXPECT_TRUE(a.closed.empty());
  EXPECT_TRUE(a.equity_curves.simple.empty());
  EXPECT_TRUE(a.warnings.empty());
}

// Mixes closed orders with and without an exit time, an open one, an unknown status and another
// module's order. The total covers the sources together, and summaries gives the figures for
// timing, combo and model apart.
TEST(PaperReplay, SummariesListsCurvesAndSnapshot) {
  PaperEnv env;
  // The wildcard counts as one follow next to k1, k2 and k3, which gives followed_timing 4 below.
  upsert_follow_pref("coin", "timing", "*", true);
  for (const char* k : {"k1", "k2", "k3"}) upsert_follow_pref("coin", "timing", k, true);
  write_auto_combo_follow("coin", {{"a", "b"}});
  // Query order by entry: A (exit 300), B (no exit), C (exit 500), D (exit 300)
  const int64_t a = env.add_order("coin", "timing", "A", 100, "closed", 300, 0.05, "tp");
  const int64_t b = env.add_order("coin", "combo", "B", 110, "closed", std::nullopt, std::nullopt, "tp");
  const int64_t c = env.add_order("coin", "timing", "C", 120, "closed", 500, -0.02, "sl");
  const int64_t d = env.add_order("coin", "combo", "D", 130, "closed", 300, 0.01, "tp");
  const int64_t e = env.add_order("coin", "timing", "E", 140, "open");
  // An unknown status puts the order in neither list and in neither count, though it still adds
  // its entry time to the curve.
  env.add_order("coin", "timing", "F", 150, "weird");
  env.add_order("agu", "timing", "other module", 100, "closed", 300, 0.5, "tp");

  // The pool counts are handed in by the caller and not worked out from the orders: 3 for timing
  // and 2 for combo give 5 in the total.
  PaperAccount acct = replay_account("coin", 3, 2, {"w1"}, env.clock);
  std::vector<int64_t> closed;
  for (const auto& t : acct.closed) closed.push_back(t.id);
  // Latest exit first: C at 500, then A and D, which tie at 300 and keep the query order, then B,
  // which has no exit time.
  EXPECT_EQ(closed, (std::vector<int64_t>{c, a, d, b}));
  ASSERT_EQ(acct.open.size(), 1u);
  EXPECT_EQ(acct.open[0].id, e);
  EXPECT_EQ(acct.open[0].invest, 10000.0);
  EXPECT_EQ(acct.closed[0].pnl_amount, -200.0);
  EXPECT_EQ(acct.closed[3].pnl_amount, std::nullopt);
  EXPECT_EQ(acct.closed[3].invest, 10000.0);

  const PaperSummary& s = acct.summary;
  // On stakes of 10,000, A adds 500, C takes 200 and D adds 100. B is closed without a pnl, so it
  // is neither win nor loss, hence 2 + 1 against a closed_count of 4.
  EXPECT_DOUBLE_EQ(s.equity, 10000.0 + 500 - 200 + 100);
  EXPECT_DOUBLE_EQ(s.realized_pnl, 400.0);
  EXPECT_EQ(s.total_return_pct, s.equity / 10000.0 - 1.0);  // a fraction, not per cent
  EXPECT_NEAR(s.total_return_pct, 0.04, 1e-12);
  EXPECT_EQ(s.open_count, 1);
  EXPECT_EQ(s.closed_count, 4);
  EXPECT_EQ(s.win_count, 2);
  EXPECT_EQ(s.loss_count, 1);
  EXPECT_EQ(s.followed_timing, 4);
  EXPECT_FALSE(s.followed_model);
  EXPECT_EQ(s.followed_combo, 1);
  EXPECT_EQ(s.pool_signals_24h, 5);
  EXPECT_EQ(acct.summaries.timing.pool_signals_24h, 3);
  EXPECT_EQ(acct.summaries.combo.pool_signals_24h, 2);
  EXPECT_EQ(acct.summaries.model.pool_signals_24h, 0);
  EXPECT_EQ(acct.summaries.timing.closed_count, 2);
  EXPECT_EQ(acct.summaries.timing.open_count, 1);
  EXPECT_DOUBLE_EQ(acct.summaries.combo.equity, 10100.0);
  EXPECT_EQ(acct.summaries.timing.followed_timing, 0);
  EXPECT_EQ(acct.summaries.combo.followed_combo, 0);
  EXPECT_EQ(acct.warnings, (std::vector<std::string>{"w1"}));

  // Curves: one point per distinct time; the weird status counts as an opening.
  std::vector<int64_t> ts;
  for (const auto& p : acct.equity_curves.simple) ts.push_back(p.ts);
  // Six entries and two distinct exits give eight points: A and D leave together at 300, and B has
  // no exit to add.
  EXPECT_EQ(ts, (std::vector<int64_t>{100, 110, 120, 130, 140, 150, 300, 500}));
  EXPECT_EQ(acct.equity_curves.combo.simple.size(), 3u);  // 110, 130, 300
  EXPECT_TRUE(acct.equity_curves.model.compound.empty());

  sqlite::Db db = env.paper();
  auto [payload, at] = db.query_row<std::string, int64_t>(
      "SELECT payload, updated_at FROM account_snapshots "
      "WHERE module = 'coin'");
  EXPECT_EQ(payload, serialize_paper_account(acct));
  EXPECT_EQ(at, kNow / 1000);
}

// Compound mode divides the current equity among positions that open together: A and B get 5,000
// each, and +500 and -250 give 10,250. Simple mode stakes 10,000 on each, so +1,000 and -500 give
// 10,500. C opens at the time of the closings and shares their point.
TEST(PaperReplay, CompoundSplitsEquityAcrossSimultaneousOpenings) {
  PaperEnv env;
  env.add_order("coin", "timing", "A", 1000, "closed", 2000, 0.10, "tp");
  env.add_order("coin", "timing", "B", 1000, "closed", 2000, -0.05, "sl");
  env.add_order("coin", "timing", "C", 2000, "open");
  PaperAccount a = replay_account("coin", 0, 0, {}, env.clock);
  EXPECT_EQ(a.equity_curves.compound, (std::vector<EquityPoint>{{1000, 10000.0}, {2000, 10250.0}}));
  EXPECT_EQ(a.equity_curves.simple, (std::vector<EquityPoint>{{1000, 10000.0}, {2000, 10500.0}}));
  EXPECT_EQ(a.summary.equity_compound, 10250.0);
  EXPECT_EQ(a.summary.total_return_pct_compound, 10250.0 / 10000.0 - 1.0);
  EXPECT_EQ(a.summary.total_return_pct, 10500.0 / 10000.0 - 1.0);
  EXPECT_EQ(a.summary.realized_pnl_compound, 250.0);
  // Listed positions carry the simple-mode stake.
  EXPECT_EQ(a.open[0].invest, 10000.0);
}

// A bar with a model signal but no booked order is shown as an open position, with id 0 instead of
// a stored order's id. The newest readable bar decides, and the bar time written with a T is
// ignored although its date is later.
TEST(PaperReplay, PendingModelPosition) {
  PaperEnv env;
  upsert_follow_pref("coin", "model", "m", true);
  env.model_signal("model_signals_crypto", "2024-01-01 00:00:00",
                   model_row("2024-01-01 00:00:00", "OLD", "X"));
  env.model_signal("model_signals_crypto", "2024-01-03 00:00:00",
                   model_row("2024-01-03 00:00:00", std::nullopt, json::parse("[\"S1\",2]")));
  env.model_signal("model_signals_crypto", "bad", model_row("2024-01-05T00:00:00", "X", "Y"));
  PaperAccount a = replay_account("coin", 0, 0, {}, env.clock);
  ASSERT_EQ(a.open.size(), 1u);
  const PaperPosition& p = a.open[0];
  EXPECT_EQ(p.id, 0);
  EXPECT_EQ(p.source, "model");
  EXPECT_EQ(p.strategy_name, "AI策略（待回测结算）");
  EXPECT_EQ(p.entry_ts, *parse_bar_time_ms("2024-01-03 00:00:00"));
  EXPECT_EQ(p.invest, 10000.0);
  // Here the symbols are kept as JSON, with null for a missing member and the array as it stands.
  // The import differs: it turns both cases into empty text.
  EXPECT_EQ(p.detail, R"({"long":null,"short":["S1",2]})");
  EXPECT_EQ(p.symbol, std::nullopt);
  EXPECT_EQ(a.summary.open_count, 1);
  EXPECT_EQ(a.summaries.model.open_count, 1);
  EXPECT_TRUE(a.summary.followed_model);

  // Once the newest bar has an order there is no pending position, even if older bars never came.
  env.add_order("coin", "model", "model", *parse_bar_time_ms("2024-01-03 00:00:00"), "closed", {}, 0.01,
                "bar_settled");
  a = replay_account("coin", 0, 0, {}, env.clock);
  EXPECT_TRUE(a.open.empty());
  EXPECT_EQ(a.closed.size(), 1u);
  EXPECT_EQ(a.summary.win_count, 1);
}

// Each bar opens and closes at one instant, so stake and result fall on the same point. Compound:
// 10,000 * 1.1 = 11,000, then 11,000 * 1.1 = 12,100. Simple adds 1,000 twice and ends at 12,000.
// The open timing order at 2000 must not take a share of the model's equity.
TEST(PaperReplay, ModelBarsCompound) {
  PaperEnv env;
  env.add_order("coin", "model", "model", 1000, "closed", 1000, 0.1, "bar_settled");
  env.add_order("coin", "model", "model2", 2000, "closed", 2000, 0.1, "bar_settled");
  env.add_order("coin", "timing", "T", 2000, "open");
  PaperAccount a = replay_account("coin", 0, 0, {}, env.clock);
  EXPECT_EQ(a.equity_curves.model.compound, (std::vector<EquityPoint>{{1000, 11000.0}, {2000, 12100.0}}));
  EXPECT_EQ(a.equity_curves.model.simple, (std::vector<EquityPoint>{{1000, 11000.0}, {2000, 12000.0}}));
  EXPECT_DOUBLE_EQ(a.summaries.model.equity_compound, 12100.0);
  EXPECT_EQ(a.summaries.model.closed_count, 2);
  EXPECT_EQ(a.summaries.model.open_count, 0);
}

// SQLite lets a column hold a value of another type, so 2.5 as an entry time and 'x' as a pnl do
// get stored. Such a row is left out on its own, and row a is still replayed.
TEST(PaperReplay, UnreadableRowsAreSkipped) {
  PaperEnv env;
  {
    sqlite::Db db = env.paper();
    db.exec(
        "INSERT INTO sim_orders (module, source, cache_key, entry_ts, status) VALUES ('coin', 'timing', 'a', "
        "1, "
        "'open')");
    db.exec(
        "INSERT INTO sim_orders (module, source, cache_key, entry_ts, status) VALUES ('coin', 'timing', 'b', "
        "2.5, "
        "'open')");
    db.exec(
        "INSERT INTO sim_orders (module, source, cache_key, entry_ts, status, pnl_pct) VALUES ('coin', "
        "'timing', "
        "'c', 3, 'closed', 'x')");
  }
  PaperAccount a = replay_account("coin", 0, 0, {}, env.clock);
  EXPECT_EQ(a.open.size(), 1u);
  EXPECT_TRUE(a.closed.empty());
}

// A row that cannot be converted is skipped, but a query that fails part way ends the replay.
// Going on would store an account with order 1 alone, and later loads would return it as complete.
TEST(PaperReplay, AStepFailureStoresNoSnapshot) {
  PaperEnv env;
  {
    sqlite::Db db = env.paper();
    db.exec("DROP TABLE sim_orders");
    db.exec(
        "CREATE VIEW sim_orders (id, module, source, strategy_name, symbol, interval, direction, entry_ts, "
        "entry_price, exit_ts, exit_price, pnl_pct, exit_reason, status, detail) AS "
        "SELECT 1, 'coin', 'timing', NULL, NULL, NULL, NULL, 1, NULL, NULL, NULL, NULL, NULL, 'open', NULL "
        "UNION ALL SELECT 2, 'coin', 'timing', NULL, NULL, NULL, NULL, abs(-9223372036854775808), NULL, "
        "NULL, NULL, "
        "NULL, NULL, 'open', NULL");
  }
  AppError e = error_of([&] { replay_account("coin", 0, 0, {}, env.clock); });
  EXPECT_EQ(e.code, "SQLITE_ERROR");
  EXPECT_EQ(env.paper().query_value<int64_t>("SELECT COUNT(*) FROM account_snapshots"), 0);
}

// ---- snapshots ------------------------------------------------------------------------------------

TEST(PaperSnapshot, NeverReplayed) {
  PaperEnv env;
  // Loading does not replay a module that has no snapshot: it gives nothing, and the table is
  // still empty afterwards.
  EXPECT_FALSE(load_account_snapshot("coin", env.clock));
  EXPECT_EQ(env.paper().query_value<int64_t>("SELECT COUNT(*) FROM account_snapshots"), 0);
}

TEST(PaperSnapshot, StoredPayloadIsUsedHoweverOld) {
  PaperEnv env;
  env.add_order("coin", "timing", "A", 100, "open");
  PaperAccount a = replay_account("coin", 7, 0, {"w"}, env.clock);
  env.add_order("coin", "timing", "B", 200, "open");  // not in the snapshot until the next replay
  // 400 days are 34,560,000,000 ms, beyond 32 bits, and the LL suffix makes the whole product
  // 64-bit.
  env.clock.advance_ms(400LL * 24 * kHour);
  auto snap = load_account_snapshot("coin", env.clock);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->account, a);
  EXPECT_EQ(snap->updated_at, kNow / 1000);
}

// An empty object is valid JSON but not an account, so the load replays the module, stores the
// result over the old row and returns it. The new updated_at comes from the clock and replaces the
// 5.
TEST(PaperSnapshot, UnreadablePayloadIsRebuilt) {
  PaperEnv env;
  env.add_order("coin", "timing", "A", 100, "open");
  env.paper().execute("INSERT INTO account_snapshots (module, payload, updated_at) VALUES ('coin', '{}', 5)");
  env.clock.advance_ms(10'000);
  log::ScopedCapture cap;
  auto snap = load_account_snapshot("coin", env.clock);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->account.open.size(), 1u);
  EXPECT_EQ(snap->updated_at, (kNow + 10'000) / 1000);
  EXPECT_TRUE(cap.sink().contains(log::Level::Warn, "stale account_snapshot for module coin (rebuilding): "));
  EXPECT_EQ(env.paper().query_value<std::string>("SELECT payload FROM account_snapshots"),
            serialize_paper_account(snap->account));
}

// If the rebuild fails too, the error goes to the log and the caller gets no snapshot rather than
// an exception. The unreadable payload stays in place, so a later load meets it again.
TEST(PaperSnapshot, RebuildFailureGivesNothing) {
  PaperEnv env;
  {
    sqlite::Db db = env.paper();
    db.execute("INSERT INTO account_snapshots (module, payload, updated_at) VALUES ('coin', 'nope', 5)");
    db.exec("DROP TABLE sim_orders");
    db.exec("CREATE VIEW sim_orders (id) AS SELECT 1");  // the replay's query cannot be prepared
  }
  log::ScopedCapture cap;
  EXPECT_FALSE(load_account_snapshot("coin", env.clock));
  EXPECT_TRUE(cap.sink().contains(log::Level::Warn, "stale account_snapshot for module coin (rebuilding): "));
  EXPECT_TRUE(
      cap.sink().contains(log::Level::Warn, "rebuild stale snapshot for coin failed: SQLITE_ERROR: "));
  EXPECT_EQ(env.paper().query_value<std::string>("SELECT payload FROM account_snapshots"), "nope");
}

// The payload here is readable, so the rebuild path does not apply, and a NULL time is raised as
// an error, not replaced by a default.
TEST(PaperSnapshot, NullUpdatedAtIsAnError) {
  PaperEnv env;
  PaperAccount a = replay_account("coin", 0, 0, {}, env.clock);
  env.paper().exec("UPDATE account_snapshots SET updated_at = NULL");
  EXPECT_EQ(error_of([&] { load_account_snapshot("coin", env.clock); }).code, "SQLITE_ERROR");
}

// ---- stale position clean-up ----------------------------------------------------------------------

constexpr int64_t k48h = 172'800'000;

// To be deleted an order must be open, from timing or combo, more than 48 hours old, and unknown
// to both mirror tables. Four are old enough: kold goes, ktrade and ksignal are kept and counted,
// and the order with the empty key is kept without a counter, so 1 + 1 + 1 falls short of stale=4.
TEST(PaperCleanup, AgeAndMirrorRows) {
  PaperEnv env;
  const int64_t young = env.add_order("coin", "timing", "k47", kNow - 47 * kHour, "open");
  const int64_t edge = env.add_order("coin", "timing", "k48", kNow - k48h, "open");
  const int64_t old = env.add_order("coin", "combo", "kold", kNow - k48h - 1, "open");
  const int64_t in_trades = env.add_order("coin", "timing", "ktrade", kNow - 72 * kHour, "open");
  const int64_t in_signals = env.add_order("coin", "timing", "ksignal", kNow - 72 * kHour, "open");
  const int64_t empty_key = env.add_order("coin", "timing", "", kNow - 72 * kHour, "open");
  const int64_t closed = env.add_order("coin", "timing", "kc", kNow - 72 * kHour, "closed", 1, 0.1, "tp");
  const int64_t model = env.add_order("coin", "model", "model", kNow - 72 * kHour, "open");
  env.add_order("agu", "timing", "kother", kNow - 72 * kHour, "open");
  // Even an endOfData trade, which does not close an order, is enough to keep it.
  env.trade("coin_trades", "ktrade", kNow - 72 * kHour, 1, kNow, 1.0, 0.1, "endOfData");
  env.signal("coin_signals", "ksignal", kNow - 72 * kHour, json::Value::object());

  log::ScopedCapture cap;
  EXPECT_EQ(cleanup_zombie_positions("coin", env.clock), 1u);
  std::vector<int64_t> left;
  for (const auto& o : env.orders()) left.push_back(o.id);
  EXPECT_EQ(left, (std::vector<int64_t>{young, edge, in_trades, in_signals, empty_key, closed, model}));
  (void)old;
  EXPECT_TRUE(cap.sink().contains(
      log::Level::Info, "timeout cleanup module=coin: stale=4 keep_in_trades=1 keep_in_signals=1 deleted=1"));
  EXPECT_TRUE(cap.sink().contains(
      log::Level::Debug,
      "timeout cleanup coin: DELETE zombie key=kold entry_ts=" + std::to_string(kNow - k48h - 1) +
          " (age > 48h, no trades & no signals mirror)"));
  EXPECT_TRUE(cap.sink().contains(log::Level::Debug, "timeout cleanup coin: keep key=ktrade"));
  EXPECT_TRUE(cap.sink().contains(log::Level::Debug, "(still in signals mirror, trades not synced)"));

  // One millisecond later the 48-hour order goes too.
  env.clock.advance_ms(1);
  EXPECT_EQ(cleanup_zombie_positions("coin", env.clock), 1u);
  EXPECT_EQ(env.orders().size(), 6u);
}

// An old open order stays while the trades mirror holds what settles it: for a combo order, as for the
// settlement, that is any followed member's leg within its window, not only a trade at its own key.
TEST(PaperCleanup, OrdersThatSettlementWouldCloseAreKept) {
  PaperEnv env;
  write_auto_combo_follow("coin", {{"a", "b"}});
  const int64_t entry = kNow - 50 * kHour;
  auto key = [](const std::string& strategy, const std::string& symbol) {
    return PaperEnv::run_key(strategy, symbol, 2, 1);
  };
  // Each case is one old order plus at most one mirror trade. C2 is the telling one: its trade
  // belongs to member b and enters 600,000 ms after the order, so a check of the order's own key
  // alone would delete it.
  struct Case {
    std::string name, source, symbol;
    std::optional<std::string> trade_key;  // the run of the trade in the mirror, if any
    int64_t trade_delay;                   // its entry after the order's
    bool kept;
  };
  const std::vector<Case> cases = {
      {"timing order with its own trade", "timing", "T1", key("t", "T1"), 0, true},
      {"combo with a trade at its own key", "combo", "C1", key("a", "C1"), 0, true},
      {"combo with another member's leg in the window", "combo", "C2", key("b", "C2"), 10 * 60'000, true},
      {"combo with nothing", "combo", "C3", std::nullopt, 0, false},
  };
  std::vector<int64_t> ids;
  for (const Case& c : cases) {
    const std::string own = key(c.source == "timing" ? "t" : "a", c.symbol);
    ids.push_back(env.add_order("coin", c.source, own, entry, "open", {}, {}, {}, c.symbol, -1));
    if (c.trade_key)
      env.trade("coin_trades", *c.trade_key, entry + c.trade_delay, -1, entry + 5 * kHour, 101.0, 0.03, "tp");
  }

  EXPECT_EQ(cleanup_zombie_positions("coin", env.clock), 1u);
  const auto left = env.orders();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const bool kept =
        std::any_of(left.begin(), left.end(), [&](const OrderRow& o) { return o.id == ids[i]; });
    EXPECT_EQ(kept, cases[i].kept);
  }
  // And the next refresh closes every order that was kept, with its trade's result.
  refresh_account("coin", env.clock);
  // If clean-up and settlement followed different rules, an order kept above could still be open
  // here.
  for (const OrderRow& o : env.orders()) {
    SCOPED_TRACE(o.cache_key);
    EXPECT_EQ(o.status, "closed");
    EXPECT_EQ(o.pnl_pct, 0.03);
  }
}

TEST(PaperCleanup, WithoutCandidatesBacktestDbIsNotOpened) {
  PaperEnv env(false);
  // Creates paper.db without backtest.db, so the existence check below shows whether the clean-up
  // opened the mirror. It reads its candidates first and, with none, returns before that.
  open_paper_db();
  EXPECT_EQ(cleanup_zombie_positions("coin", env.clock), 0u);
  EXPECT_FALSE(std::filesystem::exists(env.app.app_dir() / "backtest.db"));
  EXPECT_EQ(error_of([&] { cleanup_zombie_positions("x", env.clock); }).code, "INVALID_MODULE");
}

// Candidates are read before the deletes, so an order can be settled in between. The delete must
// test the status again and the count must come from rows really removed; otherwise a closed order
// would be lost with its result, or deleted would read 2.
TEST(PaperCleanup, AnOrderSettledMeanwhileIsNeitherDeletedNorCounted) {
  PaperEnv env;
  const int64_t first = env.add_order("coin", "timing", "z1", kNow - 72 * kHour, "open");
  const int64_t second = env.add_order("coin", "timing", "z2", kNow - 72 * kHour, "open");
  {
    // Stands for a refresh that settles the second order after the candidates were read.
    sqlite::Db db = env.paper();
    // Firing on the delete of the first order puts the change exactly between the two deletes.
    db.exec("CREATE TRIGGER settle_second AFTER DELETE ON sim_orders WHEN old.id = " + std::to_string(first) +
            " BEGIN UPDATE sim_orders SET status = 'closed', pnl_pct = 0.1 WHERE id = " +
            std::to_string(second) + "; END");
  }
  log::ScopedCapture cap;
  EXPECT_EQ(cleanup_zombie_positions("coin", env.clock), 1u);
  auto o = env.orders();
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0].id, second);
  EXPECT_EQ(o[0].status, "closed");
  EXPECT_TRUE(cap.sink().contains(log::Level::Info, "stale=2 keep_in_trades=0 keep_in_signals=0 deleted=1"));
}

// The exit reason alone decides: the purge spans modules and takes open and closed orders alike.
// With nothing to delete it writes no log record.
TEST(PaperCleanup, PurgeTimeoutRecords) {
  PaperEnv env;
  env.add_order("coin", "timing", "a", 1, "closed", 2, 0.1, "timeout");
  env.add_order("agu", "timing", "b", 1, "open", {}, {}, "timeout");
  env.add_order("agu", "timing", "c", 1, "closed", 2, 0.1, "tp");
  log::ScopedCapture cap;
  EXPECT_EQ(purge_timeout_records(), 2u);
  EXPECT_TRUE(cap.sink().contains(log::Level::Info, "cleaned up 2 historic timeout records"));
  log::ScopedCapture cap2;
  EXPECT_EQ(purge_timeout_records(), 0u);
  EXPECT_TRUE(cap2.sink().records().empty());
}

}  // namespace
}  // namespace corvane
