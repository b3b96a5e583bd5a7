/*
 * Drives the scheduled backtest sync loop with a manual clock and checks when it starts a pass,
 * then checks the status list and the two sync commands. The loop runs on a real thread, and
 * CycleSleeper is the point where test and loop meet: it lets a set number of waits through and
 * then parks the loop. Events, requests and log records are read only after the thread has been
 * joined. Clock and database carry over between runs within one test.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "commands/sync_commands.hpp"
#include "lib/dispatcher.hpp"
#include "support/command_calls.hpp"
#include "sync_fixture.hpp"

using namespace corvane;
using corvane::support_sync::SyncFixture;
using OJ = nlohmann::ordered_json;
using std::chrono::milliseconds;

namespace {

// Lets the loop through a given number of 60-second waits (advancing the clock by the wait), then
// holds it until it is stopped. Shorter waits (page pauses) pass at once.
class CycleSleeper final : public rt::Sleeper {
 public:
  CycleSleeper(rt::ManualClock& clock, int cycles) : clock_(clock), left_(cycles) {}
  bool sleep_for(milliseconds d, std::stop_token stop) override {
    // A short pause neither moves the clock nor uses up a cycle, so the pages of a pass do not age
    // its stamp.
    if (d < std::chrono::seconds(60)) return !stop.stop_requested();
    std::unique_lock lk(mu_);
    if (left_ > 0) {
      --left_;
      ++done_;
      // The clock moves before the loop wakes, so its next check already sees the 60 seconds as
      // passed.
      clock_.advance_ms(d.count());
      cv_.notify_all();
      return !stop.stop_requested();
    }
    waiting_ = true;
    cv_.notify_all();
    // Nothing notifies this local variable and its predicate stays false, so only a stop request
    // ends the wait. It has to be condition_variable_any, the kind that takes a stop token;
    // waiting releases mu_, which lets wait_idle() get in.
    std::condition_variable_any cv;
    cv.wait(lk, stop, [] { return false; });
    return false;
  }
  // Waits until every allowed cycle has run and the loop sits in its next wait.
  bool wait_idle() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(20), [&] { return waiting_; });
  }
  int cycles_done() {
    std::lock_guard lk(mu_);
    return done_;
  }

 private:
  rt::ManualClock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_, as are done_ and waiting_, which the loop writes and the test reads from
  // different threads.
  int left_;
  int done_ = 0;
  bool waiting_ = false;
};

class SyncThreadTest : public SyncFixture {
 protected:
  // Runs the loop for `cycles` wake-ups on its own thread, then stops it.
  void run_cycles(int cycles) {
    // waiting_ is never set back, so a sleeper serves one run and each call builds its own; the
    // clock is shared and keeps its time between calls.
    auto cs = std::make_shared<CycleSleeper>(*clock, cycles);
    app.manage(std::make_shared<SyncDeps>(SyncDeps{nullptr, clock, cs}));
    rt::BackgroundThread thread = spawn_backtest_sync_thread(app);
    ASSERT_TRUE(cs->wait_idle());
    thread.stop();
    thread.join();
    EXPECT_EQ(cs->cycles_done(), cycles);
  }
};

}  // namespace

TEST(SyncSchedule, DueWhenTheStampIsHalfAnHourOldOrInTheFuture) {
  struct Case {
    int64_t now, stamp;
    bool due;
  };
  // The limit is 1800 seconds and counts as due: 1'700'001'800 - 1'700'000'000 is 1800, while one
  // second less is not.
  const std::vector<Case> cases = {
      {1'700'000'000, 0, true},
      {1'700'001'800, 1'700'000'000, true},
      {1'700'001'799, 1'700'000'000, false},
      {1'700'000'000, 1'700'000'000, false},
      {1'700'000'000, 1'700'000'001, true},  // the clock was set back
  };
  for (const auto& c : cases) EXPECT_EQ(backtest_sync_due(c.now, c.stamp), c.due) << c.now << " " << c.stamp;
}

TEST_F(SyncThreadTest, WithoutASessionTheThreadOnlyLooks) {
  sign_out();
  const std::size_t logged_before = logs.sink().records().size();  // the set-up's own records
  run_cycles(3);
  EXPECT_TRUE(sync_requests().empty());
  EXPECT_FALSE(std::filesystem::exists(app_data.app_dir() / "backtest.db"));
  EXPECT_TRUE(app.events().empty());
  EXPECT_EQ(logs.sink().records().size(), logged_before);
}

TEST_F(SyncThreadTest, APassStartsWhenTheStampIsStaleAndNotBefore) {
  run_cycles(2);  // first cycle syncs a new database, the second finds the stamp fresh
  EXPECT_EQ(app.events_named("backtest-sync-done").size(), 1u);
  EXPECT_EQ(requests_matching("/api/client/sync/coin_runs?").size(), 1u);

  // Start at T: the pass is stamped at T+60 s, and two cycles end at T+120 s. Adding 1680 s gives
  // T+1800 s, and the next wait T+1860 s, exactly 1800 s after the stamp.
  clock->advance_ms(1800'000 - 2 * 60'000);  // the next wait makes the stamp exactly 30 minutes old
  run_cycles(1);
  EXPECT_EQ(app.events_named("backtest-sync-done").size(), 2u);
}

TEST_F(SyncThreadTest, AStampFromTheFutureMakesThePassDue) {
  {
    auto db = open_backtest_db();
    db.exec("INSERT INTO sync_meta (table_name, last_sync_at) VALUES ('coin_runs', 1800000000)");
  }
  run_cycles(1);
  EXPECT_EQ(app.events_named("backtest-sync-done").size(), 1u);
}

TEST_F(SyncThreadTest, AFailedScheduledPassIsLoggedAndRetriedNextCycle) {
  sync->add_fault("/api/client/sync/coin_runs?", {.kind = peers::SyncFault::Status, .status = 500}, 1);
  run_cycles(2);
  EXPECT_TRUE(logged(log::Level::Warn, "scheduled backtest sync failed: HTTP_ERROR: HTTP 500: unknown"));
  EXPECT_EQ(app.events_named("backtest-sync-error").size(), 1u);
  EXPECT_EQ(app.events_named("backtest-sync-done").size(), 1u);  // the stamp was unchanged, so it tried again
}

// ---- status and commands --------------------------------------------------------------------------------

TEST_F(SyncFixture, StatusListsSixteenTablesInOrder) {
  auto empty = load_sync_status();
  ASSERT_EQ(empty.size(), 16u);
  EXPECT_EQ(empty[0], (SyncTableStatus{"coin_runs", 0, std::nullopt}));
  EXPECT_EQ(empty[4].table_name, "portfolio_backtest_crypto");
  EXPECT_EQ(empty[15].table_name, "model_signals_bond");
  EXPECT_EQ(json::to_string(empty[0]), R"({"table_name":"coin_runs","row_count":0,"last_sync_at":null})");

  ASSERT_EQ(run_pass(), "");
  auto after = load_sync_status();
  EXPECT_EQ(after[0], (SyncTableStatus{"coin_runs", 6, 1700100000}));
  EXPECT_EQ(after[8], (SyncTableStatus{"coin_signals", 5, 1700100000}));
  EXPECT_EQ(load_sync_status(), after);

  {
    auto db = open_backtest_db();
    // A NULL count reads as 0 and a NULL time as none, and a row under an unknown name adds no
    // entry to the sixteen.
    db.exec("UPDATE sync_meta SET row_count = NULL, last_sync_at = NULL WHERE table_name = 'stock_runs'");
    db.exec("INSERT INTO signal_sync_meta (table_name, row_count) VALUES ('something_else', 3)");
  }
  auto nulls = load_sync_status();
  EXPECT_EQ(nulls[1], (SyncTableStatus{"stock_runs", 0, std::nullopt}));
  EXPECT_EQ(nulls.size(), 16u);
  {
    auto db = open_backtest_db();
    // 2.5 cannot become an integer without loss, so SQLite keeps it as a real. Unlike NULL it is
    // not replaced by 0: the whole call fails.
    db.exec("UPDATE signal_sync_meta SET row_count = 2.5 WHERE table_name = 'coin_signals'");
  }
  try {
    load_sync_status();
    FAIL() << "expected SQLITE_ERROR";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code, "SQLITE_ERROR");
    EXPECT_EQ(e.message, "Invalid column type Real at index: 0, name: row_count");
  }
}

TEST_F(SyncFixture, CommandsResolveAndReject) {
  CommandTable table;
  register_sync_commands(table);
  ASSERT_NE(table.find("sync_now"), nullptr);
  EXPECT_EQ(table.find("sync_now")->kind, CommandTable::Kind::Async);
  EXPECT_EQ(table.find("sync_get_status")->kind, CommandTable::Kind::Sync);

  auto ok = support::call_command(app, table, "sync_now");
  EXPECT_TRUE(ok.resolved);
  EXPECT_TRUE(ok.value.is_null());
  auto status = support::call_command(app, table, "sync_get_status");
  ASSERT_TRUE(status.resolved);
  ASSERT_EQ(status.value.size(), 16u);
  EXPECT_EQ(status.value[0].dump(), R"({"table_name":"coin_runs","row_count":6,"last_sync_at":1700100000})");

  sync->add_fault("/api/client/sync/coin_runs?",
                  {.kind = peers::SyncFault::Status, .status = 403, .error_code = "FORBIDDEN"});
  auto failed = support::call_command(app, table, "sync_now");
  EXPECT_FALSE(failed.resolved);
  EXPECT_EQ(failed.value.dump(), R"({"code":"HTTP_ERROR","message":"HTTP 403: FORBIDDEN"})");
  // The rejection and the event carry the same JSON, so the caller and event listeners see one
  // error.
  EXPECT_EQ(last_event("backtest-sync-error").dump(), failed.value.dump());
}
