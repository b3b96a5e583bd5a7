// The queries over a mirror filled by a real sync pass from the fake signal service.

#include <cmath>
#include <set>

#include "query_fixture.hpp"
#include "sync/sync_fixture.hpp"

namespace corvane::query_test {
namespace {

// Runs one sync pass from the fake signal service into the local mirror, then calls the query
// commands and compares their answers with the rows the service holds. Each test syncs first and
// then takes sync->data(), so row counts and the Sharpe ratio are worked out from the served rows.
// ok() carries a command name and its arguments through the app and hands back the JSON answer for
// the checks. The first test covers counts, order and local reading. The second walks the five
// modules and ties the dashboard overview to the separate views.
class QueriesAfterSync : public support_sync::SyncFixture {
 protected:
  // A refused call is recorded as a failure with its answer printed, but the value is still
  // returned, so the test goes on to its later checks.
  nlohmann::ordered_json ok(const std::string& name, nlohmann::json args) {
    auto a = support::call_command(app, command_table(), name, std::move(args));
    EXPECT_TRUE(a.resolved) << name << ": " << a.value.dump();
    return a.value;
  }
};

TEST_F(QueriesAfterSync, RunsSignalsAndTradesComeFromTheMirror) {
  ASSERT_EQ(run_pass(), "");
  const auto data = sync->data();

  // 200 is the largest page the command gives, so the rows can equal the total only while the
  // generated table has no more than 200 runs.
  auto coin = ok("query_backtest_runs", {{"module", "coin"}, {"page", 1}, {"pageSize", 200}});
  EXPECT_EQ(coin["total"].get<std::size_t>(), data.run_tables.at("coin_runs").size());
  EXPECT_EQ(coin["rows"].size(), data.run_tables.at("coin_runs").size());
  // Starting from the greatest value lets the first row pass. Equal times are allowed, since two
  // runs may share created_at.
  int64_t previous = INT64_MAX;
  for (const auto& r : coin["rows"]) {
    EXPECT_LE(r["created_at"].get<int64_t>(), previous);
    previous = r["created_at"].get<int64_t>();
  }

  std::size_t convertible = 0;
  for (const auto& r : data.run_tables.at("bond_runs")) {
    const std::string symbol = r["symbol"];
    // rfind with position 0 tests the prefix alone, and the bool adds 0 or 1: "110001" and
    // "123456" count, "200001" does not. This is the filter the cb module applies to bond_runs.
    convertible += symbol.rfind("11", 0) == 0 || symbol.rfind("12", 0) == 0;
  }
  auto cb = ok("query_backtest_runs", {{"module", "cb"}, {"page", 1}, {"pageSize", 200}});
  EXPECT_EQ(cb["total"].get<std::size_t>(), convertible);
  // The followed sort joins a second database. It may reorder the runs but must neither drop nor
  // repeat one, so both counts stay those of the plain call.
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
  // Counted before the call, because the sync pass may itself have asked for trades by cache key.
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

// What each view shows, read from a mirror of the service's rows: every member a view displays has its
// value, for every market.
TEST_F(QueriesAfterSync, EveryViewHasItsValuesAfterASync) {
  ASSERT_EQ(run_pass(), "");
  const auto data = sync->data();
  // The order matters: overview[m] is compared with modules[m] below. The second name completes
  // the table names, as in model_signals_crypto, and bond and cb share one.
  const std::pair<const char*, const char*> modules[] = {
      {"coin", "crypto"}, {"agu", "stock"}, {"futures", "future"}, {"bond", "bond"}, {"cb", "bond"}};
  const char* timing_members[] = {"cache_key",   "strategy_name", "strategy_name_zh", "exchange",
                                  "symbol",      "interval",      "direction",        "entry_ts",
                                  "entry_price", "status",        "updated_at"};
  const char* summary_members[] = {"n_periods", "total_return", "simple_return", "ann_sharpe",
                                   "long_n",    "short_n",      "synced_at"};
  auto overview = ok("query_dashboard_overview", nlohmann::json::object());
  ASSERT_EQ(overview.size(), 5u);
  // Gathered over all markets and checked after the loop, so a status that is the same everywhere
  // fails the test.
  std::set<std::string> statuses;
  for (std::size_t m = 0; m < 5; ++m) {
    const auto [module, family] = modules[m];
    SCOPED_TRACE(module);
    const std::string portfolio_table = std::string("portfolio_backtest_") + family;

    auto timing = ok("query_timing_signals", {{"module", module}});
    // An empty list would let the loop below pass without checking anything.
    ASSERT_FALSE(timing.empty());
    for (const auto& s : timing) {
      for (const char* member : timing_members)
        EXPECT_FALSE(s[member].is_null()) << member << " " << s.dump();
      statuses.insert(s["status"].get<std::string>());
    }

    auto model = ok("query_model_signals", {{"module", module}});
    ASSERT_EQ(model.size(), data.signal_tables.at(std::string("model_signals_") + family).size());
    for (const auto& row : model) {
      // A JSON string has size 1, so these bounds also fail if a symbol list arrives as text
      // instead of an array.
      EXPECT_GE(row["long_symbols"].size(), 3u) << row.dump();
      EXPECT_GE(row["short_symbols"].size(), 2u) << row.dump();
      EXPECT_TRUE(row["synced_at"].is_string()) << row.dump();
    }

    // Several runs, newest first; each with every figure, the Sharpe ratio annualised from daily bars
    // whatever form its bar times take.
    auto view = ok("query_portfolio", {{"module", module}});
    const auto& summaries = view["summaries"];
    ASSERT_GE(summaries.size(), 2u);
    EXPECT_EQ(view["detail"].size(), data.signal_tables.at(portfolio_table).size());
    for (std::size_t i = 0; i < summaries.size(); ++i) {
      const auto& sum = summaries[i];
      for (const char* member : summary_members)
        EXPECT_FALSE(sum[member].is_null()) << member << " " << sum.dump();
      // Strictly less: newest first, and no run listed twice.
      if (i > 0) EXPECT_LT(sum["run_at"].get<std::string>(), summaries[i - 1]["run_at"].get<std::string>());
      std::vector<double> pnl;
      for (const auto& row : data.signal_tables.at(portfolio_table))
        if (row["run_at"] == sum["run_at"]) pnl.push_back(row["bar_pnl"].get<double>());
      // The sample variance divides by n - 1, so a single bar would give no ratio.
      ASSERT_GE(pnl.size(), 2u);
      double mean = 0, var = 0;
      for (double v : pnl) mean += v / static_cast<double>(pnl.size());
      for (double v : pnl) var += (v - mean) * (v - mean) / static_cast<double>(pnl.size() - 1);
      // Mean over sample deviation, times the root of 365.25 days. Bars of 0.01 and 0.03 have mean
      // 0.02 and variance 0.0002, so 1.4142 * 19.1115 gives about 27.03.
      EXPECT_NEAR(sum["ann_sharpe"].get<double>(), mean / std::sqrt(var) * std::sqrt(365.25), 1e-9)
          << sum["run_at"];
    }

    const auto& o = overview[m];
    EXPECT_EQ(o["module"], module);
    ASSERT_TRUE(o["portfolio"].is_object());
    // The overview shows the newest entry, which is the first one of the module's own view.
    EXPECT_EQ(o["portfolio"]["run_at"], summaries[0]["run_at"]);
    ASSERT_TRUE(o["model_signal"].is_object());
    EXPECT_EQ(o["model_signal"]["bar_time"], model[0]["bar_time"]);
    ASSERT_FALSE(o["latest_signals"].empty());
    for (const auto& s : o["latest_signals"])
      for (const char* member : timing_members)
        EXPECT_FALSE(s[member].is_null()) << member << " " << s.dump();
  }
  EXPECT_GE(statuses.size(), 2u);
}

}  // namespace
}  // namespace corvane::query_test
