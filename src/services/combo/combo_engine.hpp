#pragma once
// The combination engine's in-memory core: combo windows and their statistics, the candidate space of
// the auto search (128-bit counting, even sampling, lexicographic unranking) and the parallel scan.
// Nothing here touches a database; the loading layer lives in combo_service.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/combo/combo_ranking.hpp"
#include "services/combo/combo_records.hpp"

namespace corvane {

using u128 = unsigned __int128;

// ---- tolerance -------------------------------------------------------------------------------------

// toleranceSecs × 1000, or INVALID_INPUT when it is negative or its millisecond value does not fit.
int64_t combo_tolerance_ms(int64_t tolerance_secs);
// first + tolerance, held at the largest time instead of overflowing.
inline int64_t combo_window_limit(int64_t first_ts, int64_t tolerance_ms) {
  int64_t out;
  if (__builtin_add_overflow(first_ts, tolerance_ms, &out))
    return tolerance_ms > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return out;
}

// ---- statistics ------------------------------------------------------------------------------------

// Statistics of the values get(0) .. get(n-1) taken in that order. Every caller goes through this one
// definition so that sums come out bit for bit the same.
template <class Get>
ComboStats combo_stats_over(std::size_t n, Get&& get) {
  ComboStats s;
  s.total_orders = n;
  double gains = 0.0, losses = 0.0, sum = 0.0;
  uint64_t wins = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = get(i);
    if (x > 0.0) {
      ++wins;
      gains += x;
    } else if (x < 0.0) {
      losses += x;
    }
    sum += x;
  }
  s.win_count = wins;
  if (n > 0) {
    s.win_rate = static_cast<double>(wins) / static_cast<double>(n);
    s.avg_pnl_pct = sum / static_cast<double>(n);
  }
  s.total_pnl_pct = sum;
  if (losses < 0.0) s.profit_factor = gains / std::fabs(losses);
  if (n >= 2) {
    const double mean = sum / static_cast<double>(n);
    double sq = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double d = get(i) - mean;
      sq += d * d;
    }
    const double variance = sq / static_cast<double>(n - 1);
    if (variance > 0.0) {
      const double sd = std::sqrt(variance);
      if (std::isfinite(sd)) s.sharpe = mean / sd;
    }
  }
  return s;
}

ComboStats compute_combo_stats(const std::vector<ComboOrder>& orders);

// ---- orders ----------------------------------------------------------------------------------------

// Groups by (symbol, direction), cuts consecutive windows of `tolerance_ms` (a negative value counts as
// 0), keeps the lowest-profit trade per strategy and emits an order for every window with at least
// `min_strategies` distinct strategies. Orders come by window_ts; orders of different groups with the
// same window_ts come in the input order of their first trades; members with equal entry_ts come in the
// input order of their trades.
std::vector<ComboOrder> find_combo_orders(const std::vector<ComboTrade>& trades, int64_t tolerance_ms,
                                          uint32_t min_strategies);

// ---- strategy pool and candidate space ---------------------------------------------------------------

// The given names without empty texts and repeats, in order of first occurrence.
std::vector<std::string> build_strategy_pool(const std::vector<std::string>& names);

// C(n, k) exactly, or nothing when it does not fit in 128 bits.
std::optional<u128> binomial_checked(uint64_t n, uint64_t k);

// C(n, j) for 0 ≤ n ≤ nmax and 0 ≤ j ≤ k. Only the band n − j ≤ nmax − k is stored: it holds every
// count that counting and unranking K-subsets of at most nmax elements read. Requires C(nmax, k) to fit.
class BinomialTable {
 public:
  BinomialTable() = default;
  BinomialTable(uint64_t nmax, uint64_t k);
  // C(n, j); 0 when j > n. Counts outside the band (never read by unranking) are computed on request,
  // held at the largest value when they do not fit.
  u128 at(uint64_t n, uint64_t j) const {
    if (j > n) return 0;
    if (j > k_ || n - j >= width_) return outside_band(n, j);
    return cells_[static_cast<std::size_t>(j) * width_ + static_cast<std::size_t>(n - j)];
  }

 private:
  static u128 outside_band(uint64_t n, uint64_t j);
  uint64_t k_ = 0;
  std::size_t width_ = 1;  // nmax - k + 1
  std::vector<u128> cells_;
};

BinomialTable build_binomial_table(uint64_t nmax, uint64_t k);

// The k ascending positions out of 0..n-1 with lexicographic rank r (r < C(n, k)).
void unrank_combination(uint64_t n, uint64_t k, u128 r, const BinomialTable& table, uint32_t* out);
std::vector<uint32_t> unrank_combination(uint64_t n, uint64_t k, u128 r, const BinomialTable& table);

