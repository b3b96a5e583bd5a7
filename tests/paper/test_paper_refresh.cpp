// The paper refresh: timing orders, settlement, convertible-bond filter, pools and log records.

#include <gtest/gtest.h>

#include "paper/paper_fixture.hpp"
#include "services/paper/paper_refresh.hpp"
#include "utils/log.hpp"

namespace corvane {
namespace {

using namespace paper_test;

std::size_t count_records(log::CapturingSink& sink, std::string_view part) {
  std::size_t n = 0;
  for (const auto& r : sink.records())
    if (r.message.find(part) != std::string::npos) ++n;
  return n;
}

// Takes one order through its life in four refreshes: opened from a followed signal, kept open
// while the backtest has no final exit, closed by the mirror trade, then left alone. Cache key and
// entry time together join signal, order and trade, so the fixture rows must agree in both.
TEST(PaperRefresh, FollowOpenSettleClose) {
  PaperEnv env;
  const std::string key = PaperEnv::run_key("alpha", "BTC", 2, 1);
  env.run_signal("coin_signals", "alpha", "BTC", 2, 1, kNow - kHour, 1, "阿尔法");
  env.run_signal("coin_signals", "beta", "BTC", 2, 1, kNow - kHour);  // not followed
  upsert_follow_pref("coin", "timing", key, true);

  RefreshOutcome r = refresh_account("coin", env.clock);
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_EQ(r.pool_timing, 1u);
  EXPECT_EQ(r.pool_combo, 0u);
  auto orders = env.orders();
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].source, "timing");
  EXPECT_EQ(orders[0].cache_key, key);
  EXPECT_EQ(orders[0].strategy_name, "阿尔法");
  EXPECT_EQ(orders[0].symbol, "BTC");
  EXPECT_EQ(orders[0].direction, 1);
  EXPECT_EQ(orders[0].entry_ts, kNow - kHour);
  EXPECT_EQ(orders[0].entry_price, 100.5);
  EXPECT_EQ(orders[0].status, "open");
  // Trade times are in milliseconds but updated_at is in seconds, hence the division.
  EXPECT_EQ(orders[0].updated_at, kNow / 1000);

  // The trade is still open at the end of the backtest data: the order stays open.
  env.trade("coin_trades", key, kNow - kHour, 1, kNow, 101.0, 0.01, "endOfData");
  env.clock.advance_ms(60'000);
  {
    log::ScopedCapture cap;
    refresh_account("coin", env.clock);
    // A trade with the reason endOfData has merely reached the end of the data. It raises its own
    // counter and neither closes the order nor counts as a missing mirror trade.
    EXPECT_TRUE(cap.sink().contains(log::Level::Debug,
                                    "paper refresh coin: timing still open (endOfData) key=" + key +
                                        " entry_ts=" + std::to_string(kNow - kHour)));
    EXPECT_TRUE(cap.sink().contains(
        log::Level::Info,
        "paper refresh coin: close stats open_orders=1 closed=0 endOfData=1 no_mirror_trade=0"));
  }
  EXPECT_EQ(env.orders()[0].status, "open");

  // The final exit arrives in the mirror: the next refresh closes the order.
  env.trade("coin_trades", key, kNow - kHour, 1, kNow + kHour, 98.0, -0.0199, "sl");
  env.clock.advance_ms(60'000);
  {
    log::ScopedCapture cap;
    refresh_account("coin", env.clock);
    EXPECT_TRUE(cap.sink().contains(log::Level::Debug, "paper refresh coin: close timing key=" + key +
                                                           " entry_ts=" + std::to_string(kNow - kHour) +
                                                           " reason=sl pnl=-0.0199"));
  }
  orders = env.orders();
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].status, "closed");
  EXPECT_EQ(orders[0].exit_ts, kNow + kHour);
  EXPECT_EQ(orders[0].exit_price, 98.0);
  EXPECT_EQ(orders[0].pnl_pct, -0.0199);
  EXPECT_EQ(orders[0].exit_reason, "sl");
  EXPECT_EQ(orders[0].updated_at, (kNow + 120'000) / 1000);

  // A closed order is never touched again; a later refresh opens nothing new.
  env.trade("coin_trades", key, kNow - kHour, 1, kNow + 2 * kHour, 1.0, 0.5, "tp");
  // The mirror now offers a gain of 0.5 for the same key and entry, yet the order must keep its
  // first result of -0.0199.
  refresh_account("coin", env.clock);
  orders = env.orders();
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].pnl_pct, -0.0199);
}

