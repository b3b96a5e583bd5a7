// Combo windows, statistics, the candidate space (counting, sampling, unranking) and scan progress.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <set>

#include "combo/combo_test_util.hpp"
#include "services/combo/combo_engine.hpp"
#include "utils/error.hpp"

using namespace corvane;
using combo_test::error_of;
using combo_test::fp;

namespace {

// Milliseconds in a minute. Entry times, window_ts, cutoffs and tolerances are compared in
// milliseconds, so minute values go through this factor first.
constexpr int64_t kMin = 60000;

// Takes the entry time in minutes. By default trades share one symbol and direction, so they can
// meet in a window; a test sets symbol or dir to keep them apart.
ComboTrade tr(std::string strategy, int64_t minute, double pnl, std::string symbol = "BTC", int64_t dir = 1) {
  return ComboTrade{std::move(strategy), std::move(symbol), dir, minute * kMin, pnl};
}

// The window opened at minute 0 covers 0 to 30 and keeps one trade per strategy: a has profits 2
// and -3, and the lower stays. The order's profit is the smallest member profit, min(-1, -3) = -3.
// The next window opens at the first trade outside, minute 40, and reaches 65: min(1, 4) = 1.
TEST(FindComboOrders, WorkedExample) {
  const std::vector<ComboTrade> trades = {tr("a", 0, 2), tr("b", 10, -1), tr("a", 20, -3), tr("c", 40, 1),
                                          tr("d", 65, 4)};
  const auto orders = find_combo_orders(trades, 1800 * 1000, 2);
  ASSERT_EQ(orders.size(), 2u);
  // window_ts is the entry time of the trade that opened the window, here a at 0, although the
  // member kept for a is the one at minute 20. Members are listed by entry time, not by name.
  EXPECT_EQ(orders[0], (ComboOrder{"BTC", 1, 0, {{"b", 10 * kMin, -1}, {"a", 20 * kMin, -3}}, -3}));
  EXPECT_EQ(orders[1], (ComboOrder{"BTC", 1, 40 * kMin, {{"c", 40 * kMin, 1}, {"d", 65 * kMin, 4}}, 1}));
  const ComboStats s = compute_combo_stats(orders);
  EXPECT_EQ(s.total_orders, 2u);
  EXPECT_EQ(s.win_count, 1u);
  EXPECT_EQ(s.win_rate, 0.5);
  EXPECT_EQ(s.avg_pnl_pct, -1.0);
  EXPECT_EQ(s.total_pnl_pct, -2.0);
  EXPECT_DOUBLE_EQ(*s.profit_factor, 1.0 / 3.0);
  // The mean is -1 and the deviations are -2 and 2, so the sample variance is 8 / (2 - 1) = 8;
  // dividing by the order count would give 4 and another ratio.
  EXPECT_DOUBLE_EQ(*s.sharpe, -1.0 / std::sqrt(8.0));
}

struct WindowCase {
  const char* what;
  std::vector<ComboTrade> trades;
  int64_t tolerance_ms;
  uint32_t k;
  std::vector<ComboOrder> want;
};

TEST(FindComboOrders, EdgeCases) {
  const int64_t T = 30 * kMin;
  // The K 3 row shows that a window without an order still uses up its trades: a and b fill 0 to
  // 30, and the next window opens at c, minute 31. A window opened at b would cover 10 to 40 with
  // b, c and d and give an order. In the last row ZZZ precedes AAA because its first trade is
  // earlier in the input, not by name.
  const std::vector<WindowCase> cases = {
      {"a trade exactly T after the first is inside",
       {tr("a", 0, 1), tr("b", 30, 2)},
       T,
       2,
       {{"BTC", 1, 0, {{"a", 0, 1}, {"b", 30 * kMin, 2}}, 1}}},
      {"one millisecond later opens the next window",
       {tr("a", 0, 1), {"b", "BTC", 1, 30 * kMin + 1, 2}},
       T,
       2,
       {}},
      {"two trades of one strategy: the lower profit, the earlier on a tie",
       {tr("a", 0, 1), tr("b", 5, 2), tr("b", 6, 2), tr("b", 7, 3)},
       T,
       2,
       {{"BTC", 1, 0, {{"a", 0, 1}, {"b", 5 * kMin, 2}}, 1}}},
      {"opposite directions never meet", {tr("a", 0, 1, "BTC", 1), tr("b", 1, 1, "BTC", -1)}, T, 2, {}},
      {"K 0 and 1 make every window an order",
       {tr("a", 0, 1), tr("a", 50, -1, "ETH")},
       T,
       1,
       {{"BTC", 1, 0, {{"a", 0, 1}}, 1}, {"ETH", 1, 50 * kMin, {{"a", 50 * kMin, -1}}, -1}}},
      {"K 3 with two strategies consumes the window",
       {tr("a", 0, 1), tr("b", 10, 1), tr("c", 31, 1), tr("d", 40, 1)},
       T,
       3,
       {}},
      {"window_ts before every member",
       {tr("a", 0, 5), tr("b", 10, 1), tr("a", 20, -1)},
       T,
       2,
       {{"BTC", 1, 0, {{"b", 10 * kMin, 1}, {"a", 20 * kMin, -1}}, -1}}},
      {"tolerance 0: windows of equal entry times",
       {tr("a", 0, 1), tr("b", 0, 2), tr("c", 1, 3)},
       0,
       2,
       {{"BTC", 1, 0, {{"a", 0, 1}, {"b", 0, 2}}, 1}}},
      {"same strategy only counts once", {tr("a", 0, 1), tr("a", 1, 2)}, T, 2, {}},
      {"groups with equal window_ts come in input order of their first trades",
       {tr("a", 0, 1, "ZZZ"), tr("b", 0, 1, "AAA"), tr("c", 0, 2, "ZZZ"), tr("d", 1, 2, "AAA")},
       T,
       2,
       {{"ZZZ", 1, 0, {{"a", 0, 1}, {"c", 0, 2}}, 1}, {"AAA", 1, 0, {{"b", 0, 1}, {"d", kMin, 2}}, 1}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fp(find_combo_orders(c.trades, c.tolerance_ms, c.k)), fp(c.want)) << c.what;
  // Unsorted input is grouped and sorted the same way.
  EXPECT_EQ(fp(find_combo_orders(
                {tr("d", 65, 4), tr("c", 40, 1), tr("a", 20, -3), tr("b", 10, -1), tr("a", 0, 2)}, T, 2)),
            fp(find_combo_orders(
                {tr("a", 0, 2), tr("b", 10, -1), tr("a", 20, -3), tr("c", 40, 1), tr("d", 65, 4)}, T, 2)));
}

// The orders have no members because the figures come from combo_pnl_pct alone. A profit of 0
// counts as an order but neither as a win nor as a loss.
TEST(ComboStatsRule, Table) {
  struct Case {
    std::vector<double> values;
    ComboStats want;
  };
  // In the row of losers, -0.1 - 0.3 + 0 = -0.4 is spread over 3 orders. With losses and no gain
  // the profit factor is 0 / 0.4 = 0, while with no loss to divide by it is empty.
  const std::vector<Case> cases = {
      {{}, ComboStats{}},
      {{0.5}, {1, 1, 1.0, 0.5, 0.5, std::nullopt, std::nullopt}},           // one order: no Sharpe
      {{0.2, 0.2}, {2, 2, 1.0, 0.2, 0.4, std::nullopt, std::nullopt}},      // no spread, no loss
      {{-0.1, -0.3, 0.0}, {3, 0, 0.0, -0.4 / 3, -0.4, 0.0, std::nullopt}},  // only losers: factor 0
      {{0.0, 0.0}, {2, 0, 0.0, 0.0, 0.0, std::nullopt, std::nullopt}},      // zeros are neither
  };
  for (const auto& c : cases) {
    std::vector<ComboOrder> orders;
    for (double v : c.values) orders.push_back(ComboOrder{"S", 1, 0, {}, v});
    ComboStats got = compute_combo_stats(orders);
    // The three-value row is the only one with unequal profits, so the only one that gets a ratio.
    // Its expected record leaves that field empty, so the value is cleared before the records are
    // compared.
    if (c.values.size() == 3) {
      ASSERT_TRUE(got.sharpe.has_value());
      got.sharpe.reset();  // checked by the worked example; here the rest of the record counts
    }
    EXPECT_EQ(fp(got), fp(c.want));
  }
}

TEST(Tolerance, RefusesNegativeAndOverflowingValues) {
  EXPECT_EQ(combo_tolerance_ms(0), 0);
  EXPECT_EQ(combo_tolerance_ms(1800), 1800000);
  // Integer division rounds down to the largest second count whose milliseconds still fit: times
  // 1000 it is 807 below the int64_t maximum, so one second more would overflow.
  const int64_t max_secs = std::numeric_limits<int64_t>::max() / 1000;
  EXPECT_EQ(combo_tolerance_ms(max_secs), max_secs * 1000);
  for (int64_t bad : {int64_t{-1}, max_secs + 1, std::numeric_limits<int64_t>::max(),
                      std::numeric_limits<int64_t>::min()}) {
    AppError e = error_of([&] { combo_tolerance_ms(bad); });
    EXPECT_EQ(e.code, "INVALID_INPUT") << bad;
    EXPECT_EQ(e.message, "容差秒数无效: " + std::to_string(bad) + " (应在 0 到 9223372036854775 之间)");
  }
}

TEST(Tolerance, WindowBoundSaturatesAtTheLargestTime) {
  const int64_t max = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(combo_window_limit(max - 5, 1000), max);
  EXPECT_EQ(combo_window_limit(-5, 10), 5);
  // c opens a window alone near the smallest time and gives no order. If the bound of the window
  // opened by a wrapped, b would fall outside it and no order would be left.
  const std::vector<ComboTrade> trades = {
      {"c", "S", 1, -max, 3.0}, {"a", "S", 1, max - 10, 1.0}, {"b", "S", 1, max, 2.0}};
  // The window opened at max - 10 reaches the largest time instead of wrapping to a negative bound.
  const auto orders = find_combo_orders(trades, combo_tolerance_ms(3600), 2);
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].window_ts, max - 10);
  EXPECT_EQ(orders[0].combo_pnl_pct, 1.0);
  // The largest tolerance from the earliest time spans nearly the whole range without overflowing.
  const int64_t huge = combo_tolerance_ms(std::numeric_limits<int64_t>::max() / 1000);
  // The trades lie exactly one tolerance apart, and the bound is inclusive, so they must share the
  // window.
  const auto wide = find_combo_orders({{"a", "S", 1, 0, 1.0}, {"b", "S", 1, huge, 2.0}}, huge, 2);
  ASSERT_EQ(wide.size(), 1u);
  EXPECT_EQ(wide[0].members.size(), 2u);
  // A negative tolerance handed straight to the engine acts as 0 instead of stalling.
  EXPECT_EQ(find_combo_orders({tr("a", 0, 1), tr("b", 0, 1)}, -5, 2).size(), 1u);
}

// ---- candidate space ---------------------------------------------------------------------------------

TEST(Binomials, CountsAndUnranking) {
  EXPECT_TRUE(*binomial_checked(4, 2) == 6);
  // Choosing more than there are gives a real 0; an empty result means that the count does not fit
  // in 128 bits.
  EXPECT_TRUE(*binomial_checked(3, 5) == 0);
  EXPECT_TRUE(*binomial_checked(60, 30) == static_cast<u128>(118264581564861424ULL));
  const u128 c128_64 = *binomial_checked(128, 64);  // about 2.4e37, fits
  EXPECT_TRUE(c128_64 > static_cast<u128>(1) << 124);
  EXPECT_FALSE(binomial_checked(200, 100).has_value());
  EXPECT_FALSE(binomial_checked(1000000, 20).has_value());

  const BinomialTable t = build_binomial_table(4, 2);
  for (uint64_t n = 0; n <= 4; ++n)
    for (uint64_t j = 0; j <= 2; ++j) EXPECT_TRUE(t.at(n, j) == *binomial_checked(n, j)) << n << " " << j;
  // Ranks follow the lexicographic order of ascending positions: ranks 0 to 2 start with 0, ranks
  // 3 and 4 with 1, and rank 5 with 2.
  const std::vector<std::vector<uint32_t>> want = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
  for (uint32_t r = 0; r < 6; ++r) EXPECT_EQ(unrank_combination(4, 2, r, t), want[r]);

  // A wide k (most of the list) keeps the table small and exact.
  const BinomialTable wide = build_binomial_table(1000, 998);
  // C(1000, 998) = C(1000, 2) = 499500, so 499499 is the last rank. The last combination in this
  // order is 2, 3, ..., 999, hence a first position of 2.
  EXPECT_TRUE(wide.at(1000, 998) == 499500);
  EXPECT_EQ(unrank_combination(1000, 998, 499499, wide).front(), 2u);
}

std::vector<std::pair<std::string, std::string>> rows_on(const std::string& symbol,
                                                         const std::vector<std::string>& names) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& n : names) rows.emplace_back(n, symbol);
  return rows;
}