inline constexpr uint32_t kMaxComboCandidates = 500000;

// Rank evaluated for candidate index i of n: floor(i × total / n).
inline u128 candidate_rank(uint32_t i, u128 total, uint32_t n) {
  return static_cast<u128>(i) * total / n;
}

// The candidate space of one search.
struct ComboSearchPlan {
  uint64_t k = 2;                            // strategies per candidate
  std::vector<std::vector<uint32_t>> lists;  // per symbol: ascending pool positions, ordered by first
  std::vector<u128> offsets;                 // block start per list, then the total
  u128 total = 0;
  uint32_t n = 0;  // candidates evaluated
  BinomialTable binom;

  // Pool positions of candidate index i, ascending.
  void candidate_positions(uint32_t i, uint32_t* out) const;
};

// Counts and orders the candidate space. `rows` are (strategy name, symbol) pairs of the runs table;
// names outside the pool are ignored. Fails with INVALID_INPUT when no symbol holds k pool strategies
// or when the counts do not fit in 128 bits. At most `cap` candidates are evaluated, spread evenly over
// the ranks when there are more.
ComboSearchPlan plan_combo_search(const std::vector<std::string>& pool,
                                  const std::vector<std::pair<std::string, std::string>>& rows, uint64_t k,
                                  uint32_t cap = kMaxComboCandidates);

// ---- trade index -----------------------------------------------------------------------------------

// The trades of a search held by strategy (pool position) and by (symbol, direction), each bucket in
// (entry_ts, load order). Trades of strategies outside the pool are kept for nothing.
class ComboTradeIndex {
 public:
  ComboTradeIndex(std::vector<ComboTrade> trades, const std::vector<std::string>& pool);

  const std::vector<ComboTrade>& trades() const { return trades_; }
  const std::vector<std::string>& pool() const { return pool_; }
  // Pool position of each trade (load order), or UINT32_MAX for a strategy outside the pool.
  const std::vector<uint32_t>& trade_positions() const { return trade_pos_; }

  // One trade of a pool strategy: key = group << 32 | rank, where the group stands for the trade's
  // (symbol, direction) and the rank is its place in (entry_ts, load order).
  struct Entry {
    uint64_t key;
    int64_t ts;
    double pnl;
  };
  // The trades of pool position p, ascending by key: group after group, each in rank order. The
  // entry just past the end is always readable and holds the key UINT64_MAX.
  std::span<const Entry> entries_of(uint32_t p) const {
    return {entries_.data() + strat_range_[p].first, entries_.data() + strat_range_[p].second};
  }
  // The number of loaded trades entered before `ts`: ranks from there on are at or after it.
  uint32_t first_rank_from(int64_t ts) const;

 private:
  std::vector<ComboTrade> trades_;
  std::vector<std::string> pool_;
  std::vector<uint32_t> trade_pos_;  // pool position per trade (or none)
  std::vector<Entry> entries_;       // by (position, group, rank), a sentinel after each position
  std::vector<int64_t> ts_by_rank_;  // entry time of every loaded trade, by rank
  std::vector<std::pair<std::size_t, std::size_t>> strat_range_;  // per pool position
};

// The orders of the given pool positions' trades (find_combo_orders over their trades in load order).
std::vector<ComboOrder> build_candidate_orders(std::span<const uint32_t> positions,
                                               const ComboTradeIndex& index, int64_t tolerance_ms,
                                               uint32_t min_strategies);

// ---- scan ------------------------------------------------------------------------------------------

struct ComboSearchContext {
  const ComboSearchPlan& plan;
  const ComboTradeIndex& index;
  int64_t tolerance_ms = 0;
  uint32_t min_strategies = 0;  // window threshold
  int64_t recent_cutoff = 0;    // orders with window_ts at or after it are recent
};

inline constexpr int64_t kRecentWindowMs = 7776000000LL;  // 90 days

// Called from the scan's workers with ("running", done, total).
using ComboProgressFn = std::function<void(std::string_view phase, uint32_t done, uint32_t total)>;

// Evaluates candidate indices 0..n-1 on the data-parallel pool; the result holds the candidates with at
// least one order, in ascending candidate index, their members being pool positions.
CandidateSet scan_combo_candidates(const ComboSearchContext& ctx, const ComboProgressFn& progress);

// Candidate index i on its own: nothing when it has no order.
std::optional<ComboCandidate> evaluate_combo_candidate(const ComboSearchContext& ctx, uint32_t i);

// Ranking stage over the scan's candidates, with orders rebuilt from the index.
ComboAutoResult finish_combo_search(CandidateSet& candidates, const ComboSearchContext& ctx);

}  // namespace corvane