// The modules cb and bond read the same bond_signals table, and the symbol filter belongs to cb.
// Of six rows it drops "1", "130001", "SH600000" and the row without a symbol, which leaves two;
// bond opens an order for all six.
TEST(PaperRefresh, ConvertibleBondFilterAppliesToCbOnly) {
  PaperEnv env;
  const char* symbols[] = {"110001", "123456", "1", "130001", "SH600000"};
  for (const char* s : symbols) env.run_signal("bond_signals", std::string("s") + s, s, 2, 1, kNow - kHour);
  env.signal("bond_signals", "nosym_EX_X_1h_1_1_0_0", kNow - kHour, json::parse(R"({"strategy_name":"n"})"));
  upsert_follow_pref("cb", "timing", "*", true);
  upsert_follow_pref("bond", "timing", "*", true);

  log::ScopedCapture cap;
  RefreshOutcome cb = refresh_account("cb", env.clock);
  EXPECT_EQ(cb.pool_timing, 2u);
  std::vector<std::string> got;
  for (const auto& o : env.orders("cb")) got.push_back(*o.symbol);
  EXPECT_EQ(got, (std::vector<std::string>{"110001", "123456"}));
  EXPECT_TRUE(
      cap.sink().contains(log::Level::Info,
                          "paper refresh cb: signals scan table=bond_signals total=6 parsed=6 cb_skip=4 "
                          "timing_hit=2 combo_hit=0 pool_timing_24h=2 pool_combo_24h=0"));

  RefreshOutcome bond = refresh_account("bond", env.clock);
  EXPECT_EQ(bond.pool_timing, 6u);
  EXPECT_EQ(env.orders("bond").size(), 6u);
}

// Separates rows that can be read, hits on a followed key, and signals recent enough for the
// 24-hour pool. A row may pass one test and fail the next, so the expected totals differ: 8
// scanned, 4 parsed, 3 opened, 2 in the pool.
TEST(PaperRefresh, PoolsAndUnreadableSignals) {
  PaperEnv env;
  // 86,400,000 ms is 24 hours. The bound is inclusive: an entry exactly at the cutoff counts, and
  // one a millisecond older does not.
  const int64_t cutoff = kNow - 86'400'000;
  env.signal("coin_signals", "k_at_cutoff", cutoff, json::Value::object());
  env.signal("coin_signals", "k_older", cutoff - 1, json::Value::object());
  env.signal("coin_signals", "k_future", kNow + kHour, json::Value::object());
  env.signal("coin_signals", "k_no_entry", std::nullopt, json::Value::object());
  env.signal("coin_signals", "k_text_entry", 5, json::parse(R"({"entry_ts":"5"})"));
  env.signal("coin_signals", "k_fraction", 5, json::parse(R"({"direction":1.5})"));
  env.signal("coin_signals", "", 5, json::Value::object());  // empty cache key
  {
    sqlite::Db bt = env.backtest();
    bt.execute("INSERT INTO coin_signals (cache_key, entry_ts, raw) VALUES ('k_null', '1', NULL)");
    bt.execute("INSERT INTO coin_signals (cache_key, entry_ts, raw) VALUES ('k_empty', '1', '{}')");
  }
  upsert_follow_pref("coin", "timing", "*", true);

  log::ScopedCapture cap;
  RefreshOutcome r = refresh_account("coin", env.clock);
  EXPECT_EQ(r.pool_timing, 2u);  // at the cutoff and in the future
  std::vector<std::string> keys;
  for (const auto& o : env.orders()) keys.push_back(o.cache_key);
  std::sort(keys.begin(), keys.end());
  // k_older opens an order though it is outside the pool: the 24-hour window limits the count, not
  // the opening.
  EXPECT_EQ(keys, (std::vector<std::string>{"k_at_cutoff", "k_future", "k_older"}));
  EXPECT_TRUE(
      cap.sink().contains(log::Level::Info,
                          "paper refresh coin: signals scan table=coin_signals total=8 parsed=4 cb_skip=0 "
                          "timing_hit=4 combo_hit=0 pool_timing_24h=2 pool_combo_24h=0"));
  EXPECT_TRUE(
      cap.sink().contains(log::Level::Info, "paper refresh module=coin: timing_opened=3 combo_clusters=0"));

  // A second refresh over the same data opens nothing and counts the same pools.
  log::ScopedCapture cap2;
  // The first capture already holds timing_opened=3, so the second refresh is checked through a
  // capture of its own.
  RefreshOutcome again = refresh_account("coin", env.clock);
  EXPECT_EQ(again.pool_timing, 2u);
  EXPECT_TRUE(cap2.sink().contains(log::Level::Info, "paper refresh module=coin: timing_opened=0 "));
  EXPECT_EQ(env.orders().size(), 3u);
}

