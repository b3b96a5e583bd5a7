// The ranking lists and the recommendation rule over hand-made candidates.

#include <gtest/gtest.h>

#include <limits>

#include "services/combo/combo_ranking.hpp"

using namespace corvane;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

ComboStats st(uint64_t orders, double total, double win_rate = 0.5,
              std::optional<double> sharpe = std::nullopt, double avg = 0.0) {
  ComboStats s;
  s.total_orders = orders;
  s.total_pnl_pct = total;
  s.win_rate = win_rate;
  s.sharpe = sharpe;
  s.avg_pnl_pct = avg;
  return s;
}

ComboStats recent(uint64_t orders, double avg, double total = 0.0) {
  ComboStats s;
  s.total_orders = orders;
  s.avg_pnl_pct = avg;
  s.total_pnl_pct = total;
  return s;
}

// Without rec the recent figures hold 0 orders, so such a candidate cannot be recommended,
// whatever its other figures are.
ComboCandidate cand(std::vector<std::string> names, ComboStats all, ComboStats rec = {}) {
  return ComboCandidate{std::move(names), all, rec};
}

std::vector<std::vector<std::string>> strategies_at(const CandidateSet& set,
                                                    const std::vector<uint32_t>& pos) {
  std::vector<std::vector<std::string>> out;
  for (uint32_t p : pos) out.push_back(set.strategies_of(p));
  return out;
}

using Names = std::vector<std::vector<std::string>>;

// The keys are total profit, then win rate, both highest first: the two totals of 2.0 are split by
// 0.9 against 0.1. For a, d and b, d both keys tie, so only a stable sort keeps their order.
TEST(Ranking, TopPnlOrderAndTies) {
  CandidateSet set = CandidateSet::from_candidates({
      cand({"a", "b"}, st(3, -1.0)), cand({"a", "c"}, st(3, 2.0, 0.1)), cand({"b", "c"}, st(3, 2.0, 0.9)),
      cand({"a", "d"}, st(3, 0.5, 0.5)),
      cand({"b", "d"}, st(3, 0.5, 0.5)),  // equal in both keys: candidate order
  });
  EXPECT_EQ(strategies_at(set, top_pnl_positions(set)),
            (Names{{"b", "c"}, {"a", "c"}, {"a", "d"}, {"b", "d"}, {"a", "b"}}));
}

TEST(Ranking, TopPnlKeepsTen) {
  std::vector<ComboCandidate> cands;
  for (int i = 0; i < 15; ++i) cands.push_back(cand({"s" + std::to_string(i), "t"}, st(1, i)));
  CandidateSet set = CandidateSet::from_candidates(cands);
  auto top = top_pnl_positions(set);
  ASSERT_EQ(top.size(), 10u);
  // Position and total profit are the same number here, so the ten best run from 14 down to 5.
  EXPECT_EQ(top.front(), 14u);
  EXPECT_EQ(top.back(), 5u);
}

TEST(Ranking, TopSharpeNeedsFiftyOrdersAndPutsMissingRatiosLast) {
  CandidateSet set = CandidateSet::from_candidates({
      cand({"a", "b"}, st(49, 9.0, 0.5, 5.0)),  // too few orders
      cand({"a", "c"}, st(50, 1.0, 0.5, std::nullopt)),
      cand({"a", "d"}, st(60, 3.0, 0.5, std::nullopt)),
      cand({"b", "c"}, st(50, 0.0, 0.5, -2.0)),
      cand({"b", "d"}, st(80, 0.0, 0.5, 0.7)),
  });
  EXPECT_EQ(filter_sharpe_candidates(set), (std::vector<uint32_t>{1, 2, 3, 4}));
  // A negative ratio still ranks above a missing one. The two candidates without a ratio are then
  // ordered by total profit, 3.0 before 1.0.
  EXPECT_EQ(strategies_at(set, top_sharpe_positions(set)),
            (Names{{"b", "d"}, {"b", "c"}, {"a", "d"}, {"a", "c"}}));
  CandidateSet few = CandidateSet::from_candidates({cand({"a", "b"}, st(49, 1.0, 0.5, 1.0))});
  EXPECT_TRUE(top_sharpe_positions(few).empty());
  // The minimum of 50 orders belongs to the Sharpe list alone.
  EXPECT_EQ(top_pnl_positions(few).size(), 1u);
}

TEST(Ranking, NaNIsIncomparableAndTheNextKeyDecides) {
  // NaN is neither above nor below 1.0, so the win rate decides: 0.1 does not beat 0.9. Ranking
  // NaN below numbers would pass here but fail the next check, where 0.9 has to win.
  EXPECT_FALSE(rank_by_total_pnl(st(1, kNaN, 0.1), st(1, 1.0, 0.9)));
  EXPECT_TRUE(rank_by_total_pnl(st(1, kNaN, 0.9), st(1, 1.0, 0.1)));
  EXPECT_FALSE(rank_by_total_pnl(st(1, kNaN, kNaN), st(1, kNaN, kNaN)));
  // With NaN on one side the ratio decides nothing, so the total profit does: 2.0 beats 1.0.
  EXPECT_TRUE(rank_by_sharpe(st(1, 2.0, 0.5, kNaN), st(1, 1.0, 0.5, 3.0)));
  // Many NaN totals: the stable sort still ends and keeps every position once.
  std::vector<ComboCandidate> cands;
  for (int i = 0; i < 300; ++i)
    cands.push_back(cand({"s" + std::to_string(i)}, st(1, i % 3 == 0 ? kNaN : i, i % 7)));
  CandidateSet set = CandidateSet::from_candidates(cands);
  EXPECT_EQ(top_pnl_positions(set).size(), 10u);
}

