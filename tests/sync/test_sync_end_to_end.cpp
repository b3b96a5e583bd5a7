// What a person does by hand with build/fake-signal-service and build/corvane-invoke, through the
// application's own command table, signed client and sync (nothing stands in for them): point the
// settings at the service, sign in, run sync_now, read the status.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "lib/dispatcher.hpp"
#include "support/command_calls.hpp"
#include "support/test_support.hpp"
#include "sync_fixture.hpp"

using namespace corvane;
using OJ = nlohmann::ordered_json;

namespace {

class SyncEndToEndTest : public ::testing::Test {
 protected:
  support::ScopedAppData app_data;
  support::ScopedCredentialStore creds;
  peers::FakeSyncService sync{peers::generate_sync_data(11, {.runs_per_table = 12, .trades_per_run = 5})};
  peers::FakeSignalService service{{sync.installer()}};
  support::RecordingApp app;

  void SetUp() override {
    forget_fulltable_unsupported();
    service.add_user(peers::demo_user());
  }
  void TearDown() override { forget_fulltable_unsupported(); }

  support::CommandAnswer call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    return support::call_command(app, command_table(), name, std::move(args));
  }

  // get_settings, then save_settings with api_base_url set to the service.
  void point_the_app_at_the_service() {
    auto settings = call("get_settings");
    ASSERT_TRUE(settings.resolved) << settings.value.dump();
    settings.value["api_base_url"] = service.base_url();
    auto saved = call("save_settings", {{"settings", settings.value}});
    ASSERT_TRUE(saved.resolved) << saved.value.dump();
  }

  // Signs in and waits for the pass that every sign-in starts.
  void sign_in() {
    auto login = call("auth_login", {{"email", peers::kDemoEmail}, {"password", peers::kDemoPassword}});
    ASSERT_TRUE(login.resolved) << login.value.dump();
    EXPECT_EQ(login.value["user"]["email"], peers::kDemoEmail);
    ASSERT_TRUE(app.wait_for_event("backtest-sync-done", 1, 30000)) << "the sign-in started no pass";
  }

  std::size_t served(const std::string& table) {
    auto d = sync.data();
    if (d.run_tables.count(table)) return d.run_tables[table].size();
    if (d.trade_tables.count(table)) return d.trade_tables[table].size();
    return d.signal_tables[table].size();
  }
};

}  // namespace

