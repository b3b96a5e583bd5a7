/*
 * Runs whole sync passes against a fake service and checks what they leave behind: events,
 * requests sent, rows and cursors in the local database, and log lines. A test first shapes the
 * served data, the page size or the faults, then calls run_pass, which gives an empty text for
 * success or for a skipped pass, and otherwise the error code. The run tables are read first and
 * stored page by page, while a signal table is replaced only once its download has ended. A
 * failure therefore leaves different traces depending on the stage it hits. Two tests without the
 * fixture check the parsing of HTTP error texts and of signal keys.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "support/test_support.hpp"
#include "sync_fixture.hpp"

using namespace corvane;
using corvane::support_sync::SyncFixture;
using J = nlohmann::json;
using OJ = nlohmann::ordered_json;

namespace {

class SyncPassTest : public SyncFixture {};

// A remote whose calls fail in a way no stage expects.
class ThrowingRemote final : public SyncRemote {
 public:
  // Must be true, since a pass without a session ends before it makes any call.
  bool has_session() override { return true; }
  // Throws a plain runtime_error, not an AppError, so the pass has no error code to take over and
  // must supply its own.
  J get_json(const std::string&) override { throw std::runtime_error("remote blew up"); }
};

}  // namespace

TEST(SyncPaths, HttpErrorTextsAreParsed) {
  EXPECT_EQ(http_error_status(AppError("HTTP_ERROR", "HTTP 404: INVALID_TABLE")), 404);
  EXPECT_EQ(http_error_service_code(AppError("HTTP_ERROR", "HTTP 404: INVALID_TABLE")), "INVALID_TABLE");
  EXPECT_EQ(http_error_service_code(AppError("HTTP_ERROR", "HTTP 500: unknown")), "unknown");
  // The text alone is not enough: the same message under another error code gives no status.
  EXPECT_FALSE(http_error_status(AppError("NETWORK_ERROR", "HTTP 404: x")));
  // A status needs three digits, so "HTTP 40" is not read as 40.
  EXPECT_FALSE(http_error_status(AppError("HTTP_ERROR", "HTTP 40: x")));
}

TEST_F(SyncPassTest, AFullPassMirrorsRunsSignalsAndTrades) {
  // The pass asks for 5000 rows, but the service now sends at most 4 at a time, so six rows need a
  // second page and the cursors come into play.
  sync->set_page_cap(4);
  ASSERT_EQ(run_pass(), "");

  auto names = event_names();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "backtest-sync-done");
  EXPECT_EQ(app.events_named("backtest-sync-done").size(), 1u);
  EXPECT_TRUE(app.events_named("backtest-sync-error").empty());
  EXPECT_TRUE(app.events_named("trades-sync-error").empty());

  OJ counts = last_event("backtest-sync-done")["counts"];
  ASSERT_EQ(counts.size(), 16u);
  // The empty text sorts before every table name, so the first comparison holds. OJ keeps the
  // order in which keys arrive, so the loop sees the order of the payload itself.
  std::string prev;
  for (auto it = counts.begin(); it != counts.end(); ++it) {
    EXPECT_LT(prev, it.key());  // ascending keys
    prev = it.key();
    EXPECT_EQ(it.value().get<uint64_t>(), served_rows(it.key())) << it.key();
  }
  for (auto t : RUN_TABLES)
    EXPECT_EQ(count("SELECT COUNT(*) FROM " + std::string(t)),
              static_cast<int64_t>(served_rows(std::string(t))));
  for (const auto& s : SIGNAL_TABLES)
    EXPECT_EQ(count("SELECT COUNT(*) FROM " + std::string(s.table)),
              static_cast<int64_t>(served_rows(std::string(s.table))));
  for (auto t : TRADE_TABLES)
    EXPECT_EQ(count("SELECT COUNT(*) FROM " + std::string(t)),
              static_cast<int64_t>(served_rows(std::string(t), true)));

  // Paging of the run tables: since/after_key of the last row, limit 5000.
  auto run_requests = requests_matching("/api/client/sync/coin_runs?");
  ASSERT_EQ(run_requests.size(), 2u);  // 6 rows, 4 a page
  EXPECT_EQ(run_requests[0], "/api/client/sync/coin_runs?since=0&after_key=&limit=5000");
  // The second request starts from the last row of the first page, by its created_at and its
  // cache_key together.
  EXPECT_TRUE(run_requests[1].starts_with("/api/client/sync/coin_runs?since=1700000060&after_key="))
      << run_requests[1];
  // The first request has an empty cursor. The second sends back the cursor sig/4+p q, whose
  // slash, plus and space would otherwise change the meaning of the query.
  EXPECT_EQ(requests_matching("/api/client/sync/coin_signals?cursor=&limit=5000").size(), 1u);
  // Signal cursors travel percent-encoded.
  EXPECT_EQ(requests_matching("/api/client/sync/coin_signals?cursor=sig%2F4%2Bp%20q&limit=5000").size(), 1u);
  // The trades arrived by full-table scans only.
  EXPECT_TRUE(requests_matching("cache_key=").empty());
  EXPECT_EQ(requests_matching("/api/client/sync/coin_trades?cursor=&limit=2000").size(), 1u);

  auto db = open_backtest_db();
  EXPECT_TRUE(is_trades_full_sync_done(db));
  for (auto t : TRADE_TABLES) EXPECT_TRUE(is_fulltable_done(db, t));
  // Four trade tables with six runs each make 24. A full-table scan marks the runs as synced
  // without a row count of their own, hence the NULLs.
  EXPECT_EQ(db.query_value<int64_t>("SELECT COUNT(*) FROM trades_sync_state WHERE row_count IS NULL"), 24);
  // The stored cursor belongs to the last row of the last page, while row_count covers the whole
  // table: 6, not the 2 rows of the second page.
  auto [cursor_at, cursor_key, stamp, rows] = db.query_row<int64_t, std::string, int64_t, int64_t>(
      "SELECT last_created_at, last_cache_key, last_sync_at, row_count FROM sync_meta WHERE table_name = "
      "'coin_runs'");
  EXPECT_EQ(cursor_at, 1700000120);
  EXPECT_FALSE(cursor_key.empty());
  EXPECT_EQ(stamp, 1700100000);
  EXPECT_EQ(rows, 6);

  // Progress: run tables report fetched totals, scans report rows with zero runs.
  auto progress = payloads("backtest-sync-progress");
  // Progress is reported after each page, so the first event shows 4 of the six rows.
  EXPECT_EQ(progress.front().dump(), R"({"fetched":4,"table":"coin_runs"})");
  auto trades_progress = payloads("trades-sync-progress");
  ASSERT_FALSE(trades_progress.empty());
  EXPECT_EQ(trades_progress.front().dump(),
            R"({"done_runs":0,"rows":4,"table":"coin_trades","total_runs":0})");
  // 100 ms between scan pages, never a real sleep.
  for (auto w : sleeper->waits()) EXPECT_EQ(w, std::chrono::milliseconds(100));
}

TEST_F(SyncPassTest, StoredSignalRowsKeepTheRemoteRowSortedUnderTextKeys) {
  // Six rows are served, but they come down to two keys. The number 5 and the text "5" both become
  // the key text 5.
  sync->edit([](peers::FakeSyncData& d) {
    d.signal_tables["coin_signals"] = {
        J::parse(R"({"entry_ts":5,"cache_key":"k","z":{"b":1,"a":[1.0,"x"]}})"),
        J::parse(R"({"entry_ts":"5","cache_key":"k","note":"later wins"})"),
        J::parse(R"({"entry_ts":1.5,"cache_key":""})"),
        J::parse(R"({"entry_ts":null,"cache_key":"k"})"),
        J::parse(R"({"cache_key":"k"})"),
        J::parse(R"({"entry_ts":true,"cache_key":"k"})"),
    };
  });
  ASSERT_EQ(run_pass(), "");
  // The event counts the rows downloaded, including those that are not stored. The row_count
  // checked at the end counts the stored ones.
  EXPECT_EQ(last_event("backtest-sync-done")["counts"]["coin_signals"], 6);
  auto db = open_backtest_db();
  // The second row replaces the first under (k, 5), and the row with 1.5 is kept although its
  // cache_key is empty. The rows whose entry_ts is null, absent or a boolean have no key text and
  // are dropped.
  EXPECT_EQ(db.query_value<int64_t>("SELECT COUNT(*) FROM coin_signals"), 2);
  // The row was served with entry_ts first; the stored text has its keys in sorted order, and
  // entry_ts keeps its JSON kind.
  EXPECT_EQ(
      db.query_value<std::string>("SELECT raw FROM coin_signals WHERE cache_key = 'k' AND entry_ts = '5'"),
      R"({"cache_key":"k","entry_ts":"5","note":"later wins"})");
  EXPECT_EQ(db.query_value<std::string>("SELECT entry_ts FROM coin_signals WHERE cache_key = ''"), "1.5");
  EXPECT_EQ(
      db.query_value<int64_t>("SELECT row_count FROM signal_sync_meta WHERE table_name = 'coin_signals'"), 2);
}

TEST(SignalKeys, KeyTextsFollowTheJsonKind) {
  struct Case {
    const char* row;
    std::optional<std::string> text;
  };
  // An empty text is a key, while {} stands for no key at all. Numbers keep their JSON form: 2.0
  // does not become 2, and the largest unsigned 64-bit value does not turn negative or lose
  // digits. A row that is not an object has no key either.
  const std::vector<Case> cases = {
      {R"({"k":"abc"})", "abc"}, {R"({"k":""})", ""},
      {R"({"k":-42})", "-42"},   {R"({"k":18446744073709551615})", "18446744073709551615"},
      {R"({"k":2.0})", "2.0"},   {R"({"k":1e20})", "1e20"},
      {R"({"k":null})", {}},     {R"({"k":false})", {}},
      {R"({"k":[1]})", {}},      {R"({"k":{}})", {}},
      {R"({"x":1})", {}},        {R"([1])", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(json_key_text(J::parse(c.row), "k"), c.text) << c.row;
}

TEST_F(SyncPassTest, WithoutASessionThePassIsEmptyAndOpensNothing) {
  sign_out();
  ASSERT_EQ(run_pass(), "");
  EXPECT_EQ(event_names(), std::vector<std::string>{"backtest-sync-done"});
  EXPECT_EQ(last_event("backtest-sync-done").dump(), R"({"counts":{}})");
  // The session is checked before the database is opened, so not even an empty file appears.
  EXPECT_FALSE(std::filesystem::exists(app_data.app_dir() / "backtest.db"));
  EXPECT_TRUE(sync_requests().empty());
}

TEST_F(SyncPassTest, AnUnreadableSessionFailsThePass) {
  spoil_session();
  std::string message;
  // The expected message is taken from the loader itself, so the test checks that the pass hands
  // it on unchanged without fixing its wording.
  try {
    load_auth_session();
  } catch (const AppError& e) {
    message = e.message;
  }
  EXPECT_EQ(run_pass(), "JSON_ERROR");
  EXPECT_EQ(last_event("backtest-sync-error"), (OJ{{"code", "JSON_ERROR"}, {"message", message}}));
  // The running flag must be cleared on failure too, or later passes would be skipped.
  EXPECT_FALSE(backtest_sync_running());
}

TEST_F(SyncPassTest, OnlyOnePassRunsAtATime) {
  // Holding the first request keeps the first pass running for as long as the test needs, so the
  // overlap does not depend on timing.
  sync->add_fault("/api/client/sync/coin_runs?", {.kind = peers::SyncFault::Hold});
  auto first = std::async(std::launch::async, [&] { return run_pass(); });
  // Once a request is held, the first pass surely owns the flag. Calling run_pass earlier could
  // let the second call win and wait on the held request itself.
  support::eventually([&] { return sync->held_count() > 0; });
  ASSERT_EQ(sync->held_count(), 1);
  EXPECT_TRUE(backtest_sync_running());

  EXPECT_EQ(run_pass(), "");  // skipped, reported as success
  EXPECT_TRUE(logged(log::Level::Info, "backtest sync already running, skipping"));
  EXPECT_TRUE(app.events_named("backtest-sync-done").empty());

  // Must come before first.get(), which waits for a pass that cannot end while its request is
  // held.
  sync->release_held();
  EXPECT_EQ(first.get(), "");
  EXPECT_EQ(app.events_named("backtest-sync-done").size(), 1u);
  EXPECT_FALSE(backtest_sync_running());

  // The flag is clear: the next request runs a pass of its own.
  service->clear_requests();
  EXPECT_EQ(run_pass(), "");
  EXPECT_EQ(app.events_named("backtest-sync-done").size(), 2u);
  EXPECT_FALSE(sync_requests().empty());
}

TEST_F(SyncPassTest, AnUnexpectedFailureIsReportedAndClearsTheFlag) {
  // Replaces the remote that the fixture set up and keeps its clock and sleeper.
  app.manage(std::make_shared<SyncDeps>(SyncDeps{std::make_shared<ThrowingRemote>(), clock, sleeper}));
  EXPECT_EQ(run_pass(), "INTERNAL_ERROR");
  EXPECT_EQ(last_event("backtest-sync-error").dump(),
            R"({"code":"INTERNAL_ERROR","message":"remote blew up"})");
  EXPECT_TRUE(app.events_named("backtest-sync-done").empty());
  EXPECT_FALSE(backtest_sync_running());
  // A skipped pass would return an empty text, so the error code shows that the flag was cleared.
  EXPECT_EQ(run_pass(), "INTERNAL_ERROR");  // a new pass ran, not a skip
  EXPECT_EQ(app.events_named("backtest-sync-error").size(), 2u);
}

// A pass hands the memory it freed back to the system as it ends, whether it succeeded or failed; a
// pass skipped because another runs has nothing to hand back.
TEST_F(SyncPassTest, APassHandsWhatItFreedBackAsItEnds) {
  // Only the growth of the counter matters, since earlier passes in the same process may have
  // raised it.
  std::size_t before = rt::freed_memory_returns();
  ASSERT_EQ(run_pass(), "");
  EXPECT_GT(rt::freed_memory_returns(), before);

  app.manage(std::make_shared<SyncDeps>(SyncDeps{std::make_shared<ThrowingRemote>(), clock, sleeper}));
  // Read again, because the successful pass above has already raised the counter.
  before = rt::freed_memory_returns();
  EXPECT_EQ(run_pass(), "INTERNAL_ERROR");
  EXPECT_GT(rt::freed_memory_returns(), before);
}

TEST_F(SyncPassTest, AFailingRunTableEndsThePassAndKeepsCommittedPages) {
  // Six rows at two a page make three pages, so a failure on the second leaves one page stored and
  // one never requested.
  sync->set_page_cap(2);
  // future_runs: the second page fails.
  sync->add_fault("/api/client/sync/future_runs?",
                  {.kind = peers::SyncFault::Status, .status = 502, .error_code = "BAD_GATEWAY"}, 1, 1);
  EXPECT_EQ(run_pass(), "HTTP_ERROR");
  EXPECT_EQ(last_event("backtest-sync-error").dump(),
            R"({"code":"HTTP_ERROR","message":"HTTP 502: BAD_GATEWAY"})");
  EXPECT_TRUE(app.events_named("backtest-sync-done").empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM coin_runs"), 6);
  EXPECT_EQ(count("SELECT COUNT(*) FROM stock_runs"), 6);
  // The first page stays, and its row_count in sync_meta agrees with it. The two tables read
  // before are complete.
  EXPECT_EQ(count("SELECT COUNT(*) FROM future_runs"), 2);
  EXPECT_EQ(count("SELECT row_count FROM sync_meta WHERE table_name = 'future_runs'"), 2);
  // bond_runs comes after the failing table and was never started, so it has no sync_meta row.
  // Signals and trades were not requested either.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_meta WHERE table_name = 'bond_runs'"), 0);
  EXPECT_TRUE(requests_matching("_signals").empty());
  EXPECT_TRUE(requests_matching("_trades").empty());

  // The next pass reads every run table from the beginning again.
  service->clear_requests();
  // The fault was set for a single request and is used up, so this pass succeeds.
  EXPECT_EQ(run_pass(), "");
  EXPECT_EQ(requests_matching("/api/client/sync/future_runs?")[0],
            "/api/client/sync/future_runs?since=0&after_key=&limit=5000");
}

TEST_F(SyncPassTest, APageThatFailsToStoreEndsThePassWhileTheNextIsInFlight) {
  sync->set_page_cap(2);
  {
    auto db = open_backtest_db();
    // The trigger lets two rows in and refuses the third, so the first page is stored and the
    // second fails on its first row.
    db.exec(
        "CREATE TRIGGER refuse_third BEFORE INSERT ON coin_runs WHEN (SELECT COUNT(*) FROM coin_runs) >= 2 "
        "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  }
  EXPECT_EQ(run_pass(), "SQLITE_ERROR");
  EXPECT_EQ(last_event("backtest-sync-error").dump(), R"({"code":"SQLITE_ERROR","message":"disk full"})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM coin_runs"), 2);
  EXPECT_EQ(count("SELECT row_count FROM sync_meta WHERE table_name = 'coin_runs'"), 2);
  EXPECT_TRUE(requests_matching("/api/client/sync/stock_runs?").empty());
  auto fetched = app.events_named("backtest-sync-progress");
  // The second page was requested but not stored, and no event was sent for it: progress counts
  // stored pages.
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0].payload.dump(), R"({"fetched":2,"table":"coin_runs"})");
}

TEST_F(SyncPassTest, RunPagesWithoutKeysOrProgressStopPaging) {
  // The keyless row comes last on purpose: it cannot be stored, but its created_at still moves the
  // cursor.
  sync->edit([](peers::FakeSyncData& d) {
    d.run_tables["coin_runs"] = {J::parse(R"({"cache_key":"a","created_at":10})"),
                                 J::parse(R"({"strategy_name":"keyless","created_at":20})")};
  });
  // A page whose has_more is true but whose last row does not move the cursor ends the table.
  sync->add_fault("/api/client/sync/coin_runs?", {.kind = peers::SyncFault::RepeatCursor, .cursor = "x"}, 5);
  ASSERT_EQ(run_pass(), "");
  auto requests = requests_matching("/api/client/sync/coin_runs?");
  // The first page moves the cursor from 0 to 20 with an empty key. The second reply leaves it
  // there, so paging stops although has_more is still true.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1], "/api/client/sync/coin_runs?since=20&after_key=&limit=5000");
  // The count includes the keyless row, and the table does not: 2 fetched, 1 stored.
  EXPECT_EQ(last_event("backtest-sync-done")["counts"]["coin_runs"], 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM coin_runs"), 1);
}

TEST_F(SyncPassTest, ARunPageThatDoesNotDecodeStoresNothing) {
  sync->add_fault("/api/client/sync/coin_runs?", {.kind = peers::SyncFault::MissingRows});
  EXPECT_EQ(run_pass(), "JSON_ERROR");
  EXPECT_EQ(last_event("backtest-sync-error").dump(),
            R"({"code":"JSON_ERROR","message":"invalid type: null, expected a sequence"})");
  // coin_runs is the first table read, so nothing was stored before it, and the failed page left
  // no cursor behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_meta"), 0);
}

TEST_F(SyncPassTest, ASignalTableNotDeployedIsRecordedAndTheRestGoesOn) {
  {
    // An old row is put in first, to show that a table the service does not know keeps its local
    // content.
    auto db = open_backtest_db();
    db.exec("INSERT INTO stock_signals (cache_key, entry_ts, raw) VALUES ('old', '1', '{}')");
  }
  sync->edit([](peers::FakeSyncData& d) { d.signal_tables.erase("stock_signals"); });
  ASSERT_EQ(run_pass(), "");
  auto counts = last_event("backtest-sync-done")["counts"];
  // A text takes the place of the number, so the payload still has all sixteen keys and its reader
  // must accept both kinds.
  EXPECT_EQ(counts["stock_signals"], "unknown_table");
  EXPECT_EQ(counts.size(), 16u);
  EXPECT_TRUE(logged(log::Level::Warn, "signal table stock_signals not deployed on server, skipping"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM stock_signals"), 1);
  EXPECT_GT(count("SELECT COUNT(*) FROM future_signals"), 0);
  EXPECT_GT(count("SELECT COUNT(*) FROM coin_trades"), 0);
}

TEST_F(SyncPassTest, ASignalTableFailingOnItsSecondPageStaysAsItWas) {
  {
    // The old row and its stamp of 5 are what must survive the failed download.
    auto db = open_backtest_db();
    db.exec("INSERT INTO coin_signals (cache_key, entry_ts, raw) VALUES ('old', '1', '{\"old\":1}')");
    db.exec(
        "INSERT INTO signal_sync_meta (table_name, cursor, last_sync_at, row_count) VALUES ('coin_signals', "
        "'', "
        "5, 1)");
  }
  sync->set_page_cap(3);
  sync->add_fault("/api/client/sync/coin_signals?", {.kind = peers::SyncFault::Reset}, 1, 1);
  // Unlike a table that is not deployed, a broken connection ends the whole pass.
  EXPECT_EQ(run_pass(), "NETWORK_ERROR");
  auto db = open_backtest_db();
  EXPECT_EQ(db.query_value<std::string>("SELECT raw FROM coin_signals"), R"({"old":1})");
  EXPECT_EQ(
      db.query_value<int64_t>("SELECT last_sync_at FROM signal_sync_meta WHERE table_name = 'coin_signals'"),
      5);
  // Three rows had arrived before the connection broke, yet none of them is in the table: a signal
  // table is not filled page by page as a run table is.
  EXPECT_EQ(last_event("backtest-sync-progress").dump(), R"({"fetched":3,"table":"coin_signals"})");
  EXPECT_TRUE(requests_matching("stock_signals").empty());
}

TEST_F(SyncPassTest, ARepeatedSignalCursorEndsTheDownloadWithAWarning) {
  sync->set_page_cap(2);
  // The third page sends back the cursor of the second request: a loop.
  sync->add_fault("/api/client/sync/coin_signals?cursor=sig%2F4",
                  {.kind = peers::SyncFault::RepeatCursor, .cursor = "sig/2+p q"}, 100);
  ASSERT_EQ(run_pass(), "");
  // The cursors sent are empty, sig/2+p q and sig/4+p q. The third reply names sig/2+p q again,
  // and following it would go round forever, so no fourth request is made.
  EXPECT_EQ(requests_matching("/api/client/sync/coin_signals?").size(), 3u);
  EXPECT_TRUE(
      logged(log::Level::Warn, "sync of coin_signals: cursor sig/2+p q came back within one paging loop"));
  // The loop is not an error: the rows of all three pages, 2, 2 and 1, are stored.
  EXPECT_EQ(count("SELECT COUNT(*) FROM coin_signals"), 5);
}

TEST_F(SyncPassTest, InitialSyncAfterLoginOnlyLogsAFailure) {
  sync->add_fault("/api/client/sync/coin_runs?",
                  {.kind = peers::SyncFault::Status, .status = 401, .error_code = "SESSION_KICKED"});
  // Returns normally although the pass failed; the failure shows only in the log and the events.
  run_initial_sync_after_login(app);
  EXPECT_TRUE(logged(
      log::Level::Warn,
      "initial backtest sync after login failed: SESSION_KICKED: 账号已在其他设备登录，本机已被强制下线"));
  // The service's SESSION_KICKED becomes the error code itself instead of a general HTTP_ERROR,
  // and the application is told once through auth-kicked.
  EXPECT_EQ(last_event("backtest-sync-error")["code"], "SESSION_KICKED");
  EXPECT_EQ(app.events_named("auth-kicked").size(), 1u);
}