TEST(Dedup, KeepsFirstOfEqualStrategyLists) {
  CandidateSet set = CandidateSet::from_candidates({
      cand({"a", "b"}, st(1, 1.0)),
      cand({"a", "c"}, st(1, 2.0)),
      cand({"a", "b"}, st(1, 3.0)),
      cand({"b", "a"}, st(1, 4.0)),  // another order is another list
      cand({"a", "c"}, st(1, 5.0)),
  });
  // Works in place: the first of equal lists stays with its own figures, later ones go even when
  // their profit is higher, and the survivors keep their order.
  dedup_candidates(set);
  ASSERT_EQ(set.size(), 3u);
  EXPECT_EQ(set.candidate(0), cand({"a", "b"}, st(1, 1.0)));
  EXPECT_EQ(set.candidate(1), cand({"a", "c"}, st(1, 2.0)));
  EXPECT_EQ(set.candidate(2), cand({"b", "a"}, st(1, 4.0)));
}

TEST(Family, Labels) {
  // A prefix counts only at the start of the name, in the same case and complete: alpha10 lacks
  // the last digit and tava stops short of tavik. Other names, the empty one included, fall into
  // "other".
  const std::pair<const char*, const char*> cases[] = {
      {"alpha101_x", "alpha101"},
      {"Alpha101_x", "other"},
      {"cdl", "cdl"},
      {"xcdl", "other"},
      {"talibRSI", "talib"},
      {"qlib_a", "qlib"},
      {"tv", "tv"},
      {"tavik1", "tavik"},
      {"t", "other"},
      {"", "other"},
      {"tava", "other"},
      {"alpha10", "other"},
  };
  for (auto [name, family] : cases) EXPECT_EQ(strategy_family(name), family) << name;
}

// Eligible means at least 60 recent orders and a recent average above 0, a comparison that NaN
// fails as well. The whole-history figures play no part: here they are one order with a total of
// 0.
TEST(Recommend, EligibilityLimits) {
  CandidateSet set = CandidateSet::from_candidates({
      cand({"a", "b"}, st(1, 0), recent(60, 1e-9)),  // exactly 60, small positive average: eligible
      cand({"c", "d"}, st(1, 0), recent(59, 5.0)),   // 59
      cand({"e", "f"}, st(1, 0), recent(100, 0.0)),  // average 0
      cand({"g", "h"}, st(1, 0), recent(100, kNaN)),
  });
  EXPECT_EQ(filter_recommend_candidates(set), (std::vector<uint32_t>{0}));
  EXPECT_EQ(pick_recommended_combos(set), (std::vector<uint32_t>{0}));
  EXPECT_TRUE(pick_recommended_combos(CandidateSet{}).empty());
}

TEST(Recommend, RankingKeys) {
  CandidateSet set = CandidateSet::from_candidates({
      // Members of different families, so that no cap interferes.
      cand({"cdl_a", "tv_a"}, st(1, 0, 0.5, std::nullopt, 0.1), recent(60, 0.5, 30)),
      cand({"talib_a", "qlib_a"}, st(1, 0, 0.5, std::nullopt, 0.3), recent(60, 0.5, 30)),
      cand({"tavik_a", "alpha101_a"}, st(1, 0, 0.5, std::nullopt, 0.1), recent(60, 0.5, 40)),
      cand({"cdl_b", "tv_b"}, st(1, 0, 0.5, std::nullopt, 0.1), recent(60, 0.9, 1)),
      cand({"talib_b", "qlib_b"}, st(1, 0, 0.5, std::nullopt, 0.1),
           recent(60, 0.5, 30)),  // equal to the first
  });
  // The recent average comes first: 0.9 puts 3 ahead although its recent total is only 1. Then the
  // recent total, 40 for 2, and the whole-history average, 0.3 for 1. 0 and 4 tie on these three
  // and keep candidate order.
  EXPECT_EQ(pick_recommended_combos(set), (std::vector<uint32_t>{3, 2, 1, 0, 4}));
}

