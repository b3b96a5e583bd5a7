// The trades of one run: keyset pages of the local table, and pages fetched from the fake signal
// service through the real signed client, stored only when they hold the whole run.

#include "query_fixture.hpp"
#include "sync/sync_fixture.hpp"

namespace corvane::query_test {
namespace {

// Calls query_run_trades for one run at a time, first over trades written straight into the local
// tables, then over pages fetched from the fake service. positions() reduces a page to its
// (entry_ts, direction) pairs, which are what a local cursor is made of. RemoteTrades keeps the
// expected rows of its run in served and counts requests containing cache_key=, which tells a
// fetched page from a local one. A run with a row in trades_sync_state is answered locally, unless
// the cursor is one of the service's own.
std::vector<std::pair<int64_t, int64_t>> positions(const nlohmann::ordered_json& page) {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (const auto& r : page["rows"])
    out.emplace_back(r["entry_ts"].get<int64_t>(), r["direction"].get<int64_t>());
  return out;
}

class LocalTrades : public QueryFixture {
 protected:
  // Three trades of K share the entry time 1000 and differ only in direction. The trade of the
  // other run lies between K's times, so it would show up in a page that ignored the cache key.
  void SetUp() override {
    add_trades("bond_trades", {trade("K", 1000, -1), trade("K", 1000, 1), trade("K", 1000, 2),
                               trade("K", 2000, 1), trade("K", 3000, -1), trade("other", 1500, 1)});
  }
  nlohmann::ordered_json page(nlohmann::json args) {
    // Keeps a module given by the test and otherwise uses cb, which reads bond_trades.
    args["module"] = args.value("module", "cb");
    args["cacheKey"] = "K";
    auto a = call("query_run_trades", args);
    EXPECT_TRUE(a.resolved) << a.value.dump();
    return a.value;
  }
};

// The cursor names the last row of a page as "entry_ts:direction", and the next page starts
// strictly after that pair. With the time alone, the cut after (1000, 1) would either lose (1000,
// 2) or repeat the rows before it.
TEST_F(LocalTrades, KeysetPagesContinueAcrossSharedEntryTimes) {
  auto p1 = page({{"limit", 2}});
  EXPECT_EQ(positions(p1), (std::vector<std::pair<int64_t, int64_t>>{{1000, -1}, {1000, 1}}));
  EXPECT_EQ(p1["has_more"], true);
  EXPECT_EQ(p1["next_cursor"], "1000:1");
  auto p2 = page({{"limit", 2}, {"cursor", p1["next_cursor"]}});
  EXPECT_EQ(positions(p2), (std::vector<std::pair<int64_t, int64_t>>{{1000, 2}, {2000, 1}}));
  EXPECT_EQ(p2["has_more"], true);
  // Exactly the remaining trades: no more, but still a cursor.
  auto p3 = page({{"limit", 1}, {"cursor", p2["next_cursor"]}});
  EXPECT_EQ(positions(p3), (std::vector<std::pair<int64_t, int64_t>>{{3000, -1}}));
  EXPECT_EQ(p3["has_more"], false);
  EXPECT_EQ(p3["next_cursor"], "3000:-1");
  // A page without rows has no last position to name, so its cursor is empty.
  auto end = page({{"cursor", "3000:-1"}});
  EXPECT_TRUE(end["rows"].empty());
  EXPECT_EQ(end["next_cursor"], "");
  // The whole row, all eleven members in order.
  EXPECT_EQ(
      p1["rows"][0].dump(),
      R"({"cache_key":"K","exchange":"binance","interval":"1h","entry_ts":1000,"entry_price":100.5,)"
      R"("exit_ts":3601000,"exit_price":101.0,"direction":-1,"pnl_pct":0.5,"is_win":1,"exit_reason":"tp"})");
}

// Each case asks for the one trade after the cursor, which shows how the text was read. The text
// is split at the first colon, and a half that is no number or overflows counts as 0. "1000:x" and
// "1000:1:2" both mean (1000, 0) and lead to (1000, 1), while "+1000:+1" means (1000, 1) and leads
// to (1000, 2).
TEST_F(LocalTrades, CursorTextsReadAsPositions) {
  struct Case {
    nlohmann::json cursor;
    std::pair<int64_t, int64_t> first;
  } cases[] = {
      {nullptr, {1000, -1}}, {"", {1000, -1}},
      {"abc:x", {1000, -1}}, {"+1000:+1", {1000, 2}},
      {"1000:x", {1000, 1}}, {"1000:1:2", {1000, 1}},
      {"1000:-", {1000, 1}}, {"2000:99999999999999999999", {2000, 1}},
      {"-5:7", {1000, -1}},  {"+-5:0", {1000, -1}},
  };
  for (const Case& c : cases) {
    nlohmann::json args = {{"limit", 1}};
    // The null case leaves the argument out altogether, which must read like an empty cursor.
    if (!c.cursor.is_null()) args["cursor"] = c.cursor;
    auto p = page(args);
    // Must stop here on an empty page, since positions(p)[0] below needs a row.
    ASSERT_EQ(p["rows"].size(), 1u) << c.cursor;
    EXPECT_EQ(positions(p)[0], c.first) << c.cursor;
  }
}

TEST_F(LocalTrades, LimitsAndArguments) {
  std::vector<RunTradeRow> many;
  // 2100 trades are more than the greatest limit, so the cut at 2000 can be seen. Their entry
  // times all differ.
  for (int i = 0; i < 2100; ++i) many.push_back(trade("M", 10'000 + i, 1));
  add_trades("coin_trades", many);
  auto count = [&](nlohmann::json args) {
    args["module"] = "coin";
    args["cacheKey"] = "M";
    auto a = call("query_run_trades", args);
    EXPECT_TRUE(a.resolved) << a.value.dump();
    return a.value["rows"].size();
  };
  // A missing or null limit means 500, 0 is raised to 1 and 5000 is cut to 2000.
  EXPECT_EQ(count(nlohmann::json::object()), 500u);
  EXPECT_EQ(count({{"limit", nullptr}}), 500u);
  EXPECT_EQ(count({{"limit", 0}}), 1u);
  EXPECT_EQ(count({{"limit", 5000}}), 2000u);
  // Negative, fractional and text limits are refused rather than adjusted, with a plain string in
  // place of an object with a code.
  for (const nlohmann::json& bad : {nlohmann::json(-1), nlohmann::json(1.5), nlohmann::json("5")}) {
    auto a = call("query_run_trades", {{"module", "coin"}, {"cacheKey", "M"}, {"limit", bad}});
    EXPECT_FALSE(a.resolved);
    EXPECT_TRUE(a.value.is_string());
  }
  // "bond" and "cb" read the same trades, unfiltered.
  EXPECT_EQ(page({{"module", "bond"}})["rows"], page({{"module", "cb"}})["rows"]);
}

TEST_F(LocalTrades, RunRecordedWithoutTradesIsAnEmptyLocalPage) {
  {
    // The state row alone makes the run known, without any trade. The block ends this connection
    // before the command runs.
    auto d = db();
    upsert_trades_sync_state(d, "coin_trades", "EMPTY", std::nullopt);
  }
  // Nobody is signed in: a remote call would fail with NOT_LOGGED_IN.
  auto a = call("query_run_trades", {{"module", "coin"}, {"cacheKey", "EMPTY"}});
  ASSERT_TRUE(a.resolved) << a.value.dump();
  EXPECT_EQ(a.value.dump(), R"({"rows":[],"has_more":false,"next_cursor":""})");
  // The counterpart: a run without a state row does go to the service and fails there, so the
  // answer above cannot have come from a request.
  auto remote = call("query_run_trades", {{"module", "coin"}, {"cacheKey", "UNKNOWN"}});
  ASSERT_FALSE(remote.resolved);
  EXPECT_EQ(remote.value["code"], "NOT_LOGGED_IN");
  // A cursor without ":" is the service's own: its pages come from the service, even for a known run.
  auto service_cursor =
      call("query_run_trades", {{"module", "coin"}, {"cacheKey", "EMPTY"}, {"cursor", "run/2"}});
  ASSERT_FALSE(service_cursor.resolved);
  EXPECT_EQ(service_cursor.value["code"], "NOT_LOGGED_IN");
}

// ---- remote pages ------------------------------------------------------------------------------------

class RemoteTrades : public support_sync::SyncFixture {
 protected:
  // The constructor runs before SetUp, so the service with six trades per run is already in place
  // when the base fixture is set up.
  RemoteTrades() {
    peers::SyncDataOptions o;
    o.trades_per_run = 6;
    sync = std::make_shared<peers::FakeSyncService>(peers::generate_sync_data(7, o));
  }
  std::string key;
  // The trades of the run in the order its pages must give them.
  std::vector<nlohmann::json> served;

  void SetUp() override {
    SyncFixture::SetUp();
    const peers::FakeSyncData data = sync->data();
    for (const auto& row : data.trade_tables.at("coin_trades")) {
      // The first row chooses the run. The rows of that run are then collected wherever they stand
      // in the table.
      if (key.empty()) key = row["cache_key"].get<std::string>();
      if (row["cache_key"] == key) served.push_back(row);
    }
    ASSERT_EQ(served.size(), 6u);
    // Sorted by entry time, then by direction, the order in which the local pages run too.
    std::stable_sort(served.begin(), served.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
      return std::make_pair(a["entry_ts"].get<int64_t>(), a["direction"].get<int64_t>()) <
             std::make_pair(b["entry_ts"].get<int64_t>(), b["direction"].get<int64_t>());
    });
  }
  support::CommandAnswer trades(nlohmann::json args = nlohmann::json::object()) {
    args["module"] = "coin";
    args["cacheKey"] = key;
    return support::call_command(app, command_table(), "query_run_trades", args);
  }
  // Counts all such requests so far, so an answer from the local table shows as an unchanged
  // number.
  std::size_t run_requests() { return requests_matching("cache_key=").size(); }
  // Looks at the state row, while stored_trades() counts the trades, so a test can notice when
  // only one of the two was written.
  bool stored() {
    auto db = open_backtest_db();
    return db.query_value<int64_t>("SELECT COUNT(*) FROM trades_sync_state WHERE cache_key = ?1", key) > 0;
  }
  int64_t stored_trades() {
    auto db = open_backtest_db();
    return db.query_value<int64_t>("SELECT COUNT(*) FROM coin_trades WHERE cache_key = ?1", key);
  }
};

TEST_F(RemoteTrades, OnePageRunIsStoredThenServedLocally) {
  // The limit is cut to 2000 before it is sent, as the request below shows. The reply holds the
  // whole run, so it may be stored.
  auto a = trades({{"limit", 5000}});
  ASSERT_TRUE(a.resolved) << a.value.dump();
  EXPECT_EQ(a.value["rows"].size(), 6u);
  EXPECT_EQ(a.value["has_more"], false);
  ASSERT_EQ(run_requests(), 1u);
  EXPECT_NE(requests_matching("/api/client/sync/coin_trades?cache_key=")[0].find("&cursor=&limit=2000"),
            std::string::npos);
  EXPECT_TRUE(stored());
  EXPECT_EQ(stored_trades(), 6);

  // Four of the six stored trades leave more to read, and the cursor now has the local form with a
  // colon.
  auto local = trades({{"limit", 4}});
  ASSERT_TRUE(local.resolved);
  EXPECT_EQ(run_requests(), 1u);
  EXPECT_EQ(local.value["rows"].size(), 4u);
  EXPECT_EQ(local.value["has_more"], true);
  EXPECT_NE(local.value["next_cursor"].get<std::string>().find(':'), std::string::npos);
}

TEST_F(RemoteTrades, SeveralPagesFollowTheServiceCursorAndAreNotStoredPiecemeal) {
  // Six trades at two a page make three requests. The first reply says there is more, so it is
  // only a part of the run and must not be stored.
  sync->set_page_cap(2);
  std::vector<nlohmann::ordered_json> rows;
  auto first = trades();
  ASSERT_TRUE(first.resolved) << first.value.dump();
  EXPECT_EQ(first.value["has_more"], true);
  EXPECT_FALSE(stored());
  for (const auto& r : first.value["rows"]) rows.push_back(r);

  // The mirror stores the run between two pages: the service's cursor still goes to the service.
  {
    auto db = open_backtest_db();
    std::vector<RunTradeRow> all = deserialize_run_trade_row(nlohmann::json(served));
    db.exec("BEGIN");
    insert_trade_rows(db, "coin_trades", all);
    // 123 serves as a mark: it is still there at the end only if the later pages did not write the
    // state row again.
    upsert_trades_sync_state(db, "coin_trades", key, 123);
    db.exec("COMMIT");
  }
  std::string cursor = first.value["next_cursor"];
  while (true) {
    auto next = trades({{"cursor", cursor}});
    ASSERT_TRUE(next.resolved) << next.value.dump();
    for (const auto& r : next.value["rows"]) rows.push_back(r);
    if (!next.value["has_more"].get<bool>()) break;
    cursor = next.value["next_cursor"];
  }
  EXPECT_EQ(run_requests(), 3u);
  // The cursor holds a slash, a plus and a space, and each must be escaped in the address. A bare
  // plus could be read as a space there.
  EXPECT_NE(requests_matching("cursor=run%2F2%2Bp%20q&limit=500").size(), 0u);
  ASSERT_EQ(rows.size(), 6u);
  // Comparing row by row shows that the pages join without a gap, a repeat or a change of order,
  // although the run was stored in between.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i]["entry_ts"], served[i]["entry_ts"]);
    EXPECT_EQ(rows[i]["direction"], served[i]["direction"]);
  }
  // The mirror's own state row is left as it wrote it.
  auto db = open_backtest_db();
  EXPECT_EQ(db.query_value<int64_t>("SELECT kline_max_ts FROM trades_sync_state WHERE cache_key = ?1", key),
            123);
}

// A reply with a missing or unreadable body is a JSON_ERROR. Status 500 becomes HTTP_ERROR, and
// the service's own code INTERNAL is not passed on as the code.
TEST_F(RemoteTrades, RepliesWithoutReadableRowsFailAndStoreNothing) {
  struct Case {
    peers::SyncFault fault;
    std::string code;
  } cases[] = {
      {{peers::SyncFault::MissingRows}, "JSON_ERROR"},
      {{peers::SyncFault::BadJson}, "JSON_ERROR"},
      {{peers::SyncFault::Status, 500, "INTERNAL"}, "HTTP_ERROR"},
  };
  for (const Case& c : cases) {
    sync->add_fault("cache_key=", c.fault);
    auto a = trades();
    ASSERT_FALSE(a.resolved);
    EXPECT_EQ(a.value["code"], c.code);
  }
  EXPECT_FALSE(stored());
  EXPECT_EQ(stored_trades(), 0);
}

// Here the service's code does reach the caller, and the app also gets an auth-kicked event.
TEST_F(RemoteTrades, KickedSessionIsAnnounced) {
  sync->add_fault("cache_key=", {peers::SyncFault::Status, 401, "SESSION_KICKED"});
  auto a = trades();
  ASSERT_FALSE(a.resolved);
  EXPECT_EQ(a.value["code"], "SESSION_KICKED");
  EXPECT_FALSE(app.events_named("auth-kicked").empty());
}

TEST_F(RemoteTrades, FailedWriteThroughStillReturnsThePage) {
  {
    auto db = open_backtest_db();
    // The trigger stays in the database file, so it also refuses the inserts made through the
    // command's own connection.
    db.exec("CREATE TRIGGER refuse BEFORE INSERT ON coin_trades BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  auto a = trades();
  ASSERT_TRUE(a.resolved) << a.value.dump();
  EXPECT_EQ(a.value["rows"].size(), 6u);
  EXPECT_TRUE(logged(log::Level::Warn, "trades write-through failed (" + key + "): SQLITE_ERROR: refused"));
  // The state row must not outlive the refused trades. If it did, the run would count as known and
  // the next call would answer from a table without its trades.
  EXPECT_FALSE(stored());
  EXPECT_TRUE(trades().resolved);
  EXPECT_EQ(run_requests(), 2u);  // still unknown: fetched again
}

}  // namespace
}  // namespace corvane::query_test