// The order takes strategy_name_zh first, then strategy_name, and otherwise has no name. Missing
// display data must not stop an order: k3 opens with neither name, symbol nor price.
TEST(PaperRefresh, DisplayNameFallbacks) {
  PaperEnv env;
  env.signal("coin_signals", "k1", 1, json::parse(R"({"strategy_name":"s","strategy_name_zh":"中"})"));
  env.signal("coin_signals", "k2", 1, json::parse(R"({"strategy_name":"s"})"));
  env.signal("coin_signals", "k3", 1, json::Value::object());
  upsert_follow_pref("coin", "timing", "*", true);
  refresh_account("coin", env.clock);
  auto o = env.orders();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0].strategy_name, "中");
  EXPECT_EQ(o[1].strategy_name, "s");
  EXPECT_EQ(o[2].strategy_name, std::nullopt);
  EXPECT_EQ(o[2].symbol, std::nullopt);
  EXPECT_EQ(o[2].entry_price, std::nullopt);
}

// Three short orders meet a trade without a reason, a trade without an exit time, and no trade.
// What closes an order is a matching key and entry time plus an exit time; the reason may be
// absent.
TEST(PaperRefresh, TradeRowsThatDoOrDoNotClose) {
  PaperEnv env;
  for (const char* k : {"null_reason", "null_exit", "missing"})
    env.signal("coin_signals", k, 10, json::parse(R"({"direction":-1})"));
  env.trade("coin_trades", "null_reason", 10, 1, 20, 1.5, 0.03, std::nullopt);  // direction not compared
  env.trade("coin_trades", "null_exit", 10, -1, std::nullopt, 1.5, 0.03, "tp");
  upsert_follow_pref("coin", "timing", "*", true);

  log::ScopedCapture cap;
  refresh_account("coin", env.clock);
  auto o = env.orders();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0].cache_key, "null_reason");
  EXPECT_EQ(o[0].status, "closed");
  EXPECT_EQ(o[0].exit_reason, std::nullopt);
  EXPECT_EQ(o[1].status, "open");
  EXPECT_EQ(o[2].status, "open");
  // A missing reason is logged as empty text, and pnl has four decimals, so 0.03 becomes 0.0300.
  EXPECT_TRUE(
      cap.sink().contains(log::Level::Debug, "close timing key=null_reason entry_ts=10 reason= pnl=0.0300"));
  // A trade row without an exit time is treated like no row, so null_exit and missing together
  // give no_mirror_trade=2. open_orders=3 counts the orders before any was closed.
  EXPECT_TRUE(cap.sink().contains(
      log::Level::Debug, "paper refresh coin: timing NO mirror trade (orphan suspect) key=null_exit"));
  EXPECT_TRUE(cap.sink().contains(
      log::Level::Info,
      "paper refresh coin: close stats open_orders=3 closed=1 endOfData=0 no_mirror_trade=2"));
  EXPECT_TRUE(cap.sink().contains(log::Level::Info,
                                  "paper refresh coin: sim_orders source=timing status=open count=2"));
  EXPECT_TRUE(cap.sink().contains(log::Level::Info,
                                  "paper refresh coin: sim_orders source=timing status=closed count=1"));
}

// The limit of 20 applies to the log records and is shared by timing and combo orders, while the
// counter goes on to 30. With a limit for each rule there would be 20 + 5 = 25 records.
TEST(PaperRefresh, OrphanRecordsStopAfterTwentyAcrossBothRules) {
  PaperEnv env;
  write_auto_combo_follow("coin", {{"a", "b"}});
  for (int i = 0; i < 25; ++i) env.add_order("coin", "timing", "k" + std::to_string(i), 100 + i, "open");
  for (int i = 0; i < 5; ++i)
    env.add_order("coin", "combo", PaperEnv::run_key("a", "S", 1, 1), 200 + i, "open", {}, {}, {}, "S", -1);
  log::ScopedCapture cap;
  refresh_account("coin", env.clock);
  EXPECT_EQ(count_records(cap.sink(), "NO mirror trade (orphan suspect)"), 20u);
  EXPECT_TRUE(
      cap.sink().contains(log::Level::Info, "open_orders=30 closed=0 endOfData=0 no_mirror_trade=30"));
}

