// paper.db, the module maps and the follow preferences.

#include <gtest/gtest.h>

#include <filesystem>

#include "paper/paper_fixture.hpp"
#include "services/paper/paper_service.hpp"
#include "support/test_support.hpp"
#include "utils/error.hpp"
#include "utils/json.hpp"
#include "utils/sqlite.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using paper_test::error_of;

int64_t count(sqlite::Db& db, const std::string& sql) {
  return db.query_value<int64_t>(sql);
}

TEST(PaperStore, FirstOpenCreatesFiveEmptyTablesAndSecondOpenChangesNothing) {
  support::ScopedAppData app;
  {
    sqlite::Db db = open_paper_db();
    EXPECT_EQ(count(db,
                    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN ('follow_prefs',"
                    "'combo_follows','sim_orders','account_prefs','account_snapshots')"),
              5);
    // No value is given for enabled, so the 1 read back after the second open is the column's
    // default. The row itself must survive that open, which shows that setting up the tables does
    // not clear what is there.
    db.execute("INSERT INTO follow_prefs (module, kind, cache_key) VALUES ('coin', 'timing', 'k')");
  }
  EXPECT_TRUE(fs::exists(app.app_dir() / "paper.db"));
  sqlite::Db db = open_paper_db();
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM follow_prefs"), 1);
  EXPECT_EQ(count(db, "SELECT enabled FROM follow_prefs"), 1);
}

TEST(PaperStore, ExistingTablesOfAnotherShapeAreLeftAlone) {
  support::ScopedAppData app;
  {
    // Opens the file directly instead of through open_paper_db, so the odd table is in place
    // before the normal setup sees it.
    sqlite::Db db = sqlite::Db::open(app_data_dir() / "paper.db");
    db.exec("CREATE TABLE sim_orders (x INTEGER)");
  }
  sqlite::Db db = open_paper_db();
  // sqlite_master keeps the text of the CREATE statement, so an exact match shows the table was
  // neither replaced nor altered.
  EXPECT_EQ(db.query_value<std::string>("SELECT sql FROM sqlite_master WHERE name = 'sim_orders'"),
            "CREATE TABLE sim_orders (x INTEGER)");
}

TEST(PaperStore, UnknownModulesAreRefusedWithoutCreatingTheFile) {
  support::ScopedAppData app;
  // Wrong case and a trailing space are refused like an unlisted name: the input is neither
  // trimmed nor folded to lower case, and the message repeats it unchanged.
  for (std::string bad : {"Coin", "coin ", "", "stock"}) {
    AppError e = error_of([&] { ensure_paper_module(bad); });
    EXPECT_EQ(e.code, "INVALID_MODULE");
    EXPECT_EQ(e.message, "未知模块: " + bad + " (期望 coin / agu / futures / bond / cb)");
    EXPECT_EQ(error_of([&] { load_follow_set(bad); }).code, "INVALID_MODULE");
  }
  // Opening the store would create the file, so the module has to be checked first.
  EXPECT_FALSE(fs::exists(app.app_dir() / "paper.db"));
}

TEST(PaperStore, ModuleMaps) {
  struct Case {
    const char* module;
    const char* signals;
    bool cb;
    const char* model;
    const char* trades;
    const char* portfolio;
  };
  // cb shares bond's four tables. Only the signals lookup tells the two apart, through cb_filter;
  // the model, trades and portfolio lookups return the same name for both.
  const Case cases[] = {
      {"coin", "coin_signals", false, "model_signals_crypto", "coin_trades", "portfolio_backtest_crypto"},
      {"agu", "stock_signals", false, "model_signals_stock", "stock_trades", "portfolio_backtest_stock"},
      {"futures", "future_signals", false, "model_signals_future", "future_trades",
       "portfolio_backtest_future"},
      {"bond", "bond_signals", false, "model_signals_bond", "bond_trades", "portfolio_backtest_bond"},
      {"cb", "bond_signals", true, "model_signals_bond", "bond_trades", "portfolio_backtest_bond"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    auto s = paper_signals_table_for_module(c.module);
    // ASSERT rather than EXPECT, because the next lines dereference the optional.
    ASSERT_TRUE(s);
    EXPECT_EQ(s->table, c.signals);
    EXPECT_EQ(s->cb_filter, c.cb);
    EXPECT_EQ(paper_model_table_for_module(c.module), std::optional<std::string_view>(c.model));
    EXPECT_EQ(paper_trades_table_for_module(c.module), std::optional<std::string_view>(c.trades));
    EXPECT_EQ(paper_portfolio_table_for_module(c.module), std::optional<std::string_view>(c.portfolio));
  }
  // The lookups answer an unknown name with an empty optional, unlike ensure_paper_module, which
  // throws.
  EXPECT_FALSE(paper_signals_table_for_module("Coin"));
  EXPECT_FALSE(paper_trades_table_for_module("x"));
}

TEST(PaperStore, InsertOrIgnoreKeepsTheFirstOrder) {
  support::ScopedAppData app;
  sqlite::Db db = open_paper_db();
  // Both runs share module, source, cache_key and entry_ts and differ only in price, so the second
  // one conflicts with the stored row. execute returns the number of rows inserted, 1 and then 0,
  // and the price stays 1.5.
  const char* sql =
      "INSERT OR IGNORE INTO sim_orders (module, source, cache_key, entry_ts, entry_price) "
      "VALUES ('coin', 'timing', 'k', 5, ?1)";
  EXPECT_EQ(db.execute(sql, 1.5), 1);
  EXPECT_EQ(db.execute(sql, 2.5), 0);
  EXPECT_EQ(db.query_value<double>("SELECT entry_price FROM sim_orders"), 1.5);
  // The insert names no status, so "open" comes from the column's default.
  EXPECT_EQ(db.query_value<std::string>("SELECT status FROM sim_orders"), "open");
}

// ---- follows --------------------------------------------------------------------------------------

TEST(PaperFollows, EmptyModule) {
  support::ScopedAppData app;
  EXPECT_EQ(json::to_string(load_follow_set("coin")),
            R"({"timing_all":false,"timing":[],"model":false,"combo":[]})");
}

TEST(PaperFollows, FollowAllAndSingleKeys) {
  support::ScopedAppData app;
  rt::ManualClock clock(1'700'000'000'123);
  // The key "*" turns on timing_all and is not listed among the single keys, which is why only k1
  // and k2 are expected below.
  upsert_follow_pref("coin", "timing", "*", true, clock);
  upsert_follow_pref("coin", "timing", "k1", true, clock);
  // A repeated follow must not produce a second row or a second k1 in the set.
  upsert_follow_pref("coin", "timing", "k1", true, clock);
  upsert_follow_pref("coin", "timing", "k2", true, clock);
  // A row of another module, which must not show up in coin's set.
  upsert_follow_pref("agu", "timing", "k9", true, clock);
  FollowSet f = load_follow_set("coin");
  EXPECT_TRUE(f.timing_all);
  // Sorted first so that the check does not depend on the order in which rows are loaded.
  std::sort(f.timing.begin(), f.timing.end());
  EXPECT_EQ(f.timing, (std::vector<std::string>{"k1", "k2"}));
  EXPECT_FALSE(f.model);

  clock.advance_ms(5000);
  // Unfollowing keeps the row and sets enabled to 0. The set drops the key, while the count below
  // still finds exactly one row.
  upsert_follow_pref("coin", "timing", "k1", false, clock);
  f = load_follow_set("coin");
  EXPECT_EQ(f.timing, (std::vector<std::string>{"k2"}));

  sqlite::Db db = open_paper_db();
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM follow_prefs WHERE module = 'coin' AND cache_key = 'k1'"), 1);
  auto [enabled, at] = db.query_row<int64_t, int64_t>(
      "SELECT enabled, updated_at FROM follow_prefs WHERE module = 'coin' AND cache_key = 'k1'");
  EXPECT_EQ(enabled, 0);
  // The clock runs in milliseconds and the column holds whole seconds: 1'700'000'000'123 + 5'000 =
  // 1'700'000'005'123, which is stored as 1'700'000'005.
  EXPECT_EQ(at, 1'700'000'005);
}

TEST(PaperFollows, ModelWithAnyKey) {
  support::ScopedAppData app;
  // One enabled model row is enough to set the flag. It counts for bond alone, although cb maps to
  // the same market tables.
  upsert_follow_pref("bond", "model", "", true);
  EXPECT_TRUE(load_follow_set("bond").model);
  EXPECT_FALSE(load_follow_set("cb").model);
}

TEST(PaperFollows, BadKindAndBadModule) {
  support::ScopedAppData app;
  AppError e = error_of([] { upsert_follow_pref("coin", "Timing", "k", true); });
  EXPECT_EQ(e.code, "INVALID_INPUT");
  EXPECT_EQ(e.message, "未知跟随类型: Timing");
  // The kind is also checked before the store is opened, so a refused call leaves no file behind.
  EXPECT_FALSE(fs::exists(app.app_dir() / "paper.db"));
  // Module and kind are both wrong here; the module error wins, which fixes the order of the two
  // checks.
  EXPECT_EQ(error_of([] { upsert_follow_pref("Coin", "Timing", "k", true); }).code, "INVALID_MODULE");
}

TEST(PaperFollows, UnreadableComboRowsAreLeftOut) {
  support::ScopedAppData app;
  {
    sqlite::Db db = open_paper_db();
    db.execute("INSERT INTO combo_follows (module, board, strategies) VALUES ('coin', 'pnl', 'not json')");
    // Valid JSON, but a flat list of strings where a list of lists is expected, so the row is
    // skipped just like the unparsable one.
    db.execute(
        "INSERT INTO combo_follows (module, board, strategies) VALUES ('coin', 'sharpe', '[\"a\",\"b\"]')");
    // Extra spaces inside and around the JSON are accepted, and this is the one row that loads.
    db.execute(
        "INSERT INTO combo_follows (module, board, strategies) VALUES ('coin', 'auto', ' [ [\"a\", \"b\"] ] "
        "')");
    db.execute(
        "INSERT INTO combo_follows (module, board, strategies, enabled) VALUES ('coin', 'x', '[]', 0)");
  }
  FollowSet f = load_follow_set("coin");
  // Stops the test before combo[0] is read from an empty list.
  ASSERT_EQ(f.combo.size(), 1u);
  EXPECT_EQ(f.combo[0], (ComboFollow{"auto", {{"a", "b"}}}));
}

TEST(PaperFollows, AutoComboFollowReplacesTheBoardAndStopsLeaderboards) {
  support::ScopedAppData app;
  rt::ManualClock clock(1'000'000'000);
  {
    sqlite::Db db = open_paper_db();
    db.execute(
        "INSERT INTO combo_follows (module, board, strategies, updated_at) VALUES ('coin', 'pnl', "
        "'[[\"x\",\"y\"]]', 1)");
    // The same board under another module, as a control: writing coin's follow must leave it
    // enabled.
    db.execute(
        "INSERT INTO combo_follows (module, board, strategies, updated_at) VALUES ('agu', 'pnl', "
        "'[[\"x\",\"y\"]]', 1)");
  }
  write_auto_combo_follow("coin", {{"a", "b"}, {"c", "d", "e"}}, clock);
  // Gives the two writes different times, 1'000'000 and 1'000'007 in seconds, so the time on the
  // pnl row tells which write switched it off.
  clock.advance_ms(7000);
  write_auto_combo_follow("coin", {{"p", "q"}, {"r", "s"}}, clock);

  sqlite::Db db = open_paper_db();
  auto [strategies, enabled, at] = db.query_row<std::string, int64_t, int64_t>(
      "SELECT strategies, enabled, updated_at FROM combo_follows WHERE module = 'coin' AND board = 'auto'");
  // Only the second write's groups remain; nothing is merged from the first, which also had a
  // group of three.
  EXPECT_EQ(strategies, R"([["p","q"],["r","s"]])");
  EXPECT_EQ(enabled, 1);
  EXPECT_EQ(at, 1'000'007);
  auto [pnl_enabled, pnl_at] = db.query_row<int64_t, int64_t>(
      "SELECT enabled, updated_at FROM combo_follows WHERE module = 'coin' AND board = 'pnl'");
  EXPECT_EQ(pnl_enabled, 0);
  EXPECT_EQ(pnl_at, 1'000'000);  // switched off by the first write, untouched afterwards
  EXPECT_EQ(db.query_value<int64_t>("SELECT enabled FROM combo_follows WHERE module = 'agu'"), 1);

  FollowSet f = load_follow_set("coin");
  ASSERT_EQ(f.combo.size(), 1u);
  EXPECT_EQ(f.combo[0].strategies, (std::vector<std::vector<std::string>>{{"p", "q"}, {"r", "s"}}));
}

TEST(PaperFollows, EmptyRecommendationIsRefused) {
  support::ScopedAppData app;
  AppError e = error_of([] { write_auto_combo_follow("coin", {}); });
  EXPECT_EQ(e.code, "INVALID_INPUT");
  EXPECT_EQ(e.message, "推荐组合为空，未写入跟随");
  // An empty recommendation is turned down before the store is opened.
  EXPECT_FALSE(fs::exists(app.app_dir() / "paper.db"));
}

TEST(PaperFollows, AStepFailureIsAnErrorNotTheEndOfTheRows) {
  support::ScopedAppData app;
  {
    // A store whose second follow row fails while it is stepped through (as a damaged file would).
    sqlite::Db db = sqlite::Db::open(app_data_dir() / "paper.db");
    // The view takes the place of the follow_prefs table. The smallest 64-bit integer has no
    // positive counterpart in 64 bits, so abs() makes SQLite fail with "integer overflow". A
    // loader that took any result other than a row for the end would hide that failure and return
    // a shortened set.
    db.exec(
        "CREATE VIEW follow_prefs (module, kind, cache_key, enabled) AS "
        "SELECT 'coin', 'timing', 'k1', 1 UNION ALL SELECT 'coin', 'timing', abs(-9223372036854775808), 1");
  }
  AppError e = error_of([] { load_follow_set("coin"); });
  EXPECT_EQ(e.code, "SQLITE_ERROR");
  EXPECT_EQ(e.message, "integer overflow");
}

}  // namespace
}  // namespace corvane
