// The run list: the SQL it builds, paging, sorting, the convertible-bond filter and the followed sort
// against paper.db written by the paper service.

#include <filesystem>

#include "query_fixture.hpp"
#include "services/paper/paper_service.hpp"

namespace corvane::query_test {
namespace {

std::vector<std::string> keys_of(const nlohmann::ordered_json& page) {
  std::vector<std::string> out;
  for (const auto& r : page["rows"]) out.push_back(r["cache_key"].get<std::string>());
  return out;
}

TEST(RunsPageSql, BuildsTheFollowedExampleExactly) {
  const std::vector<SortSpec> sorts = {{"followed", "desc"}, {"win_rate", "Asc"}, {"symbol", "asc"}};
  // Page 3 of 50 skips (3 - 1) * 50 = 100 rows. "Asc" is accepted in any case, and the symbol term
  // is dropped because the list cannot be sorted by it.
  const RunsPageSql sql = build_runs_page_sql(runs_table_for_module("cb"), 3, 50, sorts);
  // The count needs neither the join nor the order, as they do not change how many runs there are.
  EXPECT_EQ(sql.count_sql, "SELECT COUNT(*) FROM bond_runs WHERE (symbol LIKE '11%' OR symbol LIKE '12%')");
  EXPECT_TRUE(sql.followed);
  // The left join keeps runs nobody follows, with a null fp.cache_key. The second half of the OR
  // looks for the '*' row, which makes every run count as followed. The whole term is 1 or 0, so
  // DESC puts followed runs first. ?1 is the module.
  EXPECT_EQ(
      sql.page_sql,
      "SELECT r.cache_key, r.strategy_name, r.strategy_name_zh, r.exchange, r.symbol, r.interval, r.tp_pct, "
      "r.sl_pct, r.initial_capital, r.total_trades, r.win_trades, r.loss_trades, r.win_rate, "
      "r.total_return_pct, r.max_drawdown_pct, r.sharpe_ratio, r.profit_factor, r.max_consecutive_wins, "
      "r.max_consecutive_losses, r.tp_hits, r.sl_hits, r.source_kline_max_ts, r.sltp_kline_max_ts, "
      "r.kline_start_ts, r.kline_end_ts, r.created_at, r.avg_holding_secs FROM bond_runs r LEFT JOIN "
      "paper.follow_prefs fp ON fp.module = ?1 AND fp.kind = 'timing' AND fp.cache_key = r.cache_key AND "
      "fp.enabled = 1 WHERE (symbol LIKE '11%' OR symbol LIKE '12%') ORDER BY ((fp.cache_key IS NOT NULL) "
      "OR (SELECT COUNT(*) FROM paper.follow_prefs f2 WHERE f2.module = ?1 AND f2.kind = 'timing' AND "
      "f2.cache_key = '*' AND f2.enabled = 1) > 0) DESC, win_rate ASC LIMIT 50 OFFSET 100");
  // Run with the run table read by a plain scan; nothing else differs.
  std::string hinted = sql.page_sql;
  // 18 is the length of the text searched for, both spaces included.
  hinted.replace(hinted.find(" FROM bond_runs r "), 18, " FROM bond_runs r NOT INDEXED ");
  EXPECT_EQ(sql.run_sql, hinted);
}

TEST(RunsPageSql, ColumnSortsPagingAndDefaults) {
  // Field names must match exactly, so "Win_Rate" is dropped, and with no term left the order is
  // created_at DESC. Only "asc", in any case, sorts ascending: "up", "ascending" and an empty
  // order all give DESC. A field named twice stays twice.
  struct Case {
    std::vector<SortSpec> sorts;
    // Page 0 and size 0 both count as 1, and size 1000 is cut to 200. The last case gives
    // (4294967295 - 1) * 200 = 858993458800, which does not fit in 32 bits, so the offset must be
    // computed in 64.
    uint32_t page, size;
    std::string tail;
  } cases[] = {
      {{}, 1, 20, " FROM coin_runs r ORDER BY created_at DESC LIMIT 20 OFFSET 0"},
      {{{"Win_Rate", "asc"}, {"symbol", "asc"}},
       0,
       0,
       " FROM coin_runs r ORDER BY created_at DESC LIMIT 1 OFFSET 0"},
      {{{"win_rate", "ASC"}, {"win_rate", "up"}},
       2,
       1000,
       " FROM coin_runs r ORDER BY win_rate ASC, win_rate DESC LIMIT 200 OFFSET 200"},
      {{{"sharpe_ratio", ""}, {"created_at", "ascending"}},
       4294967295u,
       200,
       " FROM coin_runs r ORDER BY sharpe_ratio DESC, created_at DESC LIMIT 200 OFFSET 858993458800"},
  };
  for (const Case& c : cases) {
    const RunsPageSql sql = build_runs_page_sql(runs_table_for_module("coin"), c.page, c.size, c.sorts);
    EXPECT_FALSE(sql.followed);
    EXPECT_EQ(sql.page_sql, "SELECT " + std::string(RUN_COLUMNS) + c.tail);
    // Without the followed sort the statement runs as written, with no hint against the indexes.
    EXPECT_EQ(sql.run_sql, sql.page_sql);
    EXPECT_EQ(sql.count_sql, "SELECT COUNT(*) FROM coin_runs");
  }
}

class RunsPage : public QueryFixture {
 protected:
  void SetUp() override {
    // Key, symbol, win rate and creation time. The two figures order the runs differently, d e a c
    // b against e a c b d when ascending, so a result shows which one was used. "200001" and "1"
    // fall outside the convertible filter, the latter because it is shorter than the prefix.
    add_runs("bond_runs", {{"a", "110001", 0.5, 100},
                           {"b", "123456", 0.9, 300},
                           {"c", "200001", 0.7, 200},
                           {"d", "1", 0.1, 400},
                           {"e", "128000", 0.3, 50}});
  }
  nlohmann::ordered_json page(const std::string& module, uint32_t page, uint32_t size, nlohmann::json sorts) {
    nlohmann::json args = {{"module", module}, {"page", page}, {"pageSize", size}};
    // Null leaves the argument out, which tests the default order.
    if (!sorts.is_null()) args["sorts"] = sorts;
    auto a = call("query_backtest_runs", args);
    EXPECT_TRUE(a.resolved) << a.value.dump();
    return a.value;
  }
};

TEST_F(RunsPage, FiltersConvertibleBondsAndPages) {
  auto cb = page("cb", 1, 10, nullptr);
  // The total counts the filtered runs, not the whole table of five.
  EXPECT_EQ(cb["total"], 3);
  EXPECT_EQ(keys_of(cb), (std::vector<std::string>{"b", "a", "e"}));
  auto bond = page("bond", 1, 10, nullptr);
  EXPECT_EQ(bond["total"], 5);
  EXPECT_EQ(keys_of(bond), (std::vector<std::string>{"d", "b", "c", "a", "e"}));
  // A row has all 27 columns even where a value is missing: the ratio was not seeded and comes as
  // null.
  ASSERT_EQ(bond["rows"][0].size(), 27u);
  EXPECT_TRUE(bond["rows"][0]["sharpe_ratio"].is_null());

  EXPECT_EQ(keys_of(page("bond", 0, 2, nullptr)), keys_of(page("bond", 1, 2, nullptr)));
  EXPECT_EQ(keys_of(page("bond", 1, 0, nullptr)), std::vector<std::string>{"d"});
  // A page past the end is no error, and the total still tells the caller how long the list is.
  auto beyond = page("bond", 4294967295u, 200, nullptr);
  EXPECT_TRUE(beyond["rows"].empty());
  EXPECT_EQ(beyond["total"], 5);

  // Both forms of a sort (object and [field, order] pair); order "Asc" ascending, anything else descending;
  // unknown fields skipped.
  auto asc = page("bond", 1, 10,
                  nlohmann::json::array({{"win_rate", "Asc"}, {{"field", "nope"}, {"order", "asc"}}}));
  EXPECT_EQ(keys_of(asc), (std::vector<std::string>{"d", "e", "a", "c", "b"}));
  // The extra member x is ignored, and "up" sorts descending.
  auto desc =
      page("bond", 1, 10, nlohmann::json::array({{{"field", "win_rate"}, {"order", "up"}, {"x", 1}}}));
  EXPECT_EQ(keys_of(desc), (std::vector<std::string>{"b", "c", "a", "e", "d"}));
}

TEST(RunsPageArgs, BadArgumentsAreRejectedBeforeAnyQuery) {
  support::ScopedAppData app_data;
  support::RecordingApp app;
  auto call = [&](const std::string& name, const nlohmann::json& args) {
    return support::call_command(app, command_table(), name, args);
  };
  // The sorts fail for a missing order, a pair with one member, an order that is a number and a
  // text in place of the list. The pages fail for being negative, fractional or 4294967296, one
  // more than 32 bits can hold.
  const nlohmann::json bad[] = {
      {{"module", "coin"},
       {"page", 1},
       {"pageSize", 10},
       {"sorts", nlohmann::json::array({{{"field", "win_rate"}}})}},
      {{"module", "coin"},
       {"page", 1},
       {"pageSize", 10},
       {"sorts", nlohmann::json::array({nlohmann::json::array({"win_rate"})})}},
      {{"module", "coin"}, {"page", -1}, {"pageSize", 10}},
      {{"module", "coin"}, {"page", 1.5}, {"pageSize", 10}},
      {{"module", "coin"}, {"page", 4294967296}, {"pageSize", 10}},
      {{"module", "coin"},
       {"page", 1},
       {"pageSize", 10},
       {"sorts", nlohmann::json::array({nlohmann::json::array({"win_rate", 1})})}},
      {{"module", "coin"}, {"page", 1}, {"pageSize", 10}, {"sorts", "win_rate"}},
  };
  for (const auto& args : bad) {
    auto a = call("query_backtest_runs", args);
    EXPECT_FALSE(a.resolved);
    // Arguments that cannot be read give a plain string, while failures inside a command give an
    // object with a code.
    EXPECT_TRUE(a.value.is_string()) << a.value.dump();
  }
  // Nothing was queried: no database was even opened.
  EXPECT_FALSE(std::filesystem::exists(app_data.app_dir() / "backtest.db"));
}

TEST(RunsPageModules, UnknownModuleFailsBeforeTheDatabaseIsOpened) {
  support::ScopedAppData data;
  support::RecordingApp app;
  // Names are matched exactly: upper case, a leading space and the market family "stock" are all
  // refused.
  for (const char* m : {"CB", " cb", "stock"}) {
    auto a = support::call_command(app, command_table(), "query_backtest_runs",
                                   {{"module", m}, {"page", 1}, {"pageSize", 10}});
    ASSERT_FALSE(a.resolved);
    EXPECT_EQ(a.value["code"], "INVALID_MODULE");
    EXPECT_EQ(a.value["message"], std::string("未知模块: ") + m + " (期望 coin / agu / futures / bond / cb)");
    auto t =
        support::call_command(app, command_table(), "query_run_trades", {{"module", m}, {"cacheKey", "k"}});
    ASSERT_FALSE(t.resolved);
    // The trades command names the module but does not list the accepted ones.
    EXPECT_EQ(t.value["message"], std::string("未知模块: ") + m);
    for (const char* name : {"query_timing_signals", "query_portfolio", "query_model_signals"}) {
      auto o = support::call_command(app, command_table(), name, {{"module", m}});
      EXPECT_EQ(o.value["message"],
                std::string("未知模块: ") + m + " (期望 coin / agu / futures / bond / cb)");
    }
  }
  EXPECT_FALSE(std::filesystem::exists(data.app_dir() / "backtest.db"));
}

TEST_F(RunsPage, FollowedSortOnAFreshFolderFindsNothingFollowed) {
  // The sort must also work before the paper service has written anything. Every run then ranks as
  // not followed, and created_at decides alone.
  ASSERT_FALSE(std::filesystem::exists(app_data.app_dir() / "paper.db"));
  // json::array keeps the two pairs a list. Plain braces around pairs that start with a string
  // would build an object.
  auto p = page("bond", 1, 10, nlohmann::json::array({{"followed", "desc"}, {"created_at", "asc"}}));
  EXPECT_EQ(keys_of(p), (std::vector<std::string>{"e", "a", "c", "b", "d"}));
  // The attachment ended with the call: the file can be removed and a new call works.
  auto again = page("bond", 1, 10, nlohmann::json::array({{"followed", "desc"}}));
  EXPECT_EQ(again["total"], 5);
}

TEST_F(RunsPage, FollowedSortRanksFollowedRunsByTheModuleAsReceived) {
  // Preferences belong to the module name, although cb and bond read the same table. For cb only e
  // is followed, so it leads and a and b follow by win rate. For bond only b is, and it comes
  // before d, e, a and c.
  upsert_follow_pref("cb", "timing", "e", true);
  upsert_follow_pref("cb", "timing", "a", true);
  upsert_follow_pref("cb", "timing", "a", false);  // switched off again
  upsert_follow_pref("bond", "timing", "b", true);
  auto sorts = nlohmann::json::array({{"followed", "desc"}, {"win_rate", "Asc"}, {"symbol", "asc"}});
  EXPECT_EQ(keys_of(page("cb", 1, 10, sorts)), (std::vector<std::string>{"e", "a", "b"}));
  EXPECT_EQ(keys_of(page("bond", 1, 10, sorts)), (std::vector<std::string>{"b", "d", "e", "a", "c"}));

  // Following every timing signal ranks every run as followed: the next term decides alone.
  upsert_follow_pref("bond", "timing", "*", true);
  EXPECT_EQ(keys_of(page("bond", 1, 10, sorts)), (std::vector<std::string>{"d", "e", "a", "c", "b"}));
}

// The indexes of the run tables and the plain scan of the followed sort only change how SQLite finds
// the rows: every page equals that of the plain statement run over the table without any index.
TEST_F(RunsPage, IndexedPlansListTheSameRowsAsAPlainScan) {
  // 37 and 53 share no factor with 70, so each win rate and each creation time occurs exactly
  // once. Without ties the order is fully fixed, and two query plans cannot differ by chance.
  std::vector<RunSeed> runs;
  const char* symbols[] = {"110001", "123456", "200001", "1", "128000", "BTCUSDT", "12"};
  for (int i = 0; i < 70; ++i)
    runs.push_back(
        {"k" + std::to_string(i), symbols[i % 7], double((i * 37) % 70) / 70.0, 1'000 + (i * 53) % 70});
  add_runs("bond_runs", runs);
  add_runs("coin_runs", runs);
  // Different runs are followed for cb and coin, so a mixed-up module would change the order. For
  // bond the '*' entry below makes all of them followed.
  for (int i = 0; i < 70; i += 9) {
    upsert_follow_pref("cb", "timing", "k" + std::to_string(i), true);
    upsert_follow_pref("coin", "timing", "k" + std::to_string(i + 1), true);
  }
  upsert_follow_pref("bond", "timing", "*", true);

  auto d = db();
  // Without these indexes both sides would be plain scans and the comparison would prove nothing.
  for (const char* index : {"bond_runs_created_at_idx", "bond_runs_cb_created_at_idx",
                            "bond_runs_cb_win_rate_idx", "coin_runs_win_rate_idx"})
    EXPECT_EQ(d.query_value<int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = ?1",
                                     std::string_view(index)),
              1)
        << index;
  // The statements name paper.follow_prefs, so this connection has to attach the file under that
  // name itself.
  d.execute("ATTACH DATABASE ?1 AS paper", (app_data.app_dir() / "paper.db").string());
  auto plain_keys = [&](const std::string& sql, const std::string& module) {
    std::string plain = sql;
    // The first " r " is the alias of the run table, and 3 is its length. SQLite accepts the hint
    // only after the alias.
    const std::size_t at = plain.find(" r ");
    plain.replace(at, 3, " r NOT INDEXED ");
    sqlite::Stmt st = d.prepare(plain);
    // Only the followed sort has a parameter, and SQLite refuses to bind one that a statement
    // lacks.
    if (plain.find("?1") != std::string::npos) st.bind_text(1, module);
    std::vector<std::string> keys;
    while (st.step()) keys.push_back(st.get<std::string>(0));
    return keys;
  };

  const std::vector<std::vector<SortSpec>> sort_lists = {{},
                                                         {{"win_rate", "asc"}},
                                                         {{"win_rate", "desc"}, {"created_at", "asc"}},
                                                         {{"followed", "desc"}, {"created_at", "desc"}},
                                                         {{"followed", "asc"}, {"win_rate", "desc"}}};
  for (const char* module : {"cb", "bond", "coin"})
    for (const auto& sorts : sort_lists)
      for (uint32_t page_no : {1u, 7u}) {
        // Page 7 of 6 skips 36 rows. Four of the seven symbols pass the cb filter, which makes 40
        // runs, so that page is a short last one with 4 rows, while bond and coin still fill
        // theirs.
        const RunsPageSql sql = build_runs_page_sql(runs_table_for_module(module), page_no, 6, sorts);
        const BacktestRunsPage got = load_backtest_runs_page(module, page_no, 6, sorts);
        std::vector<std::string> keys;
        for (const auto& r : got.rows) keys.push_back(*r.cache_key);
        EXPECT_EQ(keys, plain_keys(sql.page_sql, module))
            << module << " page " << page_no << " " << sql.page_sql;
        std::string plain_count = sql.count_sql;
        // The count has no alias, so the hint goes right after the table name.
        const std::string from = "FROM " + std::string(runs_table_for_module(module).table);
        plain_count.insert(plain_count.find(from) + from.size(), " NOT INDEXED");
        EXPECT_EQ(got.total, d.query_value<int64_t>(plain_count));
      }
}

TEST_F(RunsPage, SqliteFailuresAreReported) {
  {
    auto d = db();
    d.execute("INSERT INTO coin_runs (cache_key, created_at) VALUES ('x', 1)");
    // The name is a blob where text belongs. The whole call is rejected with a code, and no
    // partial page is returned.
    d.execute("INSERT INTO coin_runs (cache_key, strategy_name, created_at) VALUES ('y', x'00', 2)");
  }
  auto a = call("query_backtest_runs", {{"module", "coin"}, {"page", 1}, {"pageSize", 10}});
  ASSERT_FALSE(a.resolved);
  EXPECT_EQ(a.value["code"], "SQLITE_ERROR");
}

TEST(RunsPageFile, DamagedDatabaseIsAnSqliteError) {
  support::ScopedAppData data;
  support::RecordingApp app;
  std::filesystem::create_directories(data.app_dir());
  // 4096 bytes without the SQLite header. SQLite may notice this only at the first statement, not
  // when it opens the file, and either way the caller must get the same code.
  write_file(data.app_dir() / "backtest.db", std::string(4096, 'x'));
  for (const char* name : {"query_timing_signals", "query_portfolio", "query_model_signals"}) {
    auto a = support::call_command(app, command_table(), name, {{"module", "coin"}});
    ASSERT_FALSE(a.resolved);
    EXPECT_EQ(a.value["code"], "SQLITE_ERROR") << name;
  }
  // The overview reads the same file and fails as a whole, with no entries for single modules.
  auto d = support::call_command(app, command_table(), "query_dashboard_overview");
  EXPECT_EQ(d.value["code"], "SQLITE_ERROR");
}

}  // namespace
}  // namespace corvane::query_test