TEST(Recommend, StrategyCap) {
  CandidateSet set = CandidateSet::from_candidates({
      cand({"cdlA", "tvB"}, st(1, 0), recent(60, 0.9)),
      cand({"cdlA", "talibC"}, st(1, 0), recent(60, 0.8)),
      cand({"cdlA", "qlibD"}, st(1, 0), recent(60, 0.7)),  // cdlA is in two already
      cand({"tvB", "talibC"}, st(1, 0), recent(60, 0.6)),
  });
  // Candidates are taken from the best rank down, and a strategy may be in two picks. The last one
  // gets in because tvB and talibC had been used once each.
  EXPECT_EQ(strategies_at(set, pick_recommended_combos(set)),
            (Names{{"cdlA", "tvB"}, {"cdlA", "talibC"}, {"tvB", "talibC"}}));
  // Names without a known prefix share the family "other", capped like the rest.
  CandidateSet others = CandidateSet::from_candidates({
      cand({"A", "B"}, st(1, 0), recent(60, 0.9)),
      cand({"C", "D"}, st(1, 0), recent(60, 0.8)),
      cand({"E", "F"}, st(1, 0), recent(60, 0.7)),
      cand({"cdl1", "tv1"}, st(1, 0), recent(60, 0.6)),
  });
  // The tally counts members, not combos: A, B, C and D bring "other" to 4, above the limit of 3,
  // so E, F is passed over and the walk goes on to cdl1, tv1.
  EXPECT_EQ(pick_recommended_combos(others), (std::vector<uint32_t>{0, 1, 3}));
}

// The tally is tested before a candidate is added, so one set can lift its family well past 3. The
// x and y names share the family "other": x1 to x3 make it 3, and y1, y2 still get in because the
// rejected cdl7, x4 added nothing to it.
TEST(Recommend, FamilyCap) {
  CandidateSet set = CandidateSet::from_candidates({
      cand({"cdl1", "x1"}, st(1, 0), recent(60, 0.9)), cand({"cdl2", "x2"}, st(1, 0), recent(60, 0.8)),
      cand({"cdl3", "x3"}, st(1, 0), recent(60, 0.7)),             // cdl tally 3 before: accepted
      cand({"cdl4", "cdl5", "cdl6"}, st(1, 0), recent(60, 0.65)),  // tally 3 → 6: still accepted
      cand({"cdl7", "x4"}, st(1, 0), recent(60, 0.6)),             // tally above 3: rejected
      cand({"y1", "y2"}, st(1, 0), recent(60, 0.5)),               // lower rank, other family: accepted
  });
  EXPECT_EQ(strategies_at(set, pick_recommended_combos(set)),
            (Names{{"cdl1", "x1"}, {"cdl2", "x2"}, {"cdl3", "x3"}, {"cdl4", "cdl5", "cdl6"}, {"y1", "y2"}}));
}

TEST(Recommend, AtMostTwelve) {
  std::vector<ComboCandidate> cands;
  const char* families[] = {"cdl", "tv", "talib", "qlib", "tavik", "alpha101", "z"};
  for (int i = 0; i < 40; ++i) {
    const std::string f = families[i % 7];
    const std::string g = families[(i + 3) % 7];
    cands.push_back(
        cand({f + "_a" + std::to_string(i), g + "_b" + std::to_string(i)}, st(1, 0), recent(60, 100 - i)));
  }
  CandidateSet set = CandidateSet::from_candidates(cands);
  const auto picked = pick_recommended_combos(set);
  // Each candidate adds one member to two different families, so after 14 candidates the seven
  // families hold 4 each. The family cap alone would let those 14 through; the limit of 12 stops
  // the walk first.
  ASSERT_EQ(picked.size(), 12u);
  EXPECT_EQ(picked.front(), 0u);
  EXPECT_LT(picked.back(), 39u);
}

TEST(Assembly, OrdersBuiltOncePerChosenCandidate) {
  CandidateSet set = CandidateSet::from_candidates({
      cand({"a", "b"}, st(60, 5.0, 0.5, 1.0), recent(60, 0.5)),
      cand({"a", "b"}, st(60, 5.0, 0.5, 1.0), recent(60, 0.5)),
      cand({"c", "d"}, st(10, -1.0), recent(1, -1)),
  });
  int builds = 0;
  // The repeated a, b is removed before the lists are made. The one left is in the three lists and
  // c, d only in top_pnl, so there are 4 entries but 2 builds: the orders are shared between
  // lists.
  ComboAutoResult r = rank_combo_candidates(set, [&](std::span<const uint32_t> members) {
    ++builds;
    return std::vector<ComboOrder>{ComboOrder{"S", 1, static_cast<int64_t>(members.size()), {}, 0.0}};
  });
  EXPECT_EQ(builds, 2);
  ASSERT_EQ(r.top_pnl.size(), 2u);
  ASSERT_EQ(r.top_sharpe.size(), 1u);
  ASSERT_EQ(r.recommended.size(), 1u);
  EXPECT_EQ(r.top_pnl[0], r.recommended[0]);
  EXPECT_EQ(r.top_pnl[0].strategies, (std::vector<std::string>{"a", "b"}));

  // No candidates is a valid input: the lists come back empty and nothing is thrown.
  CandidateSet empty;
  EXPECT_EQ(rank_combo_candidates(empty, [](std::span<const uint32_t>) { return std::vector<ComboOrder>{}; }),
            ComboAutoResult{});
}

}  // namespace
