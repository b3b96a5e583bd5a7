// The engine against the plain reference on seeded random pools: orders, every evaluated candidate and
// the final lists must agree bit for bit.

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <set>

#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include "combo/combo_test_util.hpp"
#include "combo/reference_combo.hpp"
#include "services/combo/combo_engine.hpp"

using namespace corvane;
using combo_test::fp;

namespace {

struct PoolConfig {
  uint64_t seed;
  int strategies;
  int symbols;
  int trades_per_strategy;
  int64_t span_minutes;  // entry times fall in this many minutes
  int64_t tolerance_ms;
  uint32_t min_strategies;
  uint32_t cap;
  bool shuffled_load_order;
  bool infinities;
  double bias = 0.0;  // added to every random profit
  int coverage = 55;  // percent chance that a strategy has runs on a symbol
};

const char* kPrefixes[] = {"cdl_", "tv", "alpha101_", "talib", "qlib_", "tavik", "x", "Cdl"};

reference::AutoInput random_input(const PoolConfig& c) {
  std::mt19937_64 rng(c.seed);
  auto uniform = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
  reference::AutoInput in;
  std::vector<std::string> names;
  for (int s = 0; s < c.strategies; ++s)
    names.push_back(std::string(kPrefixes[s % 8]) + std::to_string(s) + (s % 5 == 0 ? "_v_2" : ""));
  // The pool as a user might send it: repeats and empty texts included.
  in.strategy_names = names;
  in.strategy_names.push_back("");
  in.strategy_names.push_back(names[0]);
  std::shuffle(in.strategy_names.begin(), in.strategy_names.end(), rng);
  const std::string outsider = "outsider";

  std::vector<std::vector<std::string>> symbols_of(c.strategies);
  for (int s = 0; s < c.strategies; ++s) {
    for (int y = 0; y < c.symbols; ++y)
      if (uniform(0, 99) < c.coverage) symbols_of[s].push_back("SYM" + std::to_string(y));
    if (symbols_of[s].empty()) symbols_of[s].push_back("SYM0");
    for (const auto& y : symbols_of[s]) {
      in.rows.emplace_back(names[s], y);
      if (uniform(0, 3) == 0) in.rows.emplace_back(names[s], y);  // several runs, one pair
    }
  }
  in.rows.emplace_back(outsider, "SYM0");

  const int64_t base = 1700000000000LL;
  const double levels[] = {-0.02, -0.01, 0.0, -0.0, 0.01, 0.015, 0.03};
  auto pnl = [&]() -> double {
    const int64_t pick = uniform(0, 19);
    if (c.infinities && pick == 0)
      return uniform(0, 1) ? std::numeric_limits<double>::infinity()
                           : -std::numeric_limits<double>::infinity();
    if (pick < 8) return levels[pick % 7] + c.bias;
    return std::uniform_real_distribution<double>(-0.05, 0.06)(rng) + c.bias;
  };
  for (int s = 0; s <= c.strategies; ++s) {
    const bool is_outsider = s == c.strategies;
    const int count = is_outsider ? c.trades_per_strategy / 4 : c.trades_per_strategy;
    for (int t = 0; t < count; ++t) {
      ComboTrade tr;
      tr.strategy_name = is_outsider ? outsider : names[s];
      // Mostly the strategy's own symbols; now and then a symbol it has no run on.
      if (is_outsider || uniform(0, 9) == 0)
        tr.symbol = "SYM" + std::to_string(uniform(0, c.symbols));
      else
        tr.symbol = symbols_of[s][uniform(0, static_cast<int64_t>(symbols_of[s].size()) - 1)];
      tr.direction = uniform(0, 2) == 0 ? -1 : 1;
      tr.entry_ts = base + uniform(0, c.span_minutes) * 60000 + (uniform(0, 3) == 0 ? uniform(0, 59999) : 0);
      tr.pnl_pct = pnl();
      in.trades.push_back(tr);
    }
  }
  std::shuffle(in.trades.begin(), in.trades.end(), rng);
  if (!c.shuffled_load_order)
    std::stable_sort(in.trades.begin(), in.trades.end(),
                     [](const ComboTrade& a, const ComboTrade& b) { return a.entry_ts < b.entry_ts; });
  in.tolerance_ms = c.tolerance_ms;
  in.min_strategies = c.min_strategies;
  in.recent_cutoff = base + c.span_minutes * 60000 / 2;
  in.cap = c.cap;
  return in;
}

class Differential : public ::testing::TestWithParam<PoolConfig> {};

TEST_P(Differential, EngineMatchesReference) {
  const PoolConfig& c = GetParam();
  const reference::AutoInput in = random_input(c);
  const reference::AutoOutput ref = reference::auto_search(in);

  // The whole trade list through find_combo_orders.
  EXPECT_EQ(fp(find_combo_orders(in.trades, in.tolerance_ms, in.min_strategies)),
            fp(reference::find_combo_orders(in.trades, in.tolerance_ms, in.min_strategies)));

  const std::vector<std::string> pool = build_strategy_pool(in.strategy_names);
  ASSERT_EQ(pool, ref.pool);
  const uint64_t k = std::max<uint64_t>(in.min_strategies, 2);
  ASSERT_GE(pool.size(), k);
  ASSERT_GT(ref.total, 0u) << "configuration must have candidates";
  const ComboSearchPlan plan = plan_combo_search(pool, in.rows, k, in.cap);
  ASSERT_TRUE(plan.total == ref.total);
  ASSERT_EQ(plan.n, ref.n);

  std::vector<uint32_t> positions(k);
  for (uint32_t i = 0; i < plan.n; ++i) {
    plan.candidate_positions(i, positions.data());
    std::vector<std::string> names;
    for (uint32_t p : positions) names.push_back(pool[p]);
    ASSERT_EQ(names, ref.evaluated[i]) << "candidate " << i;
  }
  // Pools where most strategies trade on most symbols give the same set from several lists; the scan
  // evaluates each set once and must still list every candidate.
  if (c.coverage >= 85) {
    std::set<std::vector<std::string>> seen;
    std::size_t repeats = 0;
    for (const auto& e : ref.evaluated) repeats += !seen.insert(e).second;
    EXPECT_GT(repeats, 0u) << "configuration must repeat strategy sets";
  }

  const ComboTradeIndex index(in.trades, pool);
  const ComboSearchContext ctx{plan, index, in.tolerance_ms, in.min_strategies, in.recent_cutoff};
  CandidateSet set = scan_combo_candidates(ctx, nullptr);
  std::vector<ComboCandidate> got;
  for (std::size_t i = 0; i < set.size(); ++i) got.push_back(set.candidate(i));
  ASSERT_EQ(fp(got), fp(ref.candidates));

  const ComboAutoResult result = finish_combo_search(set, ctx);
  EXPECT_EQ(fp(result), fp(ref.result));
  EXPECT_FALSE(ref.result.top_pnl.empty());
}

std::vector<PoolConfig> configs() {
  std::vector<PoolConfig> out;
  // seed, strategies, symbols, trades/strategy, span min, tolerance ms, minStrategies, cap, shuffled, inf
  out.push_back({1, 6, 3, 80, 600, 1800000, 2, 500000, false, false});
  out.push_back({2, 7, 2, 120, 900, 1800000, 3, 500000, false, false});
  out.push_back({3, 6, 4, 60, 400, 0, 2, 500000, false, false});
  out.push_back({4, 5, 2, 90, 500, 600000, 0, 500000, true, false});
  out.push_back({5, 5, 3, 90, 500, 600000, 1, 500000, false, false});
  out.push_back({6, 14, 4, 70, 800, 1800000, 3, 37, false, false});  // sampled: total far above the cap
  out.push_back({7, 9, 3, 50, 700, 3600000, 2, 29, true, false});    // sampled pairs
  out.push_back({8, 7, 2, 200, 3000, 1800000, 2, 500000, false, true});
  out.push_back({9, 10, 1, 300, 2000, 900000, 2, 500000, false, false});  // one symbol: blocks of one list
  out.push_back({10, 8, 5, 150, 1500, 7200000, 4, 500000, false, false});
  out.push_back({11, 12, 4, 400, 20000, 1800000, 2, 500000, false, false});  // enough orders for the lists
  out.push_back({12, 6, 2, 600, 30000, 3600000, 2, 500000, true, true});
  // Dense, mostly winning trades: recommendations with their strategy and family caps.
  out.push_back({13, 12, 1, 600, 3000, 1800000, 2, 500000, false, false, 0.045});
  out.push_back({14, 16, 2, 500, 2500, 1800000, 3, 500000, false, false, 0.05});
  out.push_back({15, 20, 1, 400, 2000, 1800000, 2, 97, false, false, 0.04});
  out.push_back({16, 10, 2, 60, 300, 3600000, 6, 500000, false, false});   // six strategies per candidate
  out.push_back({17, 66, 1, 12, 100, 3600000, 65, 500000, false, false});  // more strategies than a bit mask
  // The same sets from many symbol lists: every rank, sampled ranks, and four strategies per candidate.
  out.push_back({18, 8, 9, 150, 1500, 1800000, 2, 500000, false, false, 0.0, 90});
  out.push_back({19, 9, 12, 120, 1200, 1800000, 3, 211, true, false, 0.0, 90});
  out.push_back({20, 8, 7, 200, 2000, 1800000, 4, 500000, false, true, 0.0, 95});
  out.push_back({22, 10, 11, 150, 1500, 3600000, 4, 733, false, false, 0.02, 90});
  out.push_back({23, 9, 6, 300, 3000, 1800000, 0, 500000, false, false, 0.04, 85});
  return out;
}

INSTANTIATE_TEST_SUITE_P(SeededPools, Differential, ::testing::ValuesIn(configs()),
                         [](const ::testing::TestParamInfo<PoolConfig>& info) {
                           return "seed" + std::to_string(info.param.seed);
                         });

TEST(Differential, ResultDoesNotDependOnThreadCount) {
  const reference::AutoInput in = random_input({21, 12, 4, 300, 5000, 1800000, 2, 500000, false, false});
  const std::vector<std::string> pool = build_strategy_pool(in.strategy_names);
  const ComboSearchPlan plan = plan_combo_search(pool, in.rows, 2);
  const ComboTradeIndex index(in.trades, pool);
  const ComboSearchContext ctx{plan, index, in.tolerance_ms, in.min_strategies, in.recent_cutoff};
  auto run = [&](int threads) {
    tbb::task_arena arena(threads);
    std::string text;
    arena.execute([&] {
      CandidateSet set = scan_combo_candidates(ctx, nullptr);
      std::vector<ComboCandidate> all;
      for (std::size_t i = 0; i < set.size(); ++i) all.push_back(set.candidate(i));
      text = fp(all) + fp(finish_combo_search(set, ctx));
    });
    return text;
  };
  const std::string one = run(1);
  EXPECT_EQ(one, run(4));
  EXPECT_EQ(one, run(8));
}

}  // namespace
