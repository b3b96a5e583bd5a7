/*
 * Checks the local SQLite store behind the backtest sync: opening and migrating the file, decoding
 * run and trade records, reading reply pages, and keeping cursors, stamps and scan markers.
 * Fixture tests get a private data folder and an open connection; calling open_backtest_db again
 * reaches the same file, which is how they observe what a repeated opening does. The JSON tests
 * need no database and compare exact error texts. The page tests also hold two ways of decoding
 * against each other, so that the faster path cannot drift from the general one.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "services/auth/signed_client.hpp"
#include "services/sync/backtest_db.hpp"
#include "services/sync/backtest_sync_service.hpp"
#include "services/sync/sync_records.hpp"
#include "services/sync/trade_store.hpp"
#include "support/test_support.hpp"
#include "utils/runtime.hpp"

using namespace corvane;
using J = nlohmann::json;

namespace {

// Turns an expected failure into a value, so one comparison covers both the throw and its text.
// Without a throw the result is "<no error>", which matches none of the texts expected below.
// Exceptions other than AppError pass through and fail the test.
std::string error_text(const std::function<void()>& f, const char* code = nullptr) {
  try {
    f();
  } catch (const AppError& e) {
    if (code) EXPECT_EQ(e.code, code);
    return e.message;
  }
  return "<no error>";
}

// Ordering by cid gives the table's own column order, which the position checks below rely on. The
// table name is pasted into the SQL, so pass only literals; a table that does not exist gives an
// empty list.
std::vector<std::string> columns_of(sqlite::Db& db, const std::string& table) {
  std::vector<std::string> out;
  auto st = db.prepare("SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid");
  while (st.step()) out.push_back(st.get<std::string>(0));
  return out;
}

std::vector<std::string> tables_of(sqlite::Db& db) {
  std::vector<std::string> out;
  auto st = db.prepare("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  while (st.step()) out.push_back(st.get<std::string>(0));
  return out;
}

// Member order matters: app_data redirects the data folder before db opens its file there, and on
// destruction db closes before the folder is removed. Swapping the two would open the database
// outside the temporary folder.
class BacktestDbTest : public ::testing::Test {
 protected:
  support::ScopedAppData app_data;
  sqlite::Db db = open_backtest_db();
};

}  // namespace

// ---- schema ---------------------------------------------------------------------------------------------

TEST_F(BacktestDbTest, FirstOpenCreatesTheWholeSchema) {
  // No call is needed first, because the fixture's db member has already opened the file.
  EXPECT_TRUE(std::filesystem::exists(app_data.app_dir() / "backtest.db"));
  // Kept in alphabetical order to match the ORDER BY in tables_of; a new table has to be entered
  // at its sorted place, not at the end.
  std::vector<std::string> expected = {"bond_runs",
                                       "bond_signals",
                                       "bond_trades",
                                       "coin_runs",
                                       "coin_signals",
                                       "coin_trades",
                                       "combo_auto_results",
                                       "future_runs",
                                       "future_signals",
                                       "future_trades",
                                       "mirror_meta",
                                       "model_signals_bond",
                                       "model_signals_crypto",
                                       "model_signals_future",
                                       "model_signals_stock",
                                       "portfolio_backtest_bond",
                                       "portfolio_backtest_crypto",
                                       "portfolio_backtest_future",
                                       "portfolio_backtest_stock",
                                       "signal_sync_meta",
                                       "stock_runs",
                                       "stock_signals",
                                       "stock_trades",
                                       "sync_meta",
                                       "trades_scan_stamps",
                                       "trades_sync_state"};
  EXPECT_EQ(tables_of(db), expected);
  // 44 statements with the four column checks of the migration.
  EXPECT_EQ(backtest_schema_statements().size() + 4, 44u);

  // SQLite keeps a table's definition as text, line breaks and indentation included, so merely
  // reformatting the CREATE statement makes this comparison fail.
  EXPECT_EQ(db.query_value<std::string>("SELECT sql FROM sqlite_master WHERE name = 'mirror_meta'"),
            "CREATE TABLE mirror_meta (\n            key TEXT PRIMARY KEY,\n            value TEXT NOT "
            "NULL\n        )");
  auto coin_runs = db.query_value<std::string>("SELECT sql FROM sqlite_master WHERE name = 'coin_runs'");
  EXPECT_TRUE(
      coin_runs.starts_with("CREATE TABLE coin_runs (\n                cache_key TEXT PRIMARY KEY,\n         "
                            "       strategy_name TEXT,"))
      << coin_runs;
  EXPECT_TRUE(coin_runs.ends_with("avg_holding_secs REAL\n            )"));
  EXPECT_EQ(db.query_value<std::string>("SELECT sql FROM sqlite_master WHERE name = 'coin_signals'"),
            "CREATE TABLE coin_signals (cache_key TEXT, entry_ts TEXT, raw TEXT, PRIMARY KEY (cache_key, "
            "entry_ts))");
  EXPECT_EQ(columns_of(db, "model_signals_bond"), (std::vector<std::string>{"bar_time", "raw"}));
  EXPECT_EQ(columns_of(db, "coin_trades").size(), 11u);

  // A second opening changes nothing and succeeds.
  auto before = db.query_value<int64_t>("PRAGMA schema_version");
  // SQLite raises schema_version with every schema change, so an equal number afterwards shows
  // that the second opening created, altered and dropped nothing.
  sqlite::Db again = open_backtest_db();
  EXPECT_EQ(again.query_value<int64_t>("PRAGMA schema_version"), before);
}

// ALTER TABLE ADD COLUMN can only append. In a migrated file strategy_name_zh is therefore the
// last column, while a newly created table has it third, so statements must name their columns
// instead of relying on the table's own order.
TEST_F(BacktestDbTest, MigrationAddsStrategyNameZhOnlyWhereMissing) {
  // Assigning an empty Db closes the fixture's connection, so the file can be removed and built
  // anew without a handle still open on the deleted one.
  db = sqlite::Db();
  auto path = app_data.app_dir() / "backtest.db";
  std::filesystem::remove(path);
  {
    // This connection lives only in the inner block, so it is closed before the normal opening
    // migrates the file.
    auto old = sqlite::Db::open(path);
    // An older file: bond_runs without strategy_name_zh, the other run tables current.
    old.exec("CREATE TABLE bond_runs (cache_key TEXT PRIMARY KEY, strategy_name TEXT, symbol TEXT)");
    old.exec("INSERT INTO bond_runs (cache_key, strategy_name, symbol) VALUES ('k1', 'macd', '110001')");
  }
  sqlite::Db opened = open_backtest_db();
  EXPECT_EQ(columns_of(opened, "bond_runs"),
            (std::vector<std::string>{"cache_key", "strategy_name", "symbol", "strategy_name_zh"}));
  // The row written before the migration survives, and the added column reads as NULL for it, not
  // as an empty string.
  auto [name, zh] = opened.query_row<std::string, std::optional<std::string>>(
      "SELECT strategy_name, strategy_name_zh FROM bond_runs WHERE cache_key = 'k1'");
  EXPECT_EQ(name, "macd");
  EXPECT_FALSE(zh.has_value());
  // The older file held only bond_runs, so this opening created coin_runs whole: 27 columns with
  // strategy_name_zh at index 2.
  EXPECT_EQ(columns_of(opened, "coin_runs").size(), 27u);
  EXPECT_EQ(columns_of(opened, "coin_runs")[2], "strategy_name_zh");
  // A second opening runs no ALTER.
  auto before = opened.query_value<int64_t>("PRAGMA schema_version");
  sqlite::Db again = open_backtest_db();
  EXPECT_EQ(again.query_value<int64_t>("PRAGMA schema_version"), before);
}

TEST_F(BacktestDbTest, ObsoleteTablesAndTheirMetaRowsAreRemoved) {
  db.exec("CREATE TABLE model_backtest_summary_stock (x TEXT)");
  // Two of the three rows name obsolete tables, but only one of those tables exists. The other row
  // must go as well, so the cleanup of the rows cannot depend on finding a table to drop. The
  // coin_signals row must stay.
  db.exec(
      "INSERT INTO signal_sync_meta (table_name, cursor, last_sync_at, row_count) VALUES "
      "('model_backtest_summary_stock', '', 1, 1), ('portfolio_backtest_detail_bond', '', 1, 1), "
      "('coin_signals', '', 5, 3)");
  sqlite::Db again = open_backtest_db();
  auto tables = tables_of(again);
  EXPECT_EQ(std::count(tables.begin(), tables.end(), "model_backtest_summary_stock"), 0);
  std::vector<std::string> left;
  auto st = again.prepare("SELECT table_name FROM signal_sync_meta ORDER BY table_name");
  while (st.step()) left.push_back(st.get<std::string>(0));
  EXPECT_EQ(left, std::vector<std::string>{"coin_signals"});
}

TEST_F(BacktestDbTest, OpeningDoesNotWaitForAnotherConnectionsWrite) {
  // Another connection holds the write lock (as a long sync page would).
  sqlite::Db writer = open_backtest_db();
  // IMMEDIATE takes the write lock at once; a plain BEGIN would take it only at the first write.
  writer.exec("BEGIN IMMEDIATE");
  writer.exec("INSERT INTO mirror_meta (key, value) VALUES ('x', 'y')");
  auto start = std::chrono::steady_clock::now();
  // Nothing releases the lock until the ROLLBACK below, so an opening that had to write would wait
  // or fail here. With the schema already in place it must get by with reads alone.
  sqlite::Db reader = open_backtest_db();
  EXPECT_FALSE(is_trades_full_sync_done(reader));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  writer.exec("ROLLBACK");
}

// The fixture has already opened this path in the same process, so an opening that merely
// remembered having set up the file would miss the dropped table. The schema has to be checked
// against the file itself.
TEST_F(BacktestDbTest, OpeningRebuildsTablesDroppedSinceTheLastOpening) {
  db.exec("DROP TABLE mirror_meta");
  sqlite::Db again = open_backtest_db();
  EXPECT_FALSE(is_trades_full_sync_done(again));
  // This write is what proves the table is back: the reader above returns false for a missing
  // table too.
  mark_trades_full_sync_done(again, 1);
  EXPECT_TRUE(is_trades_full_sync_done(again));
}

TEST_F(BacktestDbTest, OpenFailsWithSqliteErrorOnAFolderPath) {
  std::filesystem::create_directories(app_data.base() / "dir.db");
  auto msg = error_text([&] { open_backtest_db_at(app_data.base() / "dir.db"); }, "SQLITE_ERROR");
  EXPECT_FALSE(msg.empty());
}

TEST_F(BacktestDbTest, SyncCursorAndStamp) {
  // The cursor is the pair of creation time and cache key; a table that was never synced starts
  // from zero and an empty key.
  EXPECT_EQ(read_sync_cursor(db, "coin_runs"), (std::pair<int64_t, std::string>{0, ""}));
  EXPECT_EQ(last_backtest_sync_at(), 0);
  db.exec("INSERT INTO sync_meta (table_name, last_created_at, last_cache_key) VALUES ('coin_runs', 7, 'k')");
  EXPECT_EQ(read_sync_cursor(db, "coin_runs"), (std::pair<int64_t, std::string>{7, "k"}));
  EXPECT_EQ(last_backtest_sync_at(), 0);  // rows without a stamp
  // Three rows now exist with the stamps NULL, 100 and 250; the result is the greatest, 250, and
  // the NULL does not disturb it.
  db.exec("INSERT INTO sync_meta (table_name, last_sync_at) VALUES ('stock_runs', 100), ('bond_runs', 250)");
  EXPECT_EQ(last_backtest_sync_at(), 250);
}

// While opening the database reports such a path as an error, this reader swallows the failure and
// answers as if no sync had ever run.
TEST(BacktestDbStamp, UnreadableFileGivesZero) {
  support::ScopedAppData app_data;
  std::filesystem::create_directories(app_data.app_dir() / "backtest.db");  // a folder in its place
  EXPECT_EQ(last_backtest_sync_at(), 0);
}

// ---- run record ---------------------------------------------------------------------------------------

TEST(BacktestRunRowJson, DecodesAndWrites) {
  // Four shapes of row in one list. Names must match exactly, so "Symbol" and "createdAt" count as
  // unknown members and are skipped, as is "extra". The integer 55 is accepted for a floating
  // point field. A null member equals a missing one, and a row given as an array fills the fields
  // by position, where it may stop early.
  auto rows = deserialize_backtest_run_rows(J::parse(R"([{"cache_key":"a_b","win_rate":55,"Symbol":"x",
      "createdAt":5,"extra":[1,2]}, {}, {"cache_key":null}, ["k","s"]])"));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].cache_key, "a_b");
  EXPECT_EQ(rows[0].win_rate, 55.0);
  EXPECT_FALSE(rows[0].symbol);
  EXPECT_FALSE(rows[0].created_at);
  EXPECT_EQ(rows[1], BacktestRunRow{});
  EXPECT_EQ(rows[2], BacktestRunRow{});
  EXPECT_EQ(rows[3].strategy_name, "s");
  std::string text = json::to_string(rows[0]);
  // Writing is stricter than reading: each field appears in declaration order, unset ones as null,
  // and a whole floating point number keeps its ".0".
  EXPECT_TRUE(text.starts_with(R"({"cache_key":"a_b","strategy_name":null,)")) << text;
  EXPECT_NE(text.find(R"("win_rate":55.0,)"), std::string::npos);
  EXPECT_TRUE(text.ends_with(R"("avg_holding_secs":null})"));
  EXPECT_EQ(json::to_value(BacktestRunRow{}).size(), 27u);
  EXPECT_EQ(deserialize_backtest_run_rows(J::array()).size(), 0u);
}

TEST(BacktestRunRowJson, ErrorTexts) {
  struct Case {
    std::string rows;
    std::string message;
  };
  // Integer fields refuse 12.0 even though it is whole. 9223372036854775808 is one above the i64
  // maximum, so it is an invalid value and not an invalid type. In the positional row the seventh
  // element lands on tp_pct, hence the f64 in its message. The last case has two bad members: J
  // sorts members by name, so the text order is lost before decoding, and cache_key is the one
  // reported.
  const std::vector<Case> cases = {
      {R"([{"total_trades":12.0}])", "invalid type: floating point `12.0`, expected i64"},
      {R"([{"total_trades":"12"}])", "invalid type: string \"12\", expected i64"},
      {R"([{"symbol":600000}])", "invalid type: integer `600000`, expected a string"},
      {R"([{"created_at":9223372036854775808}])",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"([{"tp_pct":true}])", "invalid type: boolean `true`, expected f64"},
      {R"([["k","s","z","e","sym","1h","x"]])", "invalid type: string \"x\", expected f64"},
      {R"([{"cache_key":"a"}, null])", "invalid type: null, expected struct BacktestRunRow"},
      {R"(null)", "invalid type: null, expected a sequence"},
      {R"({"a":1})", "invalid type: map, expected a sequence"},
      {R"([{"win_rate":"x","cache_key":5}])", "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text([&] { deserialize_backtest_run_rows(J::parse(c.rows)); }, "JSON_ERROR"), c.message)
        << c.rows;
  }
  // A run row has 27 fields, so 28 elements are one too many. Nulls fit each field, which leaves
  // the length as the only possible error.
  J long_row = J::array();
  for (int i = 0; i < 28; ++i) long_row.push_back(nullptr);
  EXPECT_EQ(error_text([&] { deserialize_backtest_run_rows(J::array({long_row})); }),
            "invalid length 28, expected fewer elements in array");
  // The extreme values of i64 decode.
  auto ok = deserialize_backtest_run_rows(
      J::parse(R"([{"created_at":9223372036854775807},{"created_at":-9223372036854775808}])"));
  EXPECT_EQ(ok[0].created_at, INT64_MAX);
  EXPECT_EQ(ok[1].created_at, INT64_MIN);
}

TEST_F(BacktestDbTest, RunRowStoredFormRoundTrips) {
  BacktestRunRow r;
  r.cache_key = "macd_binance_BTCUSDT_1h_2_1_0_1";
  r.tp_pct = 2.5;
  r.total_trades = 12;
  r.source_kline_max_ts = 1700000000000;
  // An empty string must come back as an empty string; storing it as NULL would break the
  // comparison with r below.
  r.strategy_name_zh = "";
  // The 27 placeholders follow the order of RUN_COLUMNS, and bind_run_row_params binds by that
  // same order. A new column has to be added to the list, the binding, the reader and this
  // statement together.
  auto st =
      db.prepare("INSERT OR REPLACE INTO coin_runs (" + std::string(RUN_COLUMNS) +
                 ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, "
                 "?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26, ?27)");
  bind_run_row_params(st, r);
  st.execute();
  db.execute("INSERT INTO coin_runs (cache_key) VALUES ('empty')");
  // 'empty' sorts before 'macd_binance_BTCUSDT_1h_2_1_0_1', so the first step yields the row that
  // has nothing but its key.
  auto sel = db.prepare("SELECT " + std::string(RUN_COLUMNS) + " FROM coin_runs ORDER BY cache_key");
  ASSERT_TRUE(sel.step());
  EXPECT_EQ(read_backtest_run_row(sel), BacktestRunRow{.cache_key = "empty"});
  ASSERT_TRUE(sel.step());
  EXPECT_EQ(read_backtest_run_row(sel), r);

  auto params = run_row_params(BacktestRunRow{});
  ASSERT_EQ(params.size(), 27u);
  for (const auto& p : params) EXPECT_EQ(p.kind, SqlValue::Null);
  auto p2 = run_row_params(r);
  // Positions 0, 6 and 9 are cache_key, tp_pct and total_trades, one for each stored type.
  EXPECT_EQ(p2[0].kind, SqlValue::Text);
  EXPECT_EQ(p2[6].kind, SqlValue::Real);
  EXPECT_EQ(p2[9].kind, SqlValue::Integer);

  // SQLite lets a column hold a value of another type, so 3.5 stays REAL in total_trades. The
  // reader must refuse it rather than cut it to 3. The opposite direction is harmless: the 5
  // written to win_rate reads back as 5.0.
  db.exec("UPDATE coin_runs SET total_trades = 3.5 WHERE cache_key = 'empty'");
  db.exec("UPDATE coin_runs SET win_rate = 5 WHERE cache_key = 'macd_binance_BTCUSDT_1h_2_1_0_1'");
  auto sel2 = db.prepare("SELECT " + std::string(RUN_COLUMNS) + " FROM coin_runs ORDER BY cache_key");
  ASSERT_TRUE(sel2.step());
  EXPECT_EQ(error_text([&] { read_backtest_run_row(sel2); }, "SQLITE_ERROR"),
            "Invalid column type Real at index: 9, name: total_trades");
  ASSERT_TRUE(sel2.step());
  EXPECT_EQ(read_backtest_run_row(sel2).win_rate, 5.0);
}

// ---- trade record and pages -------------------------------------------------------------------------

TEST(RunTradeRowJson, DecodesAndWrites) {
  // In the first row "symbol" is not a trade field and "Entry_ts" differs in case, so both are
  // skipped and entry_ts is -1, not 3. The second row is positional and gives all eleven fields,
  // ending with exit_reason.
  auto rows = deserialize_run_trade_row(J::parse(
      R"([{"cache_key":"k","symbol":"x","Entry_ts":3,"entry_price":100,"is_win":null,"entry_ts":-1},
          ["k","ex","1h",1,2.5,3,4.5,1,0.1,1,"tp"]])"));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].entry_ts, -1);
  EXPECT_EQ(rows[0].entry_price, 100.0);
  EXPECT_FALSE(rows[0].is_win);
  EXPECT_EQ(rows[1].exit_reason, "tp");
  EXPECT_EQ(
      json::to_string(RunTradeRow{.cache_key = "k"}),
      R"({"cache_key":"k","exchange":null,"interval":null,"entry_ts":null,"entry_price":null,)"
      R"("exit_ts":null,"exit_price":null,"direction":null,"pnl_pct":null,"is_win":null,"exit_reason":null})");
  EXPECT_EQ(
      json::to_string(RunTradeRow{.entry_price = 100.0}).find(R"("entry_price":100.0)") != std::string::npos,
      true);
}

TEST(RunTradeRowJson, ErrorTexts) {
  struct Case {
    std::string rows;
    std::string message;
  };
  // Builds a page with one positional row of n nulls. Since null is accepted for each field, only
  // the length can be wrong.
  auto arr = [](int n) {
    J a = J::array();
    for (int i = 0; i < n; ++i) a.push_back(nullptr);
    return J::array({a}).dump();
  };
  // Positional trade rows need exactly 11 elements, whereas run rows may be shorter: 10 and 0 are
  // refused as too few, 12 as too many, each with its own wording. A failure in a later row, as in
  // the last case, rejects the whole list.
  const std::vector<Case> cases = {
      {R"([{"entry_ts":1.5}])", "invalid type: floating point `1.5`, expected i64"},
      {R"([{"entry_ts":2.0}])", "invalid type: floating point `2.0`, expected i64"},
      {R"([{"entry_ts":9223372036854775808}])", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"([{"is_win":true}])", "invalid type: boolean `true`, expected i64"},
      {R"([{"pnl_pct":"0.1"}])", "invalid type: string \"0.1\", expected f64"},
      {R"([{"pnl_pct":"x","entry_ts":"y"}])", "invalid type: string \"y\", expected i64"},
      {R"(["k"])", "invalid type: string \"k\", expected struct RunTradeRow"},
      {R"([null])", "invalid type: null, expected struct RunTradeRow"},
      {arr(10), "invalid length 10, expected struct RunTradeRow with 11 elements"},
      {arr(0), "invalid length 0, expected struct RunTradeRow with 11 elements"},
      {arr(12), "invalid length 12, expected fewer elements in array"},
      {R"({"x":1})", "invalid type: map, expected a sequence"},
      {R"([{"cache_key":"a"},{"cache_key":"b"},{"cache_key":3}])",
       "invalid type: integer `3`, expected a string"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_text([&] { deserialize_run_trade_row(J::parse(c.rows)); }, "JSON_ERROR"), c.message)
        << c.rows;
}

TEST(SyncPages, MembersAreReadTolerantly) {
  struct Case {
    const char* reply;
    bool has_more;
    const char* next;
  };
  // Only a JSON true counts as has_more; the text "true" and the number 1 do not. A next_cursor
  // that is not a string becomes empty, and a reply that is not an object gives false and empty
  // instead of an error.
  const std::vector<Case> cases = {
      {R"({"rows":[],"has_more":true,"next_cursor":"c"})", true, "c"},
      {R"({"rows":[],"has_more":"true","next_cursor":null})", false, ""},
      {R"({"rows":[],"has_more":1,"next_cursor":5})", false, ""},
      {R"({"rows":[]})", false, ""},
      {R"([1,2])", false, ""},
  };
  for (const auto& c : cases) {
    auto v = J::parse(c.reply);
    EXPECT_EQ(page_has_more(v), c.has_more) << c.reply;
    EXPECT_EQ(page_next_cursor(v), c.next) << c.reply;
  }
  // The rows are not read tolerantly. A missing member counts as null, which is not a sequence, so
  // a reply without rows cannot pass for an empty page.
  EXPECT_EQ(error_text([] { read_trade_page(J::parse(R"({"has_more":true})")); }, "JSON_ERROR"),
            "invalid type: null, expected a sequence");
  EXPECT_EQ(error_text([] { read_trade_page(J::parse(R"("x")")); }, "JSON_ERROR"),
            "invalid type: null, expected a sequence");
  EXPECT_EQ(error_text([] { deserialize_json_rows(J::parse(R"({"a":1})")); }, "JSON_ERROR"),
            "invalid type: map, expected a sequence");
  // Generic rows may be any JSON value, including null and plain numbers; only the outer list is
  // required.
  auto generic = deserialize_json_rows(J::parse(R"([null, 1, {"b":1,"a":{"d":1,"c":2}}, [1.5]])"));
  ASSERT_EQ(generic.size(), 4u);
  // Members are sorted at each depth, so two objects that differ only in member order give the
  // same text.
  EXPECT_EQ(compact_sorted_json(generic[2]), R"({"a":{"c":2,"d":1},"b":1})");
  EXPECT_EQ(compact_sorted_json(J::parse(R"({"a":1,"a":2})")), R"({"a":2})");
  // Pins the escaping as well: control characters, quotes and backslashes are escaped, while the
  // slash and é stay as they are. Floating point numbers remain recognisable as such, 2.0
  // included.
  EXPECT_EQ(compact_sorted_json(J::parse(R"({"s":"\u0001\"\\/é","f":1e20,"g":2.0,"i":-3})")),
            "{\"f\":1e20,\"g\":2.0,\"i\":-3,\"s\":\"\\u0001\\\"\\\\/é\"}");
}

// Pages read straight from the text must equal what parsing and the general readers give; texts the
// direct reader does not take go to the general readers, with their exact results or errors.
TEST(SyncPages, DirectReadingAgreesWithTheGeneralReaders) {
  struct Case {
    std::string body;
    bool direct;  // read straight from the text
  };
  // Each body goes to both the run reader and the trade reader, so rows mix members of the two
  // records and each reader skips the other's. A case must therefore suit or defeat both: the
  // overflow case spoils total_trades for one and entry_ts for the other. Checks further down pick
  // cases by index (4, 7, 9, 12 and the last), so inserting a case in the middle shifts them.
  const std::vector<Case> cases = {
      {R"({"rows":[{"cache_key":"a b","tp_pct":1,"total_trades":5,"win_rate":0.5,"created_at":-10,)"
       R"("strategy_name":null,"strategy_name_zh":"\u5e03\u6797","other":{"x":[1,{"y":2}]},)"
       R"("entry_ts":7,"entry_price":3,"direction":-1,"exit_reason":"tp"}],"has_more":true,"next_cursor":"c/1"})",
       true},
      {R"({"next_cursor":null,"has_more":null,"rows":[{},{"cache_key":""}]})", true},
      {R"( {"rows":[]} )", true},
      {R"({"rows":[{"total_trades":9223372036854775807,"entry_ts":-9223372036854775808}]})", true},
      {R"({"rows":[{"total_trades":9223372036854775808,"entry_ts":9223372036854775808}]})", false},
      {R"({"rows":[{"created_at":1.0,"entry_ts":1.0}]})", false},
      {R"({"rows":[{"cache_key":5}]})", false},
      {R"({"rows":[["k","ex","1h",1,2.5,3,4.5,1,0.1,1,"tp"]]})", false},
      {R"({"rows":[["k"]]})", false},
      {R"({"rows":[{"cache_key":"a","cache_key":"b"}]})", false},
      {R"({"rows":[{"cache_key":"a"}],"rows":[]})", false},
      {R"({"rows":[],"has_more":"yes","next_cursor":5})", false},
      {R"({"has_more":true})", false},
      {R"({"rows":null})", false},
      {R"([[],true,"c"])", false},
      {R"({"rows":[]} x)", false},
      {"<html>maintenance</html>", false},
  };
  // Gives the page with an empty error text, or a default page with the error's text. The decltype
  // finds the page type from the reader passed in, so one helper serves both kinds of page.
  auto general = [](auto read, const std::string& body) {
    try {
      return std::make_pair(read(parse_reply_body(body)), std::string());
    } catch (const AppError& e) {
      return std::make_pair(decltype(read(nlohmann::json())){}, e.to_text());
    }
  };
  for (const auto& c : cases) {
    // A direct reader returns an empty optional when it does not take the text, which is not an
    // error. When it does take it, the general path must succeed too and give an equal page;
    // otherwise the result would depend on which path ran.
    auto agree = [&](auto read_text, auto read_tree) {
      auto direct = read_text(c.body);
      auto [tree, error] = general(read_tree, c.body);
      EXPECT_EQ(direct.has_value(), c.direct) << c.body;
      if (!direct) return;
      EXPECT_EQ(error, "") << c.body;
      EXPECT_TRUE(*direct == tree) << c.body;
    };
    agree(read_run_page_text, [](const J& v) { return read_run_page(v); });
    agree(read_trade_page_text, [](const J& v) { return read_trade_page(v); });
  }
  // Some of the texts left to the general readers, with what those make of them.
  auto run_error = [&](const std::string& body) {
    return general([](const J& v) { return read_run_page(v); }, body).second;
  };
  EXPECT_EQ(run_error(cases[4].body),
            "JSON_ERROR: invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(run_error(cases[12].body), "JSON_ERROR: invalid type: null, expected a sequence");
  EXPECT_EQ(run_error(cases.back().body), "JSON_ERROR: error decoding response body");
  // For a repeated member the last one wins in the general reader. The direct reader leaves such
  // texts alone, so there is no second rule to keep in step.
  EXPECT_EQ(read_run_page(parse_reply_body(cases[9].body)).rows[0].cache_key, "b");
  EXPECT_EQ(read_trade_page(parse_reply_body(cases[7].body)).rows[0].exit_reason, "tp");
}

// The rows of an already parsed page decode exactly as the general decoder decodes them.
TEST(SyncPages, ParsedRowsAgreeWithTheGeneralDecoder) {
  // Accepted and refused inputs are mixed on purpose, because the errors have to agree as well as
  // the records. 18446744073709551615 is the largest unsigned 64-bit number: it parses as an
  // integer but does not fit an i64.
  const std::vector<std::string> rows = {
      R"([{"cache_key":"k","tp_pct":2,"sl_pct":-1,"win_rate":0.25,"created_at":3,"nope":[1]}])",
      R"([{"cache_key":null,"total_trades":null},{}])",
      R"([{"created_at":18446744073709551615}])",
      R"([{"tp_pct":"1"}])",
      R"([["k","s"]])",
      R"([1])",
      R"({})",
  };
  // The records, or the error's text form.
  auto outcome = [](auto decode) -> std::pair<std::vector<BacktestRunRow>, std::string> {
    try {
      return {decode(), ""};
    } catch (const AppError& e) {
      return {{}, e.to_text()};
    } catch (const json::Error& e) {
      // The prefix brings this exception to the same form as AppError's text, so failures of the
      // two decoders can be compared directly.
      return {{}, "JSON_ERROR: " + e.message()};
    }
  };
  for (const auto& text : rows) {
    const J v = J::parse(text);
    EXPECT_EQ(outcome([&] { return deserialize_backtest_run_rows(v); }),
              outcome([&] { return json::from_value<std::vector<BacktestRunRow>>(v); }))
        << text;
  }
}

// ---- trade store --------------------------------------------------------------------------------------

TEST_F(BacktestDbTest, InsertTradeRowsSkipsIncompleteKeysAndReplaces) {
  // A trade is stored only with a non-empty cache_key, an entry_ts and a direction. The second,
  // fourth and fifth rows each lack one of these and are skipped without an error, which leaves
  // the two that the return value counts.
  std::vector<RunTradeRow> rows = {
      {.cache_key = "k1", .entry_ts = 1, .entry_price = 1.5, .direction = 1},
      {.cache_key = "", .entry_ts = 2, .direction = 1},
      {.cache_key = "k1", .entry_ts = 3, .direction = -1},
      {.cache_key = "k2", .direction = 1},
      {.cache_key = "k2", .entry_ts = 1},
  };
  EXPECT_EQ(insert_trade_rows(db, "coin_trades", rows), 2u);
  // Same cache_key, entry_ts and direction as the first stored row, so it replaces that row: the
  // call reports 1, the table still holds 2, and the price read back is 9.0.
  std::vector<RunTradeRow> again = {{.cache_key = "k1", .entry_ts = 1, .entry_price = 9.0, .direction = 1}};
  EXPECT_EQ(insert_trade_rows(db, "coin_trades", again), 1u);
  EXPECT_EQ(db.query_value<int64_t>("SELECT COUNT(*) FROM coin_trades"), 2);
  auto st = db.prepare("SELECT " + std::string(TRADE_COLUMNS) + " FROM coin_trades WHERE entry_ts = 1");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(read_run_trade_row(st), again[0]);
  EXPECT_EQ(insert_trade_rows(db, "coin_trades", std::vector<RunTradeRow>{}), 0u);
  // SQL cannot bind a table name as a parameter, so the name ends up in the statement's text. It
  // has to match a known trades table as a whole; starting with a valid name is not enough.
  EXPECT_EQ(error_text([&] { insert_trade_rows(db, "coin_runs; DROP TABLE x", rows); }, "SQLITE_ERROR"),
            "no such trades table: coin_runs; DROP TABLE x");
}

TEST_F(BacktestDbTest, ARunPageGoesOnlyIntoARunTable) {
  // The statement targets coin_runs regardless of the name later given to store_run_page. A wrong
  // name must therefore be refused before the rows are inserted, which the zero count after the
  // failed call confirms.
  auto insert = prepare_run_insert(db, "coin_runs");
  std::vector<BacktestRunRow> rows = {{.cache_key = "k1", .created_at = 5}};
  EXPECT_EQ(error_text(
                [&] {
                  store_run_page(db, "coin_runs; DROP TABLE x", insert, rows, {5, "k1"}, 9);
                },
                "SQLITE_ERROR"),
            "no such runs table: coin_runs; DROP TABLE x");
  EXPECT_EQ(db.query_value<int64_t>("SELECT COUNT(*) FROM coin_runs"), 0);
  store_run_page(db, "coin_runs", insert, rows, {5, "k1"}, 9);
  EXPECT_EQ(db.query_value<int64_t>("SELECT row_count FROM sync_meta WHERE table_name = 'coin_runs'"), 1);
}

TEST_F(BacktestDbTest, TradesSyncStateUpsert) {
  // The clock counts milliseconds and the stored stamps are seconds: 1000'000 becomes 1000, and
  // advancing by 5000 gives 1005.
  rt::ManualClock clock(1000'000);
  std::vector<RunTradeRow> rows = {{.cache_key = "k", .entry_ts = 1, .direction = 1},
                                   {.cache_key = "k", .entry_ts = 2, .direction = 1}};
  insert_trade_rows(db, "stock_trades", rows);
  upsert_trades_sync_state(db, "stock_trades", "k", std::nullopt, clock);
  using Row = std::tuple<int64_t, int64_t, int64_t>;
  auto state = [&](const char* key) {
    return db.query_row<int64_t, int64_t, int64_t>(
        "SELECT last_sync_at, row_count, kline_max_ts FROM trades_sync_state WHERE cache_key = ?1", key);
  };
  // The row count is taken from the stored trades, here 2. With no stamp given, a new state row
  // gets -1, the value that stands for a missing stamp.
  EXPECT_EQ(state("k"), (Row{1000, 2, -1}));
  db.exec("UPDATE trades_sync_state SET kline_max_ts = 42");
  clock.advance_ms(5000);
  insert_trade_rows(db, "stock_trades",
                    std::vector<RunTradeRow>{{.cache_key = "k", .entry_ts = 9, .direction = -1}});
  // Without a stamp an existing one is kept, so 42 survives while the count rises to 3 and the
  // sync time moves on.
  upsert_trades_sync_state(db, "stock_trades", "k", std::nullopt, clock);
  EXPECT_EQ(state("k"), (Row{1005, 3, 42}));
  // A given stamp replaces the stored one even when it is lower, 5 over 42; it is not a maximum.
  upsert_trades_sync_state(db, "stock_trades", "k", 5, clock);
  EXPECT_EQ(state("k"), (Row{1005, 3, 5}));
}

TEST_F(BacktestDbTest, PendingRunsCompareStampsAsMinusOneWhenMissing) {
  // None of these runs is pending. The NULL key is ignored, 'a' has no stamp and no state row so
  // -1 meets -1, and 'b' has 7 on both sides.
  db.exec("INSERT INTO future_runs (cache_key, source_kline_max_ts) VALUES (NULL, 3), ('a', NULL), ('b', 7)");
  db.exec("INSERT INTO trades_sync_state (cache_key, kline_max_ts) VALUES ('b', 7)");
  // The order of MIRROR_MODULES is relied on: index 2 is the future family, as 0 is coin and 3 is
  // bond in the scan test below.
  const auto& info = MIRROR_MODULES[2];
  EXPECT_EQ(count_pending_runs(db, info), 0);
  // Now 8 meets the recorded 7 and the run is pending, until the upsert below records 8 as well.
  db.exec("UPDATE future_runs SET source_kline_max_ts = 8 WHERE cache_key = 'b'");
  EXPECT_EQ(count_pending_runs(db, info), 1);
  auto pending = list_pending_runs(db, "future_runs");
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0], (std::pair<std::string, std::optional<int64_t>>{"b", 8}));
  upsert_trades_sync_state(db, "future_trades", "b", 8);
  EXPECT_EQ(count_pending_runs(db, info), 0);
}

TEST_F(BacktestDbTest, MirrorMetaMarkersAndCursors) {
  EXPECT_FALSE(is_trades_full_sync_done(db));
  struct Case {
    const char* value;
    bool done;
  };
  // Only the leading character decides: "10" counts as done although it has no colon, and an empty
  // value counts as not done. What follows the colon is the time of marking in seconds.
  for (auto c :
       {Case{"1:1700000000", true}, Case{"0:1700000000", false}, Case{"", false}, Case{"10", true}}) {
    db.execute("INSERT OR REPLACE INTO mirror_meta (key, value) VALUES ('trades_full_sync_done', ?1)",
               c.value);
    EXPECT_EQ(is_trades_full_sync_done(db), c.done) << c.value;
  }
  rt::ManualClock clock(1700000000'000);
  // The first argument after the connection becomes the flag, so this call records a sync that is
  // not complete.
  mark_trades_full_sync_done(db, 0, clock);
  EXPECT_EQ(db.query_value<std::string>("SELECT value FROM mirror_meta WHERE key = 'trades_full_sync_done'"),
            "0:1700000000");

  EXPECT_EQ(load_trades_cursor(db, "coin_trades"), "");
  EXPECT_FALSE(is_fulltable_scanning(db, "coin_trades"));
  // The scan cursor is stored under the table's own name. A value that is a JSON object is not
  // accepted as a cursor, so the table reads as having none and as not being scanned; plain text
  // such as "abc" is accepted.
  set_mirror_meta(db, "coin_trades", "{\"offset\":5}");
  EXPECT_EQ(load_trades_cursor(db, "coin_trades"), "");
  EXPECT_FALSE(is_fulltable_scanning(db, "coin_trades"));
  set_mirror_meta(db, "coin_trades", "abc");
  EXPECT_EQ(load_trades_cursor(db, "coin_trades"), "abc");
  EXPECT_TRUE(is_fulltable_scanning(db, "coin_trades"));
  // The done marker has a key of its own, trades_fulltable_done_ followed by the table name, and
  // does not share the cursor's key. Once it is set, the table no longer counts as being scanned.
  mark_fulltable_done(db, "coin_trades", clock);
  EXPECT_TRUE(is_fulltable_done(db, "coin_trades"));
  EXPECT_FALSE(is_fulltable_scanning(db, "coin_trades"));
  EXPECT_EQ(db.query_value<std::string>(
                "SELECT value FROM mirror_meta WHERE key = 'trades_fulltable_done_coin_trades'"),
            "1:1700000000");
  delete_mirror_meta(db, "coin_trades");
  // Deleting a key that is already gone must pass without an error.
  delete_mirror_meta(db, "coin_trades");
  EXPECT_EQ(load_trades_cursor(db, "coin_trades"), "");

  // The readers never fail, even without their table.
  db.exec("DROP TABLE mirror_meta");
  EXPECT_FALSE(is_trades_full_sync_done(db));
  EXPECT_FALSE(is_fulltable_scanning(db, "coin_trades"));
  EXPECT_EQ(load_trades_cursor(db, "coin_trades"), "");
}

TEST_F(BacktestDbTest, SweepKeysLeastRecentlySyncedFirst) {
  // 'a' has two signals but may appear only once in the result, and the empty key must not appear
  // at all.
  db.exec(
      "INSERT INTO coin_signals (cache_key, entry_ts, raw) VALUES ('a', '1', '{}'), ('a', '2', '{}'), "
      "('b', '1', '{}'), ('', '1', '{}'), ('c', '1', '{}')");
  db.exec("INSERT INTO trades_sync_state (cache_key, last_sync_at) VALUES ('a', 50), ('c', 10)");
  // A key without a state row counts as the oldest, so 'b' leads, followed by 'c' with 10 and 'a'
  // with 50. The limit applies after this ordering, which is why a limit of 1 yields 'b'.
  EXPECT_EQ(list_sweep_keys(db, "coin_signals", 500), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(list_sweep_keys(db, "coin_signals", 1), (std::vector<std::string>{"b"}));
}

TEST_F(BacktestDbTest, AScanCompletionRecordsOnlyTheRunsUnchangedSinceItBegan) {
  const MirrorModuleInfo& bond = MIRROR_MODULES[3];
  db.exec(
      "INSERT INTO bond_runs (cache_key, source_kline_max_ts) VALUES ('a', 5), ('b', NULL), ('c', 7), "
      "('d', 3), (NULL, 1)");
  // 'a' starts with an outdated stamp of 1 and a row count of 9, to show which of its columns the
  // completion changes.
  db.exec(
      "INSERT INTO trades_sync_state (cache_key, last_sync_at, row_count, kline_max_ts) VALUES ('a', 1, 9, "
      "1)");
  rt::ManualClock clock(1700000000'000);
  record_scan_start(db, MIRROR_MODULES[0], clock);  // another family's scan keeps its stamps
  // Copies the current stamp of each bond run, so that the completion can later tell the runs that
  // stayed the same from those that moved.
  record_scan_start(db, bond, clock);
  EXPECT_TRUE(is_scan_start_recorded(db, "bond_trades"));
  EXPECT_FALSE(is_scan_start_recorded(db, "stock_trades"));
  // While the scan goes on: c gets a new stamp, d loses its stamp, e and f are added.
  db.exec("UPDATE bond_runs SET source_kline_max_ts = 8 WHERE cache_key = 'c'");
  db.exec("UPDATE bond_runs SET source_kline_max_ts = NULL WHERE cache_key = 'd'");
  db.exec("INSERT INTO bond_runs (cache_key, source_kline_max_ts) VALUES ('e', 6), ('f', NULL)");

  record_scanned_runs_mirrored(db, bond, 77);
  using Row = std::tuple<std::string, std::optional<int64_t>, std::optional<int64_t>, std::optional<int64_t>>;
  std::vector<Row> rows;
  auto st =
      db.prepare("SELECT cache_key, last_sync_at, row_count, kline_max_ts FROM trades_sync_state ORDER BY 1");
  while (st.step())
    rows.push_back(
        st.row<std::string, std::optional<int64_t>, std::optional<int64_t>, std::optional<int64_t>>());
  // 'a' still has stamp 5, so its state moves from 1 to 5 and keeps the count 9; 'b' is unchanged
  // with no stamp. 'c' went from 7 to 8 and 'e' is new with 6: neither needs a row, since a
  // missing one reads as -1 and already differs. 'd' and 'f' now have no stamp, so without a row
  // -1 would equal -1 and they would look mirrored. The special stamp prevents that and must never
  // equal -1.
  EXPECT_EQ(rows, (std::vector<Row>{{"a", 77, 9, 5},
                                    {"b", 77, std::nullopt, std::nullopt},
                                    {"d", std::nullopt, std::nullopt, kStampChangedDuringScan},
                                    {"f", std::nullopt, std::nullopt, kStampChangedDuringScan}}));
  // c, d, e and f wait for the per-run pass; the bond scan's stamps are gone, the coin scan's stay.
  EXPECT_EQ(count_pending_runs(db, bond), 4);
  EXPECT_FALSE(is_scan_start_recorded(db, "bond_trades"));
  EXPECT_TRUE(is_scan_start_recorded(db, "coin_trades"));
  EXPECT_EQ(
      db.query_value<int64_t>("SELECT COUNT(*) FROM trades_scan_stamps WHERE trades_table = 'bond_trades'"),
      0);
}

// Module names are not the table prefixes: "agu" leads to the stock tables and "cb" to the bond
// tables. "stock" itself is no module name and gives a null pointer, so callers have to check the
// result before using it.
TEST(MirrorModules, ModuleNamesMapToFamilies) {
  EXPECT_EQ(mirror_module_for("coin")->trades_table, "coin_trades");
  EXPECT_EQ(mirror_module_for("agu")->runs_table, "stock_runs");
  EXPECT_EQ(mirror_module_for("futures")->signals_table, "future_signals");
  EXPECT_EQ(mirror_module_for("cb")->trades_table, "bond_trades");
  EXPECT_EQ(mirror_module_for("stock"), nullptr);
}