// The number in a name equals its position in the list, so pool positions can be read off the
// names.
std::vector<std::string> names(int n, const std::string& prefix = "s") {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

TEST(SearchPlan, SymbolListsAndErrors) {
  const std::vector<std::string> pool = {"a", "b", "c", "d"};
  // Lists: by first position; a run outside the pool is ignored; repeats collapse.
  const ComboSearchPlan plan = plan_combo_search(pool,
                                                 {{"c", "X"},
                                                  {"d", "X"},
                                                  {"b", "Y"},
                                                  {"a", "Y"},
                                                  {"a", "Y"},
                                                  {"zz", "Y"},
                                                  {"a", "Z"},
                                                  {"b", "Z"},
                                                  {"d", "W"}},
                                                 2);
  // W is dropped because d alone cannot fill a set of 2. X comes last although its rows come
  // first, as its first pool position is 2.
  ASSERT_EQ(plan.lists.size(), 3u);
  EXPECT_EQ(plan.lists[0], (std::vector<uint32_t>{0, 1}));  // Y
  EXPECT_EQ(plan.lists[1], (std::vector<uint32_t>{0, 1}));  // Z, after Y by symbol
  EXPECT_EQ(plan.lists[2], (std::vector<uint32_t>{2, 3}));  // X
  // Each list of two gives C(2, 2) = 1 candidate. The pair a, b counts for Y and again for Z: the
  // plan does not merge equal sets from different symbols.
  EXPECT_TRUE(plan.total == 3);
  EXPECT_EQ(plan.n, 3u);

  // The pool itself has two strategies, but the minimum applies to each symbol, and neither symbol
  // has both.
  AppError none = error_of([&] { plan_combo_search({"a", "b"}, {{"a", "X"}, {"b", "Y"}}, 2); });
  EXPECT_EQ(none.code, "INVALID_INPUT");
  EXPECT_EQ(none.message, "没有任何标的有 ≥ 2 个策略，无法组成共振组合");

  // Counts beyond 128 bits are refused rather than wrapped.
  const auto big = names(200);
  AppError over = error_of([&] { plan_combo_search(big, rows_on("X", big), 100); });
  EXPECT_EQ(over.code, "INVALID_INPUT");
  EXPECT_EQ(over.message, "候选组合数量超出可计算范围 (组合大小 100)");
  // Fits in 128 bits, but i × total would not.
  const auto mid = names(130);
  // C(130, 62) is about 8e37, below the 128-bit limit of about 3.4e38, but finding a sampled rank
  // multiplies it by an index of up to 499,999. Refusing the plan up front keeps candidate_rank
  // from wrapping later.
  AppError product = error_of([&] { plan_combo_search(mid, rows_on("X", mid), 62); });
  EXPECT_EQ(product.code, "INVALID_INPUT");
}

TEST(Sampling, EvenRanks) {
  EXPECT_TRUE(candidate_rank(0, 1000000, 500000) == 0);
  // 500,001 ranks: every rank but the last; 1,000,000: the even ranks.
  for (uint32_t i = 0; i < 500000; ++i) {
    // The rank is i × total / n rounded down: i × 500001 / 500000 = i + i / 500000, and that
    // fraction stays below 1 for i < 500000.
    ASSERT_TRUE(candidate_rank(i, 500001, 500000) == i);
    ASSERT_TRUE(candidate_rank(i, 1000000, 500000) == 2 * static_cast<u128>(i));
  }
  // A huge space: gaps differ by at most one, the first rank is 0 and the last is close to the end.
  const u128 total = static_cast<u128>(1) << 100;
  const u128 gap = total / 500000;
  u128 prev = candidate_rank(0, total, 500000);
  EXPECT_TRUE(prev == 0);
  for (uint32_t i = 1; i < 500000; ++i) {
    const u128 r = candidate_rank(i, total, 500000);
    // Rounding down multiples of a fixed fractional step moves by its whole part or by one more. A
    // repeated rank would give a difference of 0 and fail.
    ASSERT_TRUE(r - prev == gap || r - prev == gap + 1);
    prev = r;
  }
  EXPECT_TRUE(total - prev <= gap + 1);
}

TEST(Sampling, PlanCountsAndCap) {
  struct Case {
    int strategies;
    uint64_t k;
    uint32_t cap;
    uint64_t total;
    uint32_t n;
  } cases[] = {
      {1001, 2, 500000, 500500, 500000},  // C(1001,2) = 500,500: sampled
      {1000, 2, 500000, 499500, 499500},  // below the cap: every rank
      {2, 2, 500000, 1, 1},
      {8, 3, 10, 56, 10},
  };
  for (const auto& c : cases) {
    const auto pool = names(c.strategies);
    // n is the smaller of total and cap: C(8, 3) = 56 with a cap of 10 leaves 10 candidates to
    // evaluate.
    const ComboSearchPlan plan = plan_combo_search(pool, rows_on("X", pool), c.k, c.cap);
    EXPECT_TRUE(plan.total == c.total) << c.strategies;
    EXPECT_EQ(plan.n, c.n) << c.strategies;
  }
  // A sampled plan picks the same, evenly spread candidates every time.
  const auto pool = names(1001);
  const ComboSearchPlan plan = plan_combo_search(pool, rows_on("X", pool), 2);
  uint32_t a[2], b[2];
  plan.candidate_positions(0, a);
  EXPECT_EQ(a[0], 0u);
  EXPECT_EQ(a[1], 1u);
  // The last of the 500,000 sampled indices: 499999 × 500500 / 500000 = 500498.999, rounded down
  // to 500498, one short of the last rank, which is {999, 1000}.
  plan.candidate_positions(499999, a);
  plan.candidate_positions(499999, b);
  EXPECT_EQ(a[0], b[0]);
  EXPECT_EQ(a[1], b[1]);
  EXPECT_EQ(a[0], 998u);  // rank 500498 of 500500 is {998, 1000}
  EXPECT_EQ(a[1], 1000u);
}

// ---- scan --------------------------------------------------------------------------------------------

struct ProgressLog {
  // Guards done and total against progress calls from several threads at once.
  std::mutex mu;
  std::vector<uint32_t> done;
  uint32_t total = 0;
  void operator()(std::string_view phase, uint32_t d, uint32_t t) {
    std::lock_guard lk(mu);
    EXPECT_EQ(phase, "running");
    done.push_back(d);
    total = t;
  }
};

TEST(Scan, ProgressSteps) {
  // With several symbols the same pairs come again from every list: each is evaluated once but every
  // candidate still counts.
  struct Case {
    // n is C(strategies, 2) × symbols, limited by cap: 9 strategies on 37 symbols give 36 × 37 =
    // 1332, cut to 1001. The expected steps fit n / 200 rounded down, at least 1: 406 gives 2 and
    // 1001 gives 5.
    int strategies;
    int symbols;
    uint32_t cap;
    uint32_t n;
    uint32_t step;
  } cases[] = {{2, 1, 500000, 1, 1},    {18, 1, 150, 150, 1},    {18, 1, 153, 153, 1},
               {29, 1, 400, 400, 2},    {29, 1, 406, 406, 2},    {2, 3, 500000, 3, 1},
               {6, 10, 500000, 150, 1}, {8, 15, 500000, 420, 2}, {9, 37, 1001, 1001, 5}};
  for (const auto& c : cases) {
    const auto pool = names(c.strategies);
    std::vector<std::pair<std::string, std::string>> rows;
    for (int y = 0; y < c.symbols; ++y)
      for (const auto& row : rows_on("X" + std::to_string(y), pool)) rows.push_back(row);
    const ComboSearchPlan plan = plan_combo_search(pool, rows, 2, c.cap);
    ASSERT_EQ(plan.n, c.n);
    std::vector<ComboTrade> trades;  // candidates without orders still count
    const ComboTradeIndex index(trades, pool);
    const ComboSearchContext ctx{plan, index, 0, 2, 0};
    ProgressLog log;
    // The mutex makes ProgressLog non-copyable, so std::ref is needed; it also makes the counts
    // arrive in this log.
    CandidateSet set = scan_combo_candidates(ctx, std::ref(log));
    EXPECT_EQ(set.size(), 0u);
    std::set<uint32_t> seen(log.done.begin(), log.done.end());
    EXPECT_EQ(seen.size(), log.done.size()) << "a count is reported once";
    std::set<uint32_t> want;
    for (uint32_t d = c.step; d <= c.n; d += c.step) want.insert(d);
    want.insert(c.n);
    // Each multiple of the step is sent unless a larger count was recorded first; N always is.
    EXPECT_TRUE(seen.count(c.n));
    for (uint32_t d : seen) EXPECT_TRUE(want.count(d)) << d;
    EXPECT_EQ(log.total, c.n);
  }
}

TEST(Scan, CandidatesTradeOnEverySymbolAndKeepOnlyPoolTrades) {
  // a and b make a candidate through X; they traded together on Y. c's trades come from a run of
  // another strategy; "zz" is not in the pool.
  const std::vector<std::string> pool = {"a", "b", "c"};
  const ComboSearchPlan plan = plan_combo_search(pool, {{"a", "X"}, {"b", "X"}}, 2);
  ASSERT_TRUE(plan.total == 1);
  // On X the two trades are 100 minutes apart, too far for the 30-minute tolerance, so the single
  // order comes from Y. Its profit is min(0.1, 0.2) = 0.1; had zz been let in, the smallest would
  // be -5.
  const std::vector<ComboTrade> trades = {tr("a", 0, 0.1, "Y"), tr("b", 1, 0.2, "Y"), tr("zz", 1, -5, "Y"),
                                          tr("a", 100, -0.1, "X"), tr("b", 200, 0.3, "X")};
  const ComboTradeIndex index(trades, pool);
  const ComboSearchContext ctx{plan, index, 1800000, 2, 50 * kMin};
  auto c = evaluate_combo_candidate(ctx, 0);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->strategies, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c->stats.total_orders, 1u);
  EXPECT_EQ(c->stats.total_pnl_pct, 0.1);
  EXPECT_EQ(c->stats_recent, ComboStats{});  // the order at minute 0 is before the cutoff
}