TEST_F(SyncEndToEndTest, SignInThenSyncNowFillsEveryTable) {
  point_the_app_at_the_service();
  sign_in();
  EXPECT_FALSE(app.events_named("trades-sync-progress").empty());
  app.clear_events();
  // Meanwhile the service has a new trade of one run.
  std::string changed_run;
  sync.edit([&](peers::FakeSyncData& d) {
    auto& run = d.run_tables["coin_runs"][0];
    changed_run = run["cache_key"];
    run["source_kline_max_ts"] = run["source_kline_max_ts"].get<int64_t>() + 3'600'000;
    auto trade = d.trade_tables["coin_trades"].back();
    trade["cache_key"] = changed_run;
    trade["entry_ts"] = 1'900'000'000'000;
    d.trade_tables["coin_trades"].push_back(trade);
  });

  auto now = call("sync_now");
  ASSERT_TRUE(now.resolved) << now.value.dump();
  EXPECT_TRUE(now.value.is_null());

  // One pass with its events, ending with the counts of all sixteen tables.
  auto done = app.events_named("backtest-sync-done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_TRUE(app.events_named("backtest-sync-error").empty());
  EXPECT_TRUE(app.events_named("trades-sync-error").empty());
  const OJ& counts = done[0].payload["counts"];
  ASSERT_EQ(counts.size(), 16u);
  for (auto it = counts.begin(); it != counts.end(); ++it)
    EXPECT_EQ(it.value(), served(it.key())) << it.key();
  std::set<std::string> progressed;
  for (const auto& e : app.events_named("backtest-sync-progress"))
    progressed.insert(e.payload["table"].get<std::string>());
  EXPECT_EQ(progressed.size(), 16u);
  auto trades_progress = app.events_named("trades-sync-progress");
  ASSERT_EQ(trades_progress.size(), 1u);  // the one run whose trades changed
  EXPECT_EQ(trades_progress[0].payload.dump(),
            R"({"done_runs":1,"rows":6,"table":"coin_trades","total_runs":1})");

  // The status shows every table filled and stamped.
  auto status = call("sync_get_status");
  ASSERT_TRUE(status.resolved) << status.value.dump();
  ASSERT_EQ(status.value.size(), 16u);
  for (const auto& entry : status.value) {
    const std::string table = entry["table_name"];
    EXPECT_EQ(entry["row_count"], served(table)) << table;
    EXPECT_TRUE(entry["last_sync_at"].is_number_integer()) << table;
  }
  auto db = open_backtest_db();
  for (auto t : TRADE_TABLES)
    EXPECT_EQ(db.query_value<int64_t>("SELECT COUNT(*) FROM " + std::string(t)),
              static_cast<int64_t>(served(std::string(t))));
  EXPECT_TRUE(is_trades_full_sync_done(db));
  EXPECT_EQ(db.query_value<int64_t>("SELECT COUNT(*) FROM coin_trades WHERE cache_key = ?1", changed_run), 6);

  // Every sync request was signed with the session of this sign-in.
  auto session = load_auth_session();
  ASSERT_TRUE(session);
  auto requests = service.requests();
  std::size_t sync_requests = 0;
  for (const auto& r : requests) {
    if (r.path.rfind("/api/client/sync/", 0) != 0) continue;
    ++sync_requests;
    EXPECT_EQ(r.header("Authorization"), "Bearer " + session->token) << r.target;
    EXPECT_EQ(r.header("X-Device-Id"), session->device_id) << r.target;
  }
  EXPECT_GE(sync_requests, 2 * 16u);  // two passes, each with four run tables and twelve signal tables
}

TEST_F(SyncEndToEndTest, TwoSyncNowCallsAtOnceMakeOnePass) {
  point_the_app_at_the_service();
  sign_in();
  app.clear_events();
  service.clear_requests();

  sync.add_fault("/api/client/sync/coin_runs?", {.kind = peers::SyncFault::Hold});
  auto first = support::start_command(app, command_table(), "sync_now");
  auto second = support::start_command(app, command_table(), "sync_now");
  // One of them holds the pass at its first request; the other finds the pass running and answers.
  support::eventually([&] { return sync.held_count() > 0; });
  ASSERT_EQ(sync.held_count(), 1);
  auto is_ready = [](std::future<support::CommandAnswer>& f) {
    return f.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready;
  };
  int answered = 0;  // 1: the first call answered while the pass is held, 2: the second
  for (int i = 0; i < 1000 && answered == 0; ++i) answered = is_ready(first) ? 1 : is_ready(second) ? 2 : 0;
  ASSERT_NE(answered, 0) << "neither call answered while the pass was held";
  auto& skipped = answered == 1 ? first : second;
  auto& running = answered == 1 ? second : first;
  auto skip = skipped.get();
  EXPECT_TRUE(skip.resolved);
  EXPECT_TRUE(skip.value.is_null());
  EXPECT_TRUE(app.events_named("backtest-sync-done").empty());

  sync.release_held();
  auto ran = support::answer_of(running, "sync_now");
  EXPECT_TRUE(ran.resolved) << ran.value.dump();
  EXPECT_TRUE(ran.value.is_null());
  EXPECT_EQ(app.events_named("backtest-sync-done").size(), 1u);
  EXPECT_EQ(service.targets_matching("/api/client/sync/coin_runs?since=0&").size(), 1u);
  EXPECT_EQ(service.targets_matching("/api/client/sync/model_signals_bond?").size(), 1u);
}
