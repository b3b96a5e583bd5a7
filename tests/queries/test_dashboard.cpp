// The dashboard overview of all five modules, with paper accounts stored by the paper service.

#include <filesystem>

#include "query_fixture.hpp"
#include "services/paper/paper_account.hpp"
#include "services/paper/paper_service.hpp"

namespace corvane::query_test {
namespace {

// Seeds mirror tables and the paper database, then checks the array that the dashboard loader
// builds from them, one entry per module in a fixed order. Tests that depend on time load through
// a clock held at this instant, so window edges are exact to the millisecond. The empty and
// failing cases go through the command instead, to see how it resolves or rejects. Curve thinning
// is tested first on its own, and the paper test relies on its numbers.
constexpr int64_t kNow = 1'717'200'000'123;  // 2024-06-01 00:00:00.123 UTC

TEST(DownsampleCurve, KeepsEveryKthPointAndTheLast) {
  // The sizes fit a step of n / 120 rounded up, plus the last point if the step misses it. For 121
  // the step is 2 and index 120 is hit, giving 61; for 122 the last index, 121, is missed and
  // added, giving 62. For 10'000 the step is 84: 120 points plus the last make 121.
  struct Case {
    std::size_t n, kept;
  } cases[] = {{0, 0}, {1, 1}, {120, 120}, {121, 61}, {122, 62}, {250, 84}, {500, 101}, {10'000, 121}};
  for (const Case& c : cases) {
    std::vector<EquityPoint> pts;
    for (std::size_t i = 0; i < c.n; ++i) pts.push_back({int64_t(i) * 10, double(i)});
    auto out = downsample_curve(pts);
    ASSERT_EQ(out.size(), c.kept) << c.n;
    if (c.n == 0) continue;
    EXPECT_EQ(out.front(), pts.front());
    EXPECT_EQ(out.back(), pts.back()) << c.n;
  }
  std::vector<EquityPoint> pts;
  for (int i = 0; i < 500; ++i) pts.push_back({i, double(i)});
  auto out = downsample_curve(pts);
  // 500 points give step 5, so index 99 holds 495 and the added last point, 499, follows it.
  EXPECT_EQ(out[1].ts, 5);
  EXPECT_EQ(out[99].ts, 495);
}

class Dashboard : public QueryFixture {
 protected:
  rt::ManualClock clock{kNow};
  // Calls the loader directly with the fixed clock, bypassing the command.
  nlohmann::ordered_json overview() { return json::to_value(load_dashboard_overview(clock)); }
};

TEST_F(Dashboard, EmptyFolderGivesFiveEmptyOverviews) {
  auto a = call("query_dashboard_overview");
  ASSERT_TRUE(a.resolved) << a.value.dump();
  ASSERT_EQ(a.value.size(), 5u);
  const char* modules[] = {"coin", "agu", "futures", "bond", "cb"};
  // Comparing the dumped text also pins member order, and that absent parts are written as null
  // rather than left out.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(
        a.value[i].dump(),
        std::string(R"({"module":")") + modules[i] +
            R"(","runs":{"count":0,"avg_win_rate":null,"avg_total_return_pct":null,"avg_max_drawdown_pct":null,)"
            R"("best_sharpe":null,"latest_created_at":null},"signals_24h":0,"latest_signals":[],"portfolio":null,)"
            R"("model_signal":null,"paper":null})");
}

TEST_F(Dashboard, SignalWindowLatestSignalsAndConvertibleBonds) {
  const int64_t start = kNow - kDashboardWindowMs;
  auto sig = [](const std::string& symbol, std::optional<int64_t> ts) {
    return R"({"symbol":")" + symbol + "\"" + (ts ? R"(,"entry_ts":)" + std::to_string(*ts) : std::string()) +
           "}";
  };
  // B sits exactly on the window's start and counts, A is one millisecond too early, and E counts
  // although it lies in the future, hence 2. The latest list ignores the window: it takes the
  // three newest times, so A appears while D and the undated C do not.
  add_raw("coin_signals", {sig("A", start - 1), sig("B", start), sig("C", std::nullopt), sig("D", start - 5),
                           sig("E", kNow + 1000)});
  // All three rows count for bond, but only 110001 passes the convertible-bond rule for cb.
  add_raw("bond_signals", {sig("110001", start + 1), sig("200001", start + 2), sig("1", start + 3)});
  add_runs("bond_runs", {{"a", "110001", 0.5, 100}, {"b", "200001", 0.9, 300}});
  // Only the newest run_at is summarised: two periods, with the return taken from the final
  // equity, 1.25 - 1 = 0.25. The older run's equity of 3 must not show.
  add_raw("portfolio_backtest_bond",
          {R"({"run_at":"2024-05-01 08:00:00","bar_time":"2024-05-01 09:00:00","equity":3})",
           R"({"run_at":"2024-05-02 08:00:00","bar_time":"2024-05-02 09:00:00","equity":1.5})",
           R"({"run_at":"2024-05-02 08:00:00","bar_time":"2024-05-02 10:00:00","equity":1.25})"});
  // The newest bar_time is stored in the middle, so neither the first nor the last row stored
  // would pass.
  add_raw("model_signals_bond",
          {R"({"bar_time":"2024-05-01"})", R"({"bar_time":"2024-05-03"})", R"({"bar_time":"2024-05-02"})"});

  auto o = overview();
  EXPECT_EQ(o[0]["signals_24h"], 2);
  std::vector<std::string> latest;
  for (const auto& r : o[0]["latest_signals"]) latest.push_back(r["symbol"]);
  EXPECT_EQ(latest, (std::vector<std::string>{"E", "B", "A"}));

  EXPECT_EQ(o[3]["runs"]["count"], 2);
  EXPECT_EQ(o[3]["signals_24h"], 3);
  EXPECT_EQ(o[4]["runs"].dump(),
            R"({"count":1,"avg_win_rate":0.5,"avg_total_return_pct":null,)"
            R"("avg_max_drawdown_pct":null,"best_sharpe":null,"latest_created_at":100})");
  EXPECT_EQ(o[4]["signals_24h"], 1);
  EXPECT_EQ(o[4]["latest_signals"].size(), 1u);
  // Both modules read the same portfolio and model tables, with no convertible-bond filter on
  // these parts.
  for (int m : {3, 4}) {
    EXPECT_EQ(o[m]["portfolio"]["run_at"], "2024-05-02 08:00:00");
    EXPECT_EQ(o[m]["portfolio"]["n_periods"], 2);
    EXPECT_EQ(o[m]["portfolio"]["total_return"], 0.25);
    EXPECT_EQ(o[m]["model_signal"]["bar_time"], "2024-05-03");
  }

  // A signal without entry_ts fills latest_signals when fewer have one.
  add_raw("stock_signals", {sig("X", std::nullopt), sig("Y", start)});
  o = overview();
  EXPECT_EQ(o[1]["signals_24h"], 1);
  EXPECT_EQ(o[1]["latest_signals"].size(), 2u);
  EXPECT_EQ(o[1]["latest_signals"][1]["symbol"], "X");
}

TEST_F(Dashboard, PaperAccountsInBrief) {
  replay_account("agu", 0, 0, {});
  PaperAccount big;
  big.module = "coin";
  big.summary.equity = 10'500;
  big.summary.followed_timing = 3;
  big.summary.followed_model = true;
  // Long enough to be thinned to 101 points, whereas the two-point compound curve must come back
  // unchanged.
  for (int i = 0; i < 500; ++i) big.equity_curves.simple.push_back({i, 10'000.0 + i});
  big.equity_curves.compound = {{1, 1.0}, {2, 2.0}};
  {
    auto paper = open_paper_db();
    paper.execute("INSERT INTO account_snapshots (module, payload, updated_at) VALUES ('coin', ?1, 77)",
                  serialize_paper_account(big));
  }
  auto o = overview();
  EXPECT_EQ(o[0]["paper"]["equity"], 10'500.0);
  EXPECT_EQ(o[0]["paper"]["followed_timing"], 3);
  EXPECT_EQ(o[0]["paper"]["followed_model"], true);
  EXPECT_EQ(o[0]["paper"]["updated_at"], 77);
  EXPECT_EQ(o[0]["paper"]["curve_simple"].size(), 101u);
  EXPECT_EQ(o[0]["paper"]["curve_compound"].dump(), R"([{"ts":1,"equity":1.0},{"ts":2,"equity":2.0}])");
  std::vector<std::string> keys;
  // The ordered JSON keeps insertion order, so this fixes both the set of members and their
  // sequence.
  for (const auto& [k, v] : o[0]["paper"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"equity", "equity_compound", "total_return_pct",
                                            "total_return_pct_compound", "open_count", "closed_count",
                                            "followed_timing", "followed_model", "updated_at", "curve_simple",
                                            "curve_compound"}));
  EXPECT_FALSE(o[1]["paper"].is_null());
  EXPECT_TRUE(o[2]["paper"].is_null());
}

TEST_F(Dashboard, FirstErrorFailsTheWholeOverview) {
  {
    auto d = db();
    // The text 'later' cannot be read as a creation time; one such row in futures rejects the
    // whole command, though the other modules have no bad data.
    d.execute("INSERT INTO future_runs (cache_key, created_at) VALUES ('a', 5), ('b', 'later')");
  }
  auto a = call("query_dashboard_overview");
  ASSERT_FALSE(a.resolved);
  EXPECT_EQ(a.value["code"], "SQLITE_ERROR");
}

TEST_F(Dashboard, UnreadablePaperDbFailsTheOverview) {
  (void)db();
  // These bytes lack the SQLite file header, so the file exists but cannot be read as a database.
  // That must give an error, unlike a module without an account, which gives null.
  write_file(app_data.app_dir() / "paper.db", std::string(4096, 'x'));
  auto a = call("query_dashboard_overview");
  ASSERT_FALSE(a.resolved);
  EXPECT_EQ(a.value["code"], "SQLITE_ERROR");
}

}  // namespace
}  // namespace corvane::query_test