TEST(Scan, RecentCutoffIsInclusive) {
  const std::vector<std::string> pool = {"a", "b"};
  const ComboSearchPlan plan = plan_combo_search(pool, rows_on("X", pool), 2);
  const std::vector<ComboTrade> trades = {tr("a", 0, 0.1), tr("b", 0, 0.2), tr("a", 100, 0.3),
                                          tr("b", 100, 0.4)};
  const ComboTradeIndex index(trades, pool);
  // Tolerance 0 gives one order at minute 0 and one at minute 100. An order is recent when
  // window_ts >= cutoff, so a cutoff at minute 100 keeps one, a millisecond later none, and 0
  // both.
  for (auto [cutoff, recent] : {std::pair<int64_t, uint64_t>{100 * kMin, 1}, {100 * kMin + 1, 0}, {0, 2}}) {
    const ComboSearchContext ctx{plan, index, 0, 2, cutoff};
    auto c = evaluate_combo_candidate(ctx, 0);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->stats_recent.total_orders, recent) << cutoff;
  }
}

TEST(Scan, TwoSymbolsWithTheSameStrategiesLeaveOneEntry) {
  const std::vector<std::string> pool = {"a", "b"};
  const ComboSearchPlan plan = plan_combo_search(pool, {{"a", "X"}, {"b", "X"}, {"a", "Y"}, {"b", "Y"}}, 2);
  ASSERT_TRUE(plan.total == 2);
  const ComboTradeIndex index({tr("a", 0, 0.1), tr("b", 0, 0.2)}, pool);
  const ComboSearchContext ctx{plan, index, 0, 2, 0};
  CandidateSet set = scan_combo_candidates(ctx, nullptr);
  // The scan keeps one candidate per symbol list, even with equal strategies. Repeats go in
  // finish_combo_search, which also builds the orders of the entry that is left.
  EXPECT_EQ(set.size(), 2u);
  const ComboAutoResult r = finish_combo_search(set, ctx);
  EXPECT_EQ(r.top_pnl.size(), 1u);
  ASSERT_EQ(r.top_pnl[0].orders.size(), 1u);
  EXPECT_EQ(r.top_pnl[0].orders[0].members.size(), 2u);
}

}  // namespace