TEST(PaperMirrorReader, RawRowsAndSignalRows) {
  PaperEnv env;
  {
    sqlite::Db bt = env.backtest();
    bt.exec("INSERT INTO model_signals_bond (bar_time, raw) VALUES ('a', NULL), ('b', NULL)");
    bt.exec("INSERT INTO model_signals_stock (bar_time, raw) VALUES ('a', '{}'), ('b', NULL), ('c', 'x')");
  }
  // Rows whose raw is NULL are left out, so a table with nothing else gives the same empty result
  // as one without rows. An unknown table raises an error instead of looking empty.
  EXPECT_TRUE(load_mirror_raw_rows("model_signals_bond").empty());
  EXPECT_TRUE(load_mirror_raw_rows("model_signals_future").empty());
  EXPECT_EQ(load_mirror_raw_rows("model_signals_stock"), (std::vector<std::string>{"{}", "x"}));
  EXPECT_EQ(error_of([] { load_mirror_raw_rows("no_such_table"); }).code, "SQLITE_ERROR");

  EXPECT_EQ(parse_signal_row("{}"), SignalRow{});
  // Unknown members are ignored and null counts as absent, so this equals a row with no fields
  // set.
  EXPECT_EQ(parse_signal_row(R"({"foo":[1],"symbol":null})"), SignalRow{});
  EXPECT_EQ(parse_signal_row(R"({"entry_price":3})")->entry_price, 3.0);
  EXPECT_EQ(parse_signal_row(R"( {"direction":-1,"entry_ts":5} )")->entry_ts, 5);
  // A value of the wrong type, a repeated member, trailing text or a non-object rejects the whole
  // row. An integer is accepted as a price, as the 3 above shows, but the text "3" is not.
  for (const char* bad : {R"({"entry_ts":"1"})", R"({"direction":1.5})", R"({"entry_price":"3"})",
                          R"({"symbol":"a","symbol":"b"})", R"({} x)", "not json", "[1]"})
    EXPECT_FALSE(parse_signal_row(bad)) << bad;
}

// Settlement does not depend on follows: the open order closes although nothing is followed. With
// no timing or combo follow the signal scan is skipped, so even alpha's fresh signal adds nothing
// to the pools.
TEST(PaperRefresh, NothingFollowedStillSettles) {
  PaperEnv env;
  env.run_signal("coin_signals", "alpha", "BTC", 2, 1, kNow);
  env.add_order("coin", "timing", "old", 5, "open");
  env.trade("coin_trades", "old", 5, 1, 6, 1.0, 0.1, "tp");
  log::ScopedCapture cap;
  RefreshOutcome r = refresh_account("coin", env.clock);
  EXPECT_EQ(r.pool_timing + r.pool_combo, 0u);
  EXPECT_FALSE(cap.sink().contains(log::Level::Info, "signals scan"));
  EXPECT_TRUE(cap.sink().contains(
      log::Level::Info,
      "paper refresh start module=coin follows(timing_all=false, timing=0, combo_groups=0, model=false)"));
  auto o = env.orders();
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0].status, "closed");
}

// Module names are case-sensitive, and the check comes before either database is opened, so a bad
// name leaves no files behind.
TEST(PaperRefresh, InvalidModuleOpensNothing) {
  support::ScopedAppData app;
  EXPECT_EQ(error_of([] { refresh_account("Coin"); }).code, "INVALID_MODULE");
  EXPECT_FALSE(std::filesystem::exists(app.app_dir() / "paper.db"));
  EXPECT_FALSE(std::filesystem::exists(app.app_dir() / "backtest.db"));
}

// Orders are written one by one with no rollback of the whole refresh: k1 and k2 stay, while the
// failing insert and the later zz_late do not appear.
TEST(PaperRefresh, WritesBeforeAFailureStay) {
  PaperEnv env;
  for (const char* k : {"k1", "k2", "zz_boom", "zz_late"})
    env.signal("coin_signals", k, 10, json::Value::object());
  {
    sqlite::Db db = env.paper();
    // RAISE(ABORT) undoes just the statement that fired the trigger, and its text becomes the
    // error message checked below.
    db.exec(
        "CREATE TRIGGER boom BEFORE INSERT ON sim_orders WHEN NEW.cache_key = 'zz_boom' "
        "BEGIN SELECT RAISE(ABORT, 'boom'); END");
  }
  upsert_follow_pref("coin", "timing", "*", true);
  AppError e = error_of([&] { refresh_account("coin", env.clock); });
  EXPECT_EQ(e.code, "SQLITE_ERROR");
  EXPECT_EQ(e.message, "boom");
  std::vector<std::string> keys;
  for (const auto& o : env.orders()) keys.push_back(o.cache_key);
  EXPECT_EQ(keys, (std::vector<std::string>{"k1", "k2"}));
}

}  // namespace
}  // namespace corvane
