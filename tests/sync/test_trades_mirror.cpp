/*
 * Checks how trades are copied from the sync service into backtest.db, either by scanning a whole
 * trade table behind a stored cursor or by fetching the trades of one run at a time. Tests shape
 * the fake service's data, page size and faults, call run_pass() and then read requests, events,
 * logs and tables. A failing trades stage sends trades-sync-error while the pass itself still
 * succeeds, and what the database holds decides where the next pass goes on. Two wrapping remotes
 * bring in a sign-out or a competing writer at a fixed request.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <thread>

#include "sync_fixture.hpp"
#include "utils/http_client.hpp"

using namespace corvane;
using corvane::support_sync::SyncFixture;
using J = nlohmann::json;
using std::chrono::milliseconds;

namespace {

class TradesMirrorTest : public SyncFixture {
 protected:
  // Every trade table already scanned: the families are mirrored run by run.
  void mark_all_scanned() {
    auto db = open_backtest_db();
    for (auto t : TRADE_TABLES) mark_fulltable_done(db, t);
  }
  std::vector<std::string> run_keys(const std::string& table) {
    std::vector<std::string> out;
    // auto takes a copy, which may be changed: operator[] is not const and would add an empty
    // entry for an unknown table.
    auto data = sync->data();
    for (const auto& r : data.run_tables[table]) out.push_back(r["cache_key"].get<std::string>());
    return out;
  }
  std::vector<std::string> signal_keys(const std::string& table) {
    std::vector<std::string> out;
    auto data = sync->data();
    for (const auto& r : data.signal_tables[table]) out.push_back(r["cache_key"].get<std::string>());
    return out;
  }
  // Retry waits start at one second, so this cut drops the short page pauses and keeps the
  // backoff.
  std::vector<milliseconds> long_waits() {
    std::vector<milliseconds> out;
    for (auto w : sleeper->waits())
      if (w >= milliseconds(1000)) out.push_back(w);
    return out;
  }
};

// Signs out as soon as the signal tables are done, as a sign-out during a pass does.
class SignOutAfterSignals final : public SyncRemote {
 public:
  explicit SignOutAfterSignals(AppHandle& app) : inner_(app) {}
  bool has_session() override { return inner_.has_session(); }
  J get_json(const std::string& path) override {
    J reply = inner_.get_json(path);
    // The session goes only after the reply is in hand, so the last signal table still receives
    // its page and the pass meets the sign-out on its way to the trades.
    if (path.find("/model_signals_bond?") != std::string::npos) clear_auth_session();
    return reply;
  }

 private:
  ServiceClientSyncRemote inner_;
};

// As the pages of one run come back, another connection (a page's write-through of run trades, say)
// takes backtest.db's write lock and keeps it a moment: the mirror stores the run while it is held.
class WriterBesideRun final : public SyncRemote {
 public:
  WriterBesideRun(AppHandle& app, std::string key) : inner_(app), key_(std::move(key)) {}
  ~WriterBesideRun() override {
    if (writer_.joinable()) writer_.join();
  }
  bool has_session() override { return inner_.has_session(); }
  J get_json(const std::string& path) override {
    J reply = inner_.get_json(path);
    // joinable() also tells whether the writer was started, so a later page of the same run starts
    // no second one.
    if (!writer_.joinable() && path.find("cache_key=" + key_ + "&") != std::string::npos) {
      // The reply is held back until the other connection has its lock; without this handshake the
      // mirror could store the run first and the two would not collide.
      std::promise<void> holding;
      std::future<void> held = holding.get_future();
      writer_ = std::thread([holding = std::move(holding)]() mutable {
        auto db = open_backtest_db();
        // IMMEDIATE takes the write lock at BEGIN; a plain BEGIN would wait for the first write.
        db.exec("BEGIN IMMEDIATE");
        db.exec("INSERT OR REPLACE INTO mirror_meta (key, value) VALUES ('another_writer', '1')");
        holding.set_value();
        std::this_thread::sleep_for(milliseconds(300));
        db.exec("COMMIT");
      });
      held.wait();
    }
    return reply;
  }

 private:
  ServiceClientSyncRemote inner_;
  std::string key_;
  std::thread writer_;
};

}  // namespace

TEST(TradesErrors, TransientAndRefusals) {
  struct Case {
    AppError e;
    bool transient;
    bool refusal;
  };
  // Transient errors are retried, refusals turn a scan into per-run fetching, and a scan error
  // that is neither fails the stage. No case is both. HTTP errors are told apart by the status in
  // the message, since their code is the same: 503 is transient, 404 and 400 are refusals, 407 and
  // 429 are neither.
  const std::vector<Case> cases = {
      {{"NETWORK_ERROR", "error sending request"}, true, false},
      {{"HTTP_ERROR", "HTTP 503: unknown"}, true, false},
      {{"HTTP_ERROR", "HTTP 404: CACHE_KEY_REQUIRED"}, false, true},
      {{"HTTP_ERROR", "HTTP 400: unknown"}, false, true},
      {{"HTTP_ERROR", "HTTP 407: unknown"}, false, false},
      {{"HTTP_ERROR", "HTTP 429: RATE_LIMITED"}, false, false},
      {{"JSON_ERROR", "expected value at line 1 column 1"}, false, true},
      {{"NOT_LOGGED_IN", "未登录"}, false, false},
      {{"SESSION_KICKED", "x"}, false, false},
      {{"BAD_SIGNATURE", "x"}, false, false},
      {{"TIMESTAMP_SKEW", "x"}, false, false},
      {{"IO_ERROR", "Permission denied"}, false, false},
      {{"PROXY_ERROR", "x"}, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_transient_error(c.e), c.transient) << c.e.to_text();
    EXPECT_EQ(is_fulltable_refusal(c.e), c.refusal) << c.e.to_text();
  }
}

TEST_F(TradesMirrorTest, ARefusedScanSwitchesTheProcessToPerRunFetching) {
  sync->set_fulltable_supported(false, 404, "CACHE_KEY_REQUIRED");
  ASSERT_EQ(run_pass(), "");
  EXPECT_TRUE(logged(log::Level::Info,
                     "trades full-table scan unsupported for coin_trades (HTTP_ERROR: HTTP 404: "
                     "CACHE_KEY_REQUIRED), fallback to per-cache_key"));
  EXPECT_TRUE(fulltable_unsupported());
  // One scan request in total: the refusal met on coin_trades holds for the other trade tables
  // too.
  EXPECT_EQ(requests_matching("_trades?cursor=").size(), 1u);
  for (auto t : TRADE_TABLES) {
    EXPECT_FALSE(requests_matching(std::string(t) + "?cache_key=").empty()) << t;
    EXPECT_EQ(count("SELECT COUNT(*) FROM " + std::string(t)),
              static_cast<int64_t>(served_rows(std::string(t), true)));
  }
  auto db = open_backtest_db();
  EXPECT_TRUE(is_trades_full_sync_done(db));
  // The two marks are separate: run-by-run fetching completes the full sync without marking the
  // scan as done, which leaves the scan open to a later process.
  EXPECT_FALSE(is_fulltable_done(db, "coin_trades"));

  // Later passes of this process make no scan request at all.
  service->clear_requests();
  ASSERT_EQ(run_pass(), "");
  EXPECT_TRUE(requests_matching("_trades?cursor=").empty());

  // After a restart the scan is tried again.
  forget_fulltable_unsupported();
  // This clears the in-process flag, which is all a restart changes here; the database stays as it
  // is.
  service->clear_requests();
  ASSERT_EQ(run_pass(), "");
  EXPECT_EQ(requests_matching("/api/client/sync/coin_trades?cursor=").size(), 1u);
}

TEST_F(TradesMirrorTest, FailuresThatAreNotARefusalFailTheStageAndLeaveTheFlag) {
  struct Case {
    peers::SyncFault fault;
    std::string code;
  };
  const std::vector<Case> cases = {
      {{.kind = peers::SyncFault::Status, .status = 401, .error_code = "SESSION_KICKED"}, "SESSION_KICKED"},
      {{.kind = peers::SyncFault::Status, .status = 401, .error_code = "TIMESTAMP_SKEW"}, "TIMESTAMP_SKEW"},
      {{.kind = peers::SyncFault::Status, .status = 407}, "HTTP_ERROR"},
  };
  for (const auto& c : cases) {
    app.clear_events();
    sign_in();
    service->clear_requests();
    sync->add_fault("/api/client/sync/coin_trades?cursor=", c.fault);
    ASSERT_EQ(run_pass(), "") << c.code;
    auto names = event_names();
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[names.size() - 2], "trades-sync-error") << c.code;
    EXPECT_EQ(names.back(), "backtest-sync-done");
    EXPECT_EQ(last_event("trades-sync-error")["code"], c.code);
    EXPECT_FALSE(fulltable_unsupported()) << c.code;
    // Taking one of these errors for a refusal would switch the process to per-run fetching until
    // its restart, although the service never declined the scan.
    EXPECT_TRUE(requests_matching("cache_key=").empty()) << c.code;
    EXPECT_TRUE(logged(log::Level::Warn, "trades mirror sync failed: " + c.code + ": "));
  }
}

TEST_F(TradesMirrorTest, AScanReplyThatIsNotJsonCountsAsARefusal) {
  // The reply fails to parse as JSON_ERROR, which is_fulltable_refusal() accepts, so the pass
  // falls back and reports no stage error.
  sync->add_fault("/api/client/sync/coin_trades?cursor=", {.kind = peers::SyncFault::BadJson});
  ASSERT_EQ(run_pass(), "");
  EXPECT_TRUE(fulltable_unsupported());
  EXPECT_TRUE(app.events_named("trades-sync-error").empty());
  EXPECT_FALSE(requests_matching("coin_trades?cache_key=").empty());
}

TEST_F(TradesMirrorTest, ANetworkFailureIsRetriedThenFailsTheStageAndTheNextPassResumes) {
  sync->set_page_cap(4);
  // Six resets use up the first try and five retries. The waits double from 1 to 16 seconds, 31 in
  // all, before the stage gives up with two pages of four rows stored.
  sync->add_fault("/api/client/sync/coin_trades?cursor=all%2F8", {.kind = peers::SyncFault::Reset}, 6);
  ASSERT_EQ(run_pass(), "");
  EXPECT_EQ(requests_matching("/api/client/sync/coin_trades?cursor=all%2F8").size(), 6u);
  EXPECT_EQ(long_waits(),
            (std::vector<milliseconds>{milliseconds(1000), milliseconds(2000), milliseconds(4000),
                                       milliseconds(8000), milliseconds(16000)}));
  EXPECT_TRUE(logged(log::Level::Warn, "), retry 1/5 after 1s"));
  EXPECT_TRUE(logged(log::Level::Warn, "), retry 5/5 after 16s"));
  auto names = event_names();
  EXPECT_EQ(names[names.size() - 2], "trades-sync-error");
  EXPECT_EQ(last_event("trades-sync-error")["code"], "NETWORK_ERROR");
  EXPECT_EQ(names.back(), "backtest-sync-done");
  EXPECT_EQ(count("SELECT COUNT(*) FROM coin_trades"), 8);
  EXPECT_TRUE(requests_matching("stock_trades").empty());
  {
    auto db = open_backtest_db();
    EXPECT_EQ(load_trades_cursor(db, "coin_trades"), "all/8+p q");
    EXPECT_TRUE(is_fulltable_scanning(db, "coin_trades"));
    EXPECT_FALSE(is_trades_full_sync_done(db));
  }

  app.clear_events();
  service->clear_requests();
  ASSERT_EQ(run_pass(), "");
  // The stored cursor goes back percent-encoded: a raw + or space in "all/8+p q" could reach the
  // service as something else.
  EXPECT_EQ(requests_matching("/api/client/sync/coin_trades?")[0],
            "/api/client/sync/coin_trades?cursor=all%2F8%2Bp%20q&limit=2000");
  // rows counts this pass alone: 4 after its first page, though the table already held 8 rows
  // before it.
  EXPECT_EQ(payloads("trades-sync-progress").front().dump(),
            R"({"done_runs":0,"rows":4,"table":"coin_trades","total_runs":0})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM coin_trades"), 24);
  auto db = open_backtest_db();
  EXPECT_TRUE(is_fulltable_done(db, "coin_trades"));
  EXPECT_EQ(load_trades_cursor(db, "coin_trades"), "");
  EXPECT_TRUE(is_trades_full_sync_done(db));
}

TEST_F(TradesMirrorTest, ACursorThatComesBackCompletesTheScanWithAWarning) {
  sync->set_page_cap(4);
  // The scan asks with an empty cursor, all/4 and all/8, and is then pointed back to all/4, which
  // it has already used. It stops after these three requests instead of circling.
  sync->add_fault("/api/client/sync/coin_trades?cursor=all%2F8",
                  {.kind = peers::SyncFault::RepeatCursor, .cursor = "all/4+p q"}, 10);
  ASSERT_EQ(run_pass(), "");
  EXPECT_EQ(requests_matching("/api/client/sync/coin_trades?").size(), 3u);
  EXPECT_TRUE(logged(log::Level::Warn,
                     "trades mirror coin_trades: cursor all/4+p q came back within one paging loop"));
  auto db = open_backtest_db();
  EXPECT_TRUE(is_fulltable_done(db, "coin_trades"));
}

TEST_F(TradesMirrorTest, CompletingAScanIsOneTransaction) {
  sync->set_page_cap(4);
  {
    auto db = open_backtest_db();
    db.exec(
        "CREATE TRIGGER refuse_state BEFORE INSERT ON trades_sync_state BEGIN SELECT RAISE(ABORT, 'state "
        "write "
        "refused'); END");
  }
  ASSERT_EQ(run_pass(), "");
  EXPECT_EQ(last_event("trades-sync-error").dump(),
            R"({"code":"SQLITE_ERROR","message":"state write refused"})");
  auto db = open_backtest_db();
  EXPECT_FALSE(is_fulltable_done(db, "coin_trades"));
  // 24 rows at four a page make six pages; the sixth was asked for with all/20. Its rows are
  // stored, but the cursor is not cleared and the table is not marked done, so nothing claims
  // completion without the run states.
  EXPECT_EQ(load_trades_cursor(db, "coin_trades"), "all/20+p q");
  EXPECT_EQ(db.query_value<int64_t>("SELECT COUNT(*) FROM coin_trades"), 24);
}

// A scan stopped after its first page while the service changes behind its cursor: the run that
// changed is left pending by the scan's completion and mirrored by the next pass, and the full sync is
// never reported while one of its trades is missing.
TEST_F(TradesMirrorTest, RunsThatChangeBehindTheCursorOfAStoppedScanStayPendingUntilStored) {
  // The first run in the scan's order (cache key, entry time), and a new run whose key sorts before it.
  auto first_run = [](peers::FakeSyncData& d) -> J& {
    auto& runs = d.run_tables["coin_runs"];
    return *std::min_element(runs.begin(), runs.end(), [](const J& a, const J& b) {
      return a["cache_key"].get<std::string>() < b["cache_key"].get<std::string>();
    });
  };
  auto add_run_before_it = [&](peers::FakeSyncData& d, bool stamped) {
    // A copy, since push_back() below may move the elements and leave a reference dangling.
    J run = first_run(d);
    const std::string key = "adx_trend_binance_BTCUSDT_1h_2.00_1.00_1668464000000_1700000000000";
    run["cache_key"] = key;
    run["strategy_name"] = "adx_trend";
    run["total_trades"] = 20;
    if (!stamped) run.erase("source_kline_max_ts");
    d.run_tables["coin_runs"].push_back(run);
    for (int k = 0; k < 20; ++k)
      d.trade_tables["coin_trades"].push_back(
          J{{"cache_key", key},
            {"entry_ts", 1'690'000'000'000 + int64_t{k} * 86'400'000},
            {"entry_price", 37000.0},
            {"exit_ts", 1'690'000'000'000 + int64_t{k} * 86'400'000 + 7'200'000},
            {"exit_price", 37370.0},
            {"direction", -1},
            {"pnl_pct", 0.01},
            {"is_win", 1},
            {"exit_reason", "tp"}});
  };
  struct Case {
    std::string name;
    std::function<void(peers::FakeSyncData&)> edit;
  };
  const std::vector<Case> cases = {
      {"new run before the cursor", [&](peers::FakeSyncData& d) { add_run_before_it(d, true); }},
      {"new run without a stamp before the cursor",
       [&](peers::FakeSyncData& d) { add_run_before_it(d, false); }},
      {"run before the cursor re-run over a longer history",
       [&](peers::FakeSyncData& d) {
         J& run = first_run(d);
         // One hour is added to the stamp, so it no longer equals the one the scan kept for this
         // run.
         run["source_kline_max_ts"] = run["source_kline_max_ts"].get<int64_t>() + 3'600'000;
         const std::string key = run["cache_key"];
         auto& trades = d.trade_tables["coin_trades"];
         const J model =
             *std::find_if(trades.begin(), trades.end(), [&](const J& t) { return t["cache_key"] == key; });
         for (int k = 1; k <= 3; ++k) {
           J older = model;
           // The new trades enter one, two and three days before the model, which puts them ahead
           // of rows the scan has already passed.
           older["entry_ts"] = model["entry_ts"].get<int64_t>() - k * 86'400'000;
           older["exit_ts"] = older["entry_ts"].get<int64_t>() + 3'600'000;
           trades.push_back(older);
         }
       }},
  };
  // Taken once before the loop, because the edits change the service's data and would otherwise
  // add up from case to case.
  const peers::FakeSyncData original = sync->data();
  // The -wal and -shm files go with the database, since in WAL mode committed rows can sit outside
  // the main file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case from an empty mirror and the original data.
    for (const char* suffix : {"", "-wal", "-shm"})
      std::filesystem::remove(app_data.app_dir() / (std::string("backtest.db") + suffix));
    sync->edit([&](peers::FakeSyncData& d) { d = original; });
    // Four rows a page; the request for the second page fails until the stage gives up.
    sync->set_page_cap(4);
    sync->add_fault("/api/client/sync/coin_trades?cursor=all%2F4", {.kind = peers::SyncFault::Reset}, 6);
    ASSERT_EQ(run_pass(), "");
    {
      auto db = open_backtest_db();
      ASSERT_TRUE(is_fulltable_scanning(db, "coin_trades"));
    }
    sync->edit(c.edit);

    // The scan resumes behind the change and completes; the changed run is still pending.
    ASSERT_EQ(run_pass(), "");
    {
      auto db = open_backtest_db();
      EXPECT_TRUE(is_fulltable_done(db, "coin_trades"));
      // Completion covers the runs as the scan first noted them. The changed run is left out and
      // counts as pending, which keeps the full sync open although the table itself is marked
      // done.
      EXPECT_EQ(count_pending_runs(db, MIRROR_MODULES[0]), 1);
      EXPECT_FALSE(is_trades_full_sync_done(db));
    }
    // The next pass mirrors it: every served trade is stored, and only now is the full sync done.
    ASSERT_EQ(run_pass(), "");
    auto db = open_backtest_db();
    std::size_t missing = 0;
    auto stored =
        db.prepare("SELECT 1 FROM coin_trades WHERE cache_key = ?1 AND entry_ts = ?2 AND direction = ?3");
    const peers::FakeSyncData served = sync->data();
    for (const J& t : served.trade_tables.at("coin_trades")) {
      stored.bind_all(t["cache_key"].get<std::string>(), t["entry_ts"].get<int64_t>(),
                      t["direction"].get<int64_t>());
      if (!stored.step()) ++missing;
      // SQLite refuses to bind new values to a statement that was stepped and not reset.
      stored.reset();
    }
    EXPECT_EQ(missing, 0u);
    EXPECT_EQ(count_pending_runs(db, MIRROR_MODULES[0]), 0);
    EXPECT_TRUE(is_trades_full_sync_done(db));
  }
}

// A file whose scan an older version began holds a cursor but no run stamps: the scan starts over.
TEST_F(TradesMirrorTest, AScanBegunWithoutRunStampsStartsOver) {
  {
    auto db = open_backtest_db();
    // mirror_meta keeps a table's scan cursor under the table's name. Writing it alone gives a
    // scan under way with no stamps, so resuming at all/8 could not tell which runs changed since
    // it began.
    set_mirror_meta(db, "coin_trades", "all/8+p q");
  }
  ASSERT_EQ(run_pass(), "");
  EXPECT_EQ(requests_matching("/api/client/sync/coin_trades?")[0],
            "/api/client/sync/coin_trades?cursor=&limit=2000");
  EXPECT_TRUE(
      logged(log::Level::Info, "trades full-table scan of coin_trades kept no run stamps, starting it over"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM coin_trades"),
            static_cast<int64_t>(served_rows("coin_trades", true)));
  auto db = open_backtest_db();
  EXPECT_TRUE(is_trades_full_sync_done(db));
}

TEST_F(TradesMirrorTest, PendingRunsAreMirroredOneByOneWithProgressAndSkips) {
  mark_all_scanned();
  auto keys = run_keys("coin_runs");
  // The second run in the order SQLite lists pending runs is refused once; learn that order first.
  std::vector<std::string> order;
  {
    ASSERT_EQ(run_pass(), "");
    for (const auto& r : requests_matching("/api/client/sync/coin_trades?cache_key=")) order.push_back(r);
  }
  ASSERT_GE(order.size(), 6u);
  // Make every coin run pending again.
  {
    auto db = open_backtest_db();
    // No WHERE: the other families become pending as well, which is why the progress events are
    // filtered by table below. 0 differs from the stamps the runs carry.
    db.exec("UPDATE trades_sync_state SET kline_max_ts = 0");
  }
  app.clear_events();
  service->clear_requests();
  // The & put back after the key keeps the fault from matching a longer key that starts the same
  // way.
  std::string second = order[1].substr(0, order[1].find("&cursor="));
  sync->add_fault(second + "&", {.kind = peers::SyncFault::Status, .status = 404, .error_code = "NOT_FOUND"});
  ASSERT_EQ(run_pass(), "");
  std::vector<nlohmann::ordered_json> coin;
  for (const auto& p : payloads("trades-sync-progress"))
    if (p["table"] == "coin_trades") coin.push_back(p);
  // Six runs but five events: a skipped run reports none. done_runs counts stored runs, so the
  // third run tried reports 2 done and 8 rows.
  ASSERT_EQ(coin.size(), 5u);
  EXPECT_EQ(coin[0]["done_runs"], 1);
  EXPECT_EQ(coin[1]["done_runs"], 2);
  EXPECT_EQ(coin[0]["total_runs"], 6);
  EXPECT_EQ(coin[0]["rows"], 4);
  EXPECT_EQ(coin[1]["rows"], 8);
  EXPECT_TRUE(logged(log::Level::Warn, "trades mirror skip run coin_trades ("));
  EXPECT_TRUE(logged(log::Level::Warn, "): HTTP_ERROR: HTTP 404: NOT_FOUND"));
  EXPECT_TRUE(logged(log::Level::Warn,
                     "trades mirror coin_trades: 1 runs failed this round (will retry next round)"));
  EXPECT_TRUE(
      logged(log::Level::Info, "trades mirror coin_trades: signal sweep refreshed 5/5 keys, 20 rows"));
  {
    auto db = open_backtest_db();
    // One skipped run is enough to hold back the full sync; the next pass fetches it again and
    // completes it.
    EXPECT_FALSE(is_trades_full_sync_done(db));
  }
  ASSERT_EQ(run_pass(), "");
  auto db = open_backtest_db();
  EXPECT_TRUE(is_trades_full_sync_done(db));
}

TEST_F(TradesMirrorTest, AServerErrorIsRetriedAndAllPagesOfARunAreStoredTogether) {
  mark_all_scanned();
  sync->set_page_cap(2);
  auto key = run_keys("bond_runs")[0];
  // At two rows a page this run's four trades need a second page, asked for with run/2. It fails
  // once and the retry brings the rest, so the stored rows and the recorded row_count both come to
  // 4.
  sync->add_fault("cache_key=" + url_encode_component(key) + "&cursor=run%2F2",
                  {.kind = peers::SyncFault::Status, .status = 503});
  ASSERT_EQ(run_pass(), "");
  EXPECT_EQ(long_waits(), std::vector<milliseconds>{milliseconds(1000)});
  EXPECT_TRUE(logged(log::Level::Warn,
                     "trades mirror request failed (HTTP_ERROR: HTTP 503: unknown), retry 1/5 after 1s"));
  auto db = open_backtest_db();
  EXPECT_EQ(db.query_value<int64_t>("SELECT COUNT(*) FROM bond_trades WHERE cache_key = ?1", key), 4);
  EXPECT_EQ(db.query_value<int64_t>("SELECT row_count FROM trades_sync_state WHERE cache_key = ?1", key), 4);
  EXPECT_TRUE(is_trades_full_sync_done(db));
}

TEST_F(TradesMirrorTest, ARunWithoutASourceStampStopsBeingPendingOnceStored) {
  mark_all_scanned();
  sync->edit([](peers::FakeSyncData& d) {
    d.run_tables["coin_runs"].push_back(J::parse(R"({"cache_key":"nostamp_k","created_at":5})"));
    d.trade_tables["coin_trades"].push_back(
        J::parse(R"({"cache_key":"nostamp_k","entry_ts":1,"direction":1})"));
  });
  {
    auto db = open_backtest_db();
    // The 5 equals the run's created_at, which does not pass for a source stamp: the run is
    // fetched again, as the stored state turning to -1 below shows.
    db.exec(
        "INSERT INTO trades_sync_state (cache_key, last_sync_at, row_count, kline_max_ts) VALUES "
        "('nostamp_k', 1, 0, 5)");
  }
  ASSERT_EQ(run_pass(), "");
  {
    auto db = open_backtest_db();
    // -1 stands for a run stored without a source stamp. With it in place the run no longer counts
    // as pending and the next pass does not ask for it.
    EXPECT_EQ(
        db.query_value<int64_t>("SELECT kline_max_ts FROM trades_sync_state WHERE cache_key = 'nostamp_k'"),
        -1);
    EXPECT_EQ(count_pending_runs(db, MIRROR_MODULES[0]), 0);
    EXPECT_TRUE(is_trades_full_sync_done(db));
  }
  service->clear_requests();
  ASSERT_EQ(run_pass(), "");
  EXPECT_TRUE(requests_matching("cache_key=nostamp_k").empty());
}

TEST_F(TradesMirrorTest, ASessionEndingErrorStopsTheFamily) {
  mark_all_scanned();
  // The fault lets two requests through and answers the third. Unlike a 404, which skips one run,
  // this error ends the stage: no fourth request, no later family, and the two runs stored before
  // it keep their state.
  sync->add_fault("/api/client/sync/stock_trades?cache_key=",
                  {.kind = peers::SyncFault::Status, .status = 401, .error_code = "BAD_SIGNATURE"}, 1, 2);
  ASSERT_EQ(run_pass(), "");
  EXPECT_EQ(last_event("trades-sync-error").dump(),
            R"({"code":"BAD_SIGNATURE","message":"登录状态已失效，请重新登录"})");
  EXPECT_EQ(requests_matching("/api/client/sync/stock_trades?cache_key=").size(), 3u);
  EXPECT_TRUE(requests_matching("future_trades").empty());
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM trades_sync_state WHERE cache_key IN (SELECT cache_key FROM stock_runs)"),
      2);
  auto db = open_backtest_db();
  EXPECT_FALSE(is_trades_full_sync_done(db));
}

TEST_F(TradesMirrorTest, ASignOutDuringThePassSkipsTheTradesMirror) {
  app.manage(
      std::make_shared<SyncDeps>(SyncDeps{std::make_shared<SignOutAfterSignals>(app), clock, sleeper}));
  ASSERT_EQ(run_pass(), "");
  // The sign-out is no error to the pass: the trades stage is left out without an event of its
  // own, and the sixteen table counts are still reported.
  EXPECT_TRUE(requests_matching("_trades").empty());
  EXPECT_TRUE(app.events_named("trades-sync-progress").empty());
  EXPECT_TRUE(app.events_named("trades-sync-error").empty());
  EXPECT_EQ(last_event("backtest-sync-done")["counts"].size(), 16u);
  auto db = open_backtest_db();
  EXPECT_EQ(
      db.query_optional<std::string>("SELECT value FROM mirror_meta WHERE key = 'trades_full_sync_done'"),
      std::nullopt);
}

TEST_F(TradesMirrorTest, ARepeatedRunCursorStoresWhatCameAndGoesOn) {
  mark_all_scanned();
  // One row a page: the empty cursor, run/1 and run/2 bring three rows, then run/1 comes back. The
  // three rows are kept and no stage error follows.
  sync->set_page_cap(1);
  auto key = run_keys("future_runs")[0];
  // The third page of this run points back at the second one.
  sync->add_fault("cache_key=" + url_encode_component(key) + "&cursor=run%2F2",
                  {.kind = peers::SyncFault::RepeatCursor, .cursor = "run/1+p q"}, 10);
  ASSERT_EQ(run_pass(), "");
  EXPECT_TRUE(logged(log::Level::Warn,
                     "trades mirror future_trades: cursor run/1+p q came back within one paging loop"));
  auto db = open_backtest_db();
  EXPECT_EQ(db.query_value<int64_t>("SELECT COUNT(*) FROM future_trades WHERE cache_key = ?1", key), 3);
  EXPECT_TRUE(app.events_named("trades-sync-error").empty());
}

TEST_F(TradesMirrorTest, ARunIsStoredWhileAnotherConnectionHoldsTheWriteLock) {
  mark_all_scanned();
  // A run without trades: its transaction reads (the count of its rows) before it writes, which SQLite
  // refuses at once, without waiting, while another connection holds the write lock.
  sync->edit([](peers::FakeSyncData& d) {
    d.run_tables["coin_runs"].push_back(
        J::parse(R"({"cache_key":"notrades_k","created_at":5,"source_kline_max_ts":9})"));
  });
  app.manage(std::make_shared<SyncDeps>(
      SyncDeps{std::make_shared<WriterBesideRun>(app, "notrades_k"), clock, sleeper}));
  ASSERT_EQ(run_pass(), "");
  // A collision with the writer may cost time but not the run.
  EXPECT_FALSE(logged(log::Level::Warn, "trades mirror skip run"));
  EXPECT_TRUE(app.events_named("trades-sync-error").empty());
  auto db = open_backtest_db();
  // A run without trades still records its source stamp, 9, or it would stay pending for good.
  EXPECT_EQ(
      db.query_value<int64_t>("SELECT kline_max_ts FROM trades_sync_state WHERE cache_key = 'notrades_k'"),
      9);
  // Shows that the other connection did write; otherwise the test could pass without a collision.
  EXPECT_EQ(db.query_value<std::string>("SELECT value FROM mirror_meta WHERE key = 'another_writer'"), "1");
  EXPECT_TRUE(is_trades_full_sync_done(db));
}
