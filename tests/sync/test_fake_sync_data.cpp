// The fake service's data agrees with itself as the real service's does: a trade's exit price with its
// direction and result, its exit reason with its result, a run's figures with its trades, a timing
// signal's status with the trade at its (cache_key, entry_ts); all of it before the service's present,
// and the same for the same seed and present.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "peers/fake_sync_routes.hpp"

using namespace corvane;
using J = nlohmann::json;

namespace {

struct Options {
  std::string name;
  peers::SyncDataOptions options;
  bool every_status = false;  // signals of every status in the data
};

// The sets differ in what they can prove. The large one has a fixed present and must show every
// signal status. The one without trades cannot show closed or open signals, because those need a
// trade at their key, so it leaves every_status false.
const std::vector<Options>& option_sets() {
  static const std::vector<Options> sets = {
      {"defaults", {}},
      {"the program's end-to-end data",
       {.runs_per_table = 50,
        .trades_per_run = 20,
        .signals_per_table = 150,
        .bars_per_table = 30,
        .now_secs = 1'800'000'000},
       true},
      {"runs without trades", {.runs_per_table = 3, .trades_per_run = 0, .signals_per_table = 40}},
  };
  return sets;
}

}  // namespace

TEST(FakeSyncData, TheSameSeedAndPresentGiveTheSameData) {
  for (const auto& set : option_sets()) {
    SCOPED_TRACE(set.name);
    const auto a = peers::generate_sync_data(7, set.options);
    const auto b = peers::generate_sync_data(7, set.options);
    EXPECT_EQ(a.run_tables, b.run_tables);
    EXPECT_EQ(a.trade_tables, b.trade_tables);
    EXPECT_EQ(a.signal_tables, b.signal_tables);
  }
}

TEST(FakeSyncData, TradesRunsAndSignalsAgree) {
  const std::pair<const char*, const char*> families[] = {{"coin_runs", "coin_trades"},
                                                          {"stock_runs", "stock_trades"},
                                                          {"future_runs", "future_trades"},
                                                          {"bond_runs", "bond_trades"}};
  const char* signal_tables[] = {"coin_signals", "stock_signals", "future_signals", "bond_signals"};
  for (const auto& set : option_sets()) {
    SCOPED_TRACE(set.name);
    // The option is in seconds while the rows carry milliseconds, so 1'800'000'000 becomes
    // 1'800'000'000'000 before any comparison.
    const int64_t now_ms = set.options.now_secs * 1000;
    auto data = peers::generate_sync_data(7, set.options);
    // Kept outside the family loop, so the counts add up over all four signal tables.
    std::map<std::string, int> statuses;
    for (int f = 0; f < 4; ++f) {
      SCOPED_TRACE(families[f].second);
      // The maps hold pointers into data, so the tables must not change while a family is being
      // checked.
      std::map<std::string, const J*> runs;
      for (const J& r : data.run_tables[families[f].first]) runs[r["cache_key"]] = &r;
      std::map<std::pair<std::string, int64_t>, const J*> trades;
      std::map<std::string, std::map<std::string, int>> counted;  // per run: trades, wins, tp, sl
      for (const J& t : data.trade_tables[families[f].second]) {
        SCOPED_TRACE(t.dump());
        // A trade whose cache_key has no run makes at() throw, which fails the test.
        const J& run = *runs.at(t["cache_key"]);
        const int64_t direction = t["direction"], entry = t["entry_ts"], exit = t["exit_ts"];
        const double pnl = t["pnl_pct"], in = t["entry_price"], out = t["exit_price"];
        const std::string reason = t["exit_reason"];
        // The price checks below use direction as a sign and mean nothing for another value, so
        // this one stops the test.
        ASSERT_TRUE(direction == -1 || direction == 1);
        // -1 long, 1 short: a long gains when the price rises, a short when it falls.
        if (std::abs(pnl) >= 0.001) EXPECT_GT((out - in) * -direction * pnl, 0);
        // With an entry of 100 and a pnl of 0.02, a long must exit near 102 and a short near 98.
        // The tolerance is 0.01 at that price, which leaves room for rounded prices.
        EXPECT_NEAR(out, in * (1 - direction * pnl), in * 0.0001);
        EXPECT_EQ(t["is_win"], pnl > 0 ? 1 : 0);
        EXPECT_LT(entry, exit);
        EXPECT_LE(exit, run["kline_end_ts"].get<int64_t>());
        EXPECT_LT(run["kline_end_ts"].get<int64_t>(), now_ms);
        // The run holds percentages and the trade holds fractions: a tp_pct of 2.5 is compared as
        // 0.025.
        const double tp = run["tp_pct"].get<double>() / 100, sl = run["sl_pct"].get<double>() / 100;
        if (reason == "tp") {
          // A trade closed at its target earns exactly that target, rounded to four decimals:
          // 0.01234 becomes 0.0123.
          EXPECT_DOUBLE_EQ(pnl, std::round(tp * 10000) / 10000);
        } else if (reason == "sl") {
          EXPECT_DOUBLE_EQ(pnl, -std::round(sl * 10000) / 10000);
        } else if (reason == "endOfData") {
          EXPECT_EQ(exit, run["kline_end_ts"].get<int64_t>());
        } else {
          EXPECT_EQ(reason, "signal");
        }
        if (reason == "signal" || reason == "endOfData") {
          // These exits happen before either limit is reached, so the result lies between -sl and
          // tp. The 1e-9 absorbs floating-point error only.
          EXPECT_LE(pnl, tp + 1e-9);
          EXPECT_GE(pnl, -sl - 1e-9);
        }
        auto& c = counted[t["cache_key"]];
        ++c["trades"];
        c["wins"] += pnl > 0;
        c["tp"] += reason == "tp";
        c["sl"] += reason == "sl";
        // A run may have only one trade per entry_ts. A second one would make the signal lookup
        // below ambiguous, and emplace reports it by returning false.
        EXPECT_TRUE(trades.emplace(std::make_pair(t["cache_key"].get<std::string>(), entry), &t).second);
      }
      for (const auto& [key, run] : runs) {
        SCOPED_TRACE(key);
        // A run without trades gets an empty map here, and its counters then read as 0, which is
        // what its totals must say.
        auto& c = counted[key];
        EXPECT_EQ((*run)["total_trades"], c["trades"]);
        EXPECT_EQ((*run)["win_trades"], c["wins"]);
        EXPECT_EQ((*run)["tp_hits"], c["tp"]);
        EXPECT_EQ((*run)["sl_hits"], c["sl"]);
      }
      std::set<std::pair<std::string, int64_t>> signal_keys;
      for (const J& s : data.signal_tables[signal_tables[f]]) {
        SCOPED_TRACE(s.dump());
        const std::pair<std::string, int64_t> at{s["cache_key"], s["entry_ts"]};
        // Signals of one table must be unique by the same pair that identifies a trade.
        EXPECT_TRUE(signal_keys.insert(at).second);
        EXPECT_LT(at.second, now_ms);
        const std::string status = s["status"];
        ++statuses[status];
        auto trade = trades.find(at);
        if (status == "closed" || status == "open") {
          ASSERT_NE(trade, trades.end());
          // Checked in both directions: a trade cut off by the end of the data belongs to an open
          // signal, and a trade with another exit reason to a closed one.
          EXPECT_EQ((*trade->second)["exit_reason"] == "endOfData", status == "open");
          EXPECT_EQ(s["direction"], (*trade->second)["direction"]);
          EXPECT_EQ(s["entry_price"], (*trade->second)["entry_price"]);
        } else {
          EXPECT_TRUE(status == "pending" || status == "expired");
          // A signal that is pending or expired never became a trade, so none may exist at its
          // key.
          EXPECT_EQ(trade, trades.end());
        }
      }
    }
    // One signal of a status in any of the four tables is enough. A status that never occurred
    // reads as 0 and fails.
    if (set.every_status)
      for (const char* status : {"closed", "open", "pending", "expired"})
        EXPECT_GT(statuses[status], 0) << status;
  }
}
