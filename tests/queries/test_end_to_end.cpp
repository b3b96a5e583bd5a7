// The queries over a mirror filled by a real sync pass from the fake signal service.

#include "query_fixture.hpp"
#include "sync/sync_fixture.hpp"

namespace corvane::query_test {
namespace {

class QueriesAfterSync : public support_sync::SyncFixture {
 protected:
  nlohmann::ordered_json ok(const std::string& name, nlohmann::json args) {
    auto a = support::call_command(app, command_table(), name, std::move(args));
    EXPECT_TRUE(a.resolved) << name << ": " << a.value.dump();
    return a.value;
  }
};

TEST_F(QueriesAfterSync, RunsSignalsAndTradesComeFromTheMirror) {
  ASSERT_EQ(run_pass(), "");
  const auto data = sync->data();

  auto coin = ok("query_backtest_runs", {{"module", "coin"}, {"page", 1}, {"pageSize", 200}});
  EXPECT_EQ(coin["total"].get<std::size_t>(), data.run_tables.at("coin_runs").size());
  EXPECT_EQ(coin["rows"].size(), data.run_tables.at("coin_runs").size());
  int64_t previous = INT64_MAX;
  for (const auto& r : coin["rows"]) {
    EXPECT_LE(r["created_at"].get<int64_t>(), previous);
    previous = r["created_at"].get<int64_t>();
  }

  std::size_t convertible = 0;
  for (const auto& r : data.run_tables.at("bond_runs")) {
    const std::string symbol = r["symbol"];
    convertible += symbol.rfind("11", 0) == 0 || symbol.rfind("12", 0) == 0;
  }
  auto cb = ok("query_backtest_runs", {{"module", "cb"}, {"page", 1}, {"pageSize", 200}});
  EXPECT_EQ(cb["total"].get<std::size_t>(), convertible);
  auto followed = ok("query_backtest_runs",
                     {{"module", "cb"},
                      {"page", 1},
                      {"pageSize", 200},
                      {"sorts", nlohmann::json::array({nlohmann::json::array({"followed", "desc"}),
                                                       nlohmann::json::array({"win_rate", "asc"})})}});
  EXPECT_EQ(followed["total"], cb["total"]);
  EXPECT_EQ(followed["rows"].size(), cb["rows"].size());

  auto signals = ok("query_timing_signals", {{"module", "coin"}});
  EXPECT_EQ(signals.size(), data.signal_tables.at("coin_signals").size());

  // A mirrored run is read locally: no request for its trades.
  const std::string key = data.trade_tables.at("coin_trades").front()["cache_key"];
  std::size_t expected = 0;
  for (const auto& t : data.trade_tables.at("coin_trades")) expected += t["cache_key"] == key;
  const std::size_t before = requests_matching("cache_key=").size();
  auto trades = ok("query_run_trades", {{"module", "coin"}, {"cacheKey", key}});
  EXPECT_EQ(trades["rows"].size(), expected);
  EXPECT_EQ(trades["has_more"], false);
  EXPECT_EQ(requests_matching("cache_key=").size(), before);

  auto overview = ok("query_dashboard_overview", nlohmann::json::object());
  ASSERT_EQ(overview.size(), 5u);
  EXPECT_EQ(overview[0]["runs"]["count"].get<std::size_t>(), data.run_tables.at("coin_runs").size());
  EXPECT_LE(overview[0]["latest_signals"].size(), 3u);
}

}  // namespace
}  // namespace corvane::query_test
