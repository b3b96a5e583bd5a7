// The auto search on pools shaped like a user's mirror: many strategies, trades at shared per-symbol
// events, most strategy sets arising from several symbol lists, and thousands of distinct sets (so the
// scan's pieces hold many sets each). Every listed entry must carry the figures of its own strategy
// set, and the whole result must equal the plain reference.

#include <gtest/gtest.h>

#include <ostream>
#include <set>

#include "combo/combo_pools.hpp"
#include "combo/combo_test_util.hpp"
#include "combo/reference_combo.hpp"
#include "services/combo/combo_engine.hpp"

using namespace corvane;
using combo_test::fp;

namespace {

constexpr int64_t kTolerance = 1800 * 1000;

struct Search {
  combo_test::EventPool pool;
  uint32_t k;
  CandidateSet candidates;  // every candidate with orders, in index order
  ComboAutoResult result;
};

Search search(int strategies, int trades, int symbols, uint32_t k, uint64_t seed, int events = 0,
              double bias = 0.0) {
  Search s{combo_test::make_event_pool(strategies, trades, symbols, seed, events, bias), k, {}, {}};
  const ComboSearchPlan plan = plan_combo_search(s.pool.names, s.pool.rows, k);
  const ComboTradeIndex index(s.pool.trades, s.pool.names);
  const ComboSearchContext ctx{plan, index, kTolerance, k, s.pool.cutoff};
  s.candidates = scan_combo_candidates(ctx, nullptr);
  CandidateSet ranked = s.candidates;  // the ranking removes repeated sets in place
  s.result = finish_combo_search(ranked, ctx);
  return s;
}

// One strategy set evaluated the plain way: its trades filtered from the whole list, windowed and
// counted by the reference.
ComboAutoEntry literal_entry(const Search& s, const std::vector<std::string>& strategies) {
  std::vector<ComboTrade> mine;
  for (const auto& t : s.pool.trades)
    if (std::find(strategies.begin(), strategies.end(), t.strategy_name) != strategies.end())
      mine.push_back(t);
  ComboAutoEntry e;
  e.strategies = strategies;
  e.orders = reference::find_combo_orders(mine, kTolerance, s.k);
  std::vector<ComboOrder> recent;
  for (const auto& o : e.orders)
    if (o.window_ts >= s.pool.cutoff) recent.push_back(o);
  e.stats = reference::compute_combo_stats(e.orders);
  e.stats_recent = reference::compute_combo_stats(recent);
  return e;
}

struct RealisticCase {
  uint64_t seed;
  int strategies, trades, symbols;
  uint32_t k;
  int events = 0;      // per symbol; 0: about four trades of the pool per event
  double bias = 0.0;   // added to every profit
  bool dense = false;  // enough orders for every list
};

void PrintTo(const RealisticCase& c, std::ostream* os) {
  *os << c.strategies << " strategies x " << c.trades << " trades, " << c.symbols << " symbols, K " << c.k
      << ", seed " << c.seed << (c.dense ? ", dense" : "");
}

class RealisticPool : public ::testing::TestWithParam<RealisticCase> {};

TEST_P(RealisticPool, EveryListedEntryCarriesItsOwnSetsFigures) {
  const RealisticCase& c = GetParam();
  const Search s = search(c.strategies, c.trades, c.symbols, c.k, c.seed, c.events, c.bias);
  const std::pair<const char*, const std::vector<ComboAutoEntry>*> lists[] = {
      {"top_pnl", &s.result.top_pnl},
      {"top_sharpe", &s.result.top_sharpe},
      {"recommended", &s.result.recommended}};
  for (const auto& [name, list] : lists) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      const ComboAutoEntry& got = (*list)[i];
      ASSERT_EQ(got.strategies.size(), c.k);
      EXPECT_EQ(fp(got), fp(literal_entry(s, got.strategies))) << name << "[" << i << "]";
    }
  }
  EXPECT_EQ(s.result.top_pnl.size(), 10u);
  if (c.dense) {
    EXPECT_EQ(s.result.top_sharpe.size(), 10u);
    EXPECT_GE(s.result.recommended.size(), c.k == 3 ? 6u : 3u);  // the strategy and family caps bind
  }
  // Every candidate of the scan, not only the listed ones, on a sample spread over the whole list.
  const std::size_t n = s.candidates.size();
  ASSERT_GT(n, 2048u);
  for (std::size_t i = 0; i < n; i += n / 97) {
    const ComboCandidate got = s.candidates.candidate(i);
    const ComboAutoEntry want = literal_entry(s, got.strategies);
    EXPECT_EQ(fp(got.stats) + fp(got.stats_recent), fp(want.stats) + fp(want.stats_recent))
        << "candidate " << i;
  }
}

// 30 strategies × 1,500 trades on 8 symbols: each symbol list holds about 22 strategies, so triples
// and quadruples come from up to eight lists and the distinct sets number in the thousands. The
// dense pools (150 events per symbol, profits raised) give every set hundreds of orders, so that
// the Sharpe and recommended lists fill too.
INSTANTIATE_TEST_SUITE_P(EventPools, RealisticPool,
                         ::testing::Values(RealisticCase{7, 30, 1500, 8, 3},
                                           RealisticCase{11, 30, 1500, 8, 4},
                                           RealisticCase{7, 30, 1500, 8, 3, 150, 0.02, true},
                                           RealisticCase{11, 30, 1500, 8, 4, 120, 0.03, true}),
                         [](const ::testing::TestParamInfo<RealisticCase>& info) {
                           return std::string(info.param.dense ? "dense" : "sparse") + "_seed" +
                                  std::to_string(info.param.seed) + "_k" + std::to_string(info.param.k);
                         });

// The whole search against the reference over every candidate, on a pool with more than 2,048
// distinct strategy sets.
TEST(RealisticPool, WholeResultEqualsTheReference) {
  for (const auto& [strategies, k] : {std::pair{26, 3u}, std::pair{20, 4u}}) {
    SCOPED_TRACE("k=" + std::to_string(k));
    const Search s = search(strategies, 300, 6, k, 5);
    reference::AutoInput in;
    in.strategy_names = s.pool.names;
    in.rows = s.pool.rows;
    in.trades = s.pool.trades;
    in.tolerance_ms = kTolerance;
    in.min_strategies = k;
    in.recent_cutoff = s.pool.cutoff;
    const reference::AutoOutput ref = reference::auto_search(in);
    const std::set<std::vector<std::string>> distinct(ref.evaluated.begin(), ref.evaluated.end());
    ASSERT_GT(distinct.size(), 2048u);
    ASSERT_LT(distinct.size(), ref.evaluated.size()) << "sets must repeat over symbol lists";
    std::vector<ComboCandidate> got;
    for (std::size_t i = 0; i < s.candidates.size(); ++i) got.push_back(s.candidates.candidate(i));
    ASSERT_EQ(fp(got), fp(ref.candidates));
    EXPECT_EQ(fp(s.result), fp(ref.result));
  }
}

}  // namespace
