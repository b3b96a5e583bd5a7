#include "services/combo/combo_engine.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <numeric>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include "utils/error.hpp"

namespace corvane {

namespace {

constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
constexpr u128 kU128Max = ~static_cast<u128>(0);

}  // namespace

// ---- tolerance -------------------------------------------------------------------------------------

int64_t combo_tolerance_ms(int64_t tolerance_secs) {
  constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max() / 1000;
  if (tolerance_secs < 0 || tolerance_secs > kMaxSecs)
    throw AppError("INVALID_INPUT", "容差秒数无效: " + std::to_string(tolerance_secs) + " (应在 0 到 " +
                                        std::to_string(kMaxSecs) + " 之间)");
  return tolerance_secs * 1000;
}

// ---- statistics ------------------------------------------------------------------------------------

ComboStats compute_combo_stats(const std::vector<ComboOrder>& orders) {
  return combo_stats_over(orders.size(), [&](std::size_t i) { return orders[i].combo_pnl_pct; });
}

// ---- orders ----------------------------------------------------------------------------------------

namespace {

struct GroupKey {
  std::string_view symbol;
  int64_t direction;
  bool operator==(const GroupKey&) const = default;
};
struct GroupKeyHash {
  std::size_t operator()(const GroupKey& k) const {
    return std::hash<std::string_view>{}(k.symbol) ^
           (std::hash<int64_t>{}(k.direction) * 0x9e3779b97f4a7c15ULL);
  }
};

}  // namespace

namespace {

// Working memory of one thread cutting windows: the window that last saw each strategy and its pick.
struct WindowScratch {
  std::vector<uint32_t> stamp;
  std::vector<uint32_t> kept;
  std::vector<uint32_t> present;
  std::vector<uint32_t> picks;
  uint32_t window = 0;
};

// find_combo_orders over trades given by reference, in input order. Groups are cut into windows in
// parallel; the orders are then put in the order of their first trades.
std::vector<ComboOrder> find_orders_of(std::span<const ComboTrade* const> input, int64_t tolerance_ms,
                                       uint32_t min_strategies) {
  auto trades = [&](std::size_t i) -> const ComboTrade& { return *input[i]; };
  const int64_t tol = std::max<int64_t>(tolerance_ms, 0);
  const std::size_t n = input.size();
  // Positions in (entry_ts, input order); loaded trades usually come in that order already.
  std::vector<uint32_t> sorted(n);
  std::iota(sorted.begin(), sorted.end(), 0u);
  auto earlier = [&](uint32_t a, uint32_t b) { return trades(a).entry_ts < trades(b).entry_ts; };
  if (!std::is_sorted(sorted.begin(), sorted.end(), earlier))
    std::stable_sort(sorted.begin(), sorted.end(), earlier);

  std::unordered_map<std::string_view, uint32_t> strategy_ids;
  std::vector<uint32_t> sid(n);
  std::unordered_map<GroupKey, uint32_t, GroupKeyHash> group_ids;
  std::vector<std::vector<uint32_t>> groups;  // sorted positions per group
  for (uint32_t p = 0; p < n; ++p) {
    const ComboTrade& t = trades(sorted[p]);
    sid[p] = strategy_ids.emplace(t.strategy_name, static_cast<uint32_t>(strategy_ids.size())).first->second;
    auto [it, inserted] =
        group_ids.emplace(GroupKey{t.symbol, t.direction}, static_cast<uint32_t>(groups.size()));
    if (inserted) groups.emplace_back();
    groups[it->second].push_back(p);
  }

  // Per group: (first trade's sorted position, order).
  std::vector<std::vector<std::pair<uint32_t, ComboOrder>>> found(groups.size());
  const std::size_t strategies = strategy_ids.size();
  tbb::enumerable_thread_specific<WindowScratch> scratch;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, groups.size(), 1), [&](const auto& range) {
    WindowScratch& ws = scratch.local();
    if (ws.stamp.size() < strategies) {
      ws.stamp.assign(strategies, kNone);
      ws.kept.assign(strategies, 0);
      ws.window = 0;
    }
    for (std::size_t g = range.begin(); g != range.end(); ++g) {
      const auto& list = groups[g];
      auto& out = found[g];
      const std::size_t m = list.size();
      std::size_t i = 0;
      while (i < m) {
        const ComboTrade& first = trades(sorted[list[i]]);
        const int64_t limit = combo_window_limit(first.entry_ts, tol);
        ws.present.clear();
        std::size_t j = i;
        for (; j < m && trades(sorted[list[j]]).entry_ts <= limit; ++j) {
          const uint32_t p = list[j];
          const uint32_t s = sid[p];
          if (ws.stamp[s] != ws.window) {
            ws.stamp[s] = ws.window;
            ws.kept[s] = p;
            ws.present.push_back(s);
          } else if (trades(sorted[p]).pnl_pct < trades(sorted[ws.kept[s]]).pnl_pct) {
            ws.kept[s] = p;
          }
        }
        ++ws.window;
        if (ws.present.size() >= min_strategies) {
          ws.picks.clear();
          for (uint32_t s : ws.present) ws.picks.push_back(ws.kept[s]);
          std::sort(ws.picks.begin(), ws.picks.end());
          ComboOrder order;
          order.symbol = first.symbol;
          order.direction = first.direction;
          order.window_ts = first.entry_ts;
          order.members.reserve(ws.picks.size());
          for (uint32_t p : ws.picks) {
            const ComboTrade& t = trades(sorted[p]);
            order.members.push_back(ComboMember{t.strategy_name, t.entry_ts, t.pnl_pct});
          }
          double low = order.members.front().pnl_pct;
          for (const auto& mbr : order.members)
            if (mbr.pnl_pct < low) low = mbr.pnl_pct;
          order.combo_pnl_pct = low;
          out.emplace_back(list[i], std::move(order));
        }
        i = j;
      }
    }
  });

  // Each group's orders rise by first position: a merge by that position over all groups.
  std::vector<std::pair<uint32_t, uint32_t>> by_first;  // (first position, group)
  std::size_t total = 0;
  for (const auto& f : found) total += f.size();
  by_first.reserve(total);
  for (uint32_t g = 0; g < found.size(); ++g)
    for (const auto& [p, o] : found[g]) by_first.emplace_back(p, g);
  std::sort(by_first.begin(), by_first.end());
  std::vector<std::size_t> next(found.size(), 0);
  std::vector<ComboOrder> orders;
  orders.reserve(total);
  for (const auto& [p, g] : by_first) orders.push_back(std::move(found[g][next[g]++].second));
  return orders;
}

}  // namespace

std::vector<ComboOrder> find_combo_orders(const std::vector<ComboTrade>& trades, int64_t tolerance_ms,
                                          uint32_t min_strategies) {
  std::vector<const ComboTrade*> input;
  input.reserve(trades.size());
  for (const auto& t : trades) input.push_back(&t);
  return find_orders_of(input, tolerance_ms, min_strategies);
}

// ---- strategy pool and candidate space ---------------------------------------------------------------

std::vector<std::string> build_strategy_pool(const std::vector<std::string>& names) {
  std::vector<std::string> pool;
  std::unordered_set<std::string_view> seen;
  for (const auto& name : names) {
    if (name.empty()) continue;
    if (seen.insert(name).second) pool.push_back(name);
  }
  return pool;
}

std::optional<u128> binomial_checked(uint64_t n, uint64_t k) {
  if (k > n) return static_cast<u128>(0);
  k = std::min(k, n - k);
  u128 c = 1;
  for (uint64_t i = 0; i < k; ++i) {
    // C(n, i+1) = C(n, i) · (n − i) / (i + 1), reduced first so that only a true overflow fails.
    uint64_t d = i + 1;
    uint64_t a = d, b = static_cast<uint64_t>(c % d);
    while (b != 0) {
      uint64_t t = a % b;
      a = b;
      b = t;
    }
    const uint64_t g = a;
    const u128 c_reduced = c / g;
    const uint64_t d_reduced = d / g;
    const uint64_t factor = (n - i) / d_reduced;  // exact: d_reduced divides n − i
    u128 next;
    if (__builtin_mul_overflow(c_reduced, static_cast<u128>(factor), &next)) return std::nullopt;
    c = next;
  }
  return c;
}

BinomialTable::BinomialTable(uint64_t nmax, uint64_t k) : k_(k) {
  if (k > nmax) throw std::invalid_argument("binomial table: k above nmax");
  const uint64_t span = nmax - k;
  if (std::min(span, k) > 140) throw std::invalid_argument("binomial table: counts beyond 128 bits");
  width_ = static_cast<std::size_t>(span) + 1;
  cells_.assign(static_cast<std::size_t>(k + 1) * width_, 0);
  // Cell (j, d) holds C(j + d, j).
  for (std::size_t d = 0; d < width_; ++d) cells_[d] = 1;
  for (std::size_t j = 1; j <= k; ++j) {
    cells_[j * width_] = 1;
    for (std::size_t d = 1; d < width_; ++d) {
      u128 sum;
      if (__builtin_add_overflow(cells_[(j - 1) * width_ + d], cells_[j * width_ + d - 1], &sum))
        sum = kU128Max;
      cells_[j * width_ + d] = sum;
    }
  }
}

u128 BinomialTable::outside_band(uint64_t n, uint64_t j) {
  return binomial_checked(n, j).value_or(kU128Max);
}

BinomialTable build_binomial_table(uint64_t nmax, uint64_t k) {
  return BinomialTable(nmax, k);
}

void unrank_combination(uint64_t n, uint64_t k, u128 r, const BinomialTable& table, uint32_t* out) {
  uint64_t x = 0;
  for (uint64_t j = 0; j < k; ++j) {
    while (true) {
      const u128 c = table.at(n - 1 - x, k - 1 - j);
      if (r < c) break;
      r -= c;
      ++x;
    }
    out[j] = static_cast<uint32_t>(x);
    ++x;
  }
}

std::vector<uint32_t> unrank_combination(uint64_t n, uint64_t k, u128 r, const BinomialTable& table) {
  std::vector<uint32_t> out(k);
  unrank_combination(n, k, r, table, out.data());
  return out;
}

void ComboSearchPlan::candidate_positions(uint32_t i, uint32_t* out) const {
  const u128 r = candidate_rank(i, total, n);
  const auto it = std::upper_bound(offsets.begin(), offsets.end(), r);
  const std::size_t s = static_cast<std::size_t>(it - offsets.begin()) - 1;
  const auto& list = lists[s];
  unrank_combination(list.size(), k, r - offsets[s], binom, out);
  for (uint64_t j = 0; j < k; ++j) out[j] = list[out[j]];
}

ComboSearchPlan plan_combo_search(const std::vector<std::string>& pool,
                                  const std::vector<std::pair<std::string, std::string>>& rows, uint64_t k,
                                  uint32_t cap) {
  std::unordered_map<std::string_view, uint32_t> position;
  for (uint32_t p = 0; p < pool.size(); ++p) position.emplace(pool[p], p);
  // Grouped by symbol text, so that lists with the same first position keep a fixed order.
  std::map<std::string_view, std::vector<uint32_t>> by_symbol;
  for (const auto& [name, symbol] : rows) {
    auto it = position.find(name);
    if (it == position.end()) continue;
    by_symbol[symbol].push_back(it->second);
  }
  ComboSearchPlan plan;
  plan.k = k;
  for (auto& [symbol, list] : by_symbol) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    if (list.size() >= k) plan.lists.push_back(std::move(list));
  }
  std::stable_sort(plan.lists.begin(), plan.lists.end(),
                   [](const auto& a, const auto& b) { return a.front() < b.front(); });
  if (plan.lists.empty())
    throw AppError("INVALID_INPUT", "没有任何标的有 ≥ " + std::to_string(k) + " 个策略，无法组成共振组合");

  auto too_many = [&] {
    return AppError("INVALID_INPUT", "候选组合数量超出可计算范围 (组合大小 " + std::to_string(k) + ")");
  };
  uint64_t nmax = 0;
  plan.offsets.reserve(plan.lists.size() + 1);
  plan.offsets.push_back(0);
  for (const auto& list : plan.lists) {
    nmax = std::max<uint64_t>(nmax, list.size());
    auto c = binomial_checked(list.size(), k);
    if (!c) throw too_many();
    u128 next;
    if (__builtin_add_overflow(plan.offsets.back(), *c, &next)) throw too_many();
    plan.offsets.push_back(next);
  }
  plan.total = plan.offsets.back();
  if (cap == 0) cap = 1;
  plan.n = plan.total < cap ? static_cast<uint32_t>(plan.total) : cap;
  // Every rank i × total / n must be computable.
  u128 product;
  if (__builtin_mul_overflow(static_cast<u128>(plan.n - 1), plan.total, &product)) throw too_many();
  plan.binom = build_binomial_table(nmax, k);
  return plan;
}

// ---- trade index -----------------------------------------------------------------------------------

ComboTradeIndex::ComboTradeIndex(std::vector<ComboTrade> trades, const std::vector<std::string>& pool)
    : trades_(std::move(trades)), pool_(pool) {
  const std::size_t n = trades_.size();
  if (n >= kNone) throw std::length_error("too many trades");
  std::unordered_map<std::string_view, uint32_t> position;
  for (uint32_t p = 0; p < pool_.size(); ++p) position.emplace(pool_[p], p);

  std::vector<uint32_t> sorted(n);
  std::iota(sorted.begin(), sorted.end(), 0u);
  auto earlier = [&](uint32_t a, uint32_t b) { return trades_[a].entry_ts < trades_[b].entry_ts; };
  // Loaded trades usually come in entry order already.
  if (!std::is_sorted(sorted.begin(), sorted.end(), earlier))
    std::stable_sort(sorted.begin(), sorted.end(), earlier);

  ts_by_rank_.resize(n);
  for (uint32_t o = 0; o < n; ++o) ts_by_rank_[o] = trades_[sorted[o]].entry_ts;
  trade_pos_.assign(n, kNone);
  struct Item {
    uint32_t pos, group, ord;
  };
  std::vector<Item> items;
  items.reserve(n);
  std::unordered_map<GroupKey, uint32_t, GroupKeyHash> group_ids;
  for (uint32_t o = 0; o < n; ++o) {
    const uint32_t t = sorted[o];
    auto it = position.find(trades_[t].strategy_name);
    if (it == position.end()) continue;
    trade_pos_[t] = it->second;
    const uint32_t g = group_ids
                           .emplace(GroupKey{trades_[t].symbol, trades_[t].direction},
                                    static_cast<uint32_t>(group_ids.size()))
                           .first->second;
    items.push_back(Item{it->second, g, o});
  }
  const std::size_t group_count = group_ids.size();
  // Items come in rank order; two stable counting passes (by group, then by position) give the order
  // (position, group, rank).
  auto counting_pass = [&](auto key_of, std::size_t keys) {
    std::vector<std::size_t> start(keys + 1, 0);
    for (const Item& item : items) ++start[key_of(item) + 1];
    for (std::size_t k = 0; k < keys; ++k) start[k + 1] += start[k];
    std::vector<Item> out(items.size());
    for (const Item& item : items) out[start[key_of(item)]++] = item;
    items.swap(out);
  };
  counting_pass([](const Item& i) { return i.group; }, group_count);
  counting_pass([](const Item& i) { return i.pos; }, pool_.size());
  const Entry sentinel{std::numeric_limits<uint64_t>::max(), std::numeric_limits<int64_t>::max(), 0.0};
  entries_.reserve(items.size() + pool_.size());
  strat_range_.resize(pool_.size());
  std::size_t next = 0;
  for (uint32_t p = 0; p < pool_.size(); ++p) {
    strat_range_[p].first = entries_.size();
    for (; next < items.size() && items[next].pos == p; ++next) {
      const Item& item = items[next];
      const ComboTrade& t = trades_[sorted[item.ord]];
      entries_.push_back(Entry{(static_cast<uint64_t>(item.group) << 32) | item.ord, t.entry_ts, t.pnl_pct});
    }
    strat_range_[p].second = entries_.size();
    // A merge reads the key after a strategy's last trade instead of comparing with its end.
    entries_.push_back(sentinel);
  }
}

uint32_t ComboTradeIndex::first_rank_from(int64_t ts) const {
  return static_cast<uint32_t>(std::lower_bound(ts_by_rank_.begin(), ts_by_rank_.end(), ts) -
                               ts_by_rank_.begin());
}

std::vector<ComboOrder> build_candidate_orders(std::span<const uint32_t> positions,
                                               const ComboTradeIndex& index, int64_t tolerance_ms,
                                               uint32_t min_strategies) {
  std::vector<char> wanted(index.pool().size(), 0);
  for (uint32_t p : positions)
    if (p < wanted.size()) wanted[p] = 1;
  const auto& trades = index.trades();
  const auto& owner = index.trade_positions();
  std::vector<const ComboTrade*> subset;
  for (std::size_t t = 0; t < trades.size(); ++t)
    if (owner[t] != kNone && wanted[owner[t]]) subset.push_back(&trades[t]);
  return find_orders_of(subset, tolerance_ms, min_strategies);
}

// ---- scan ------------------------------------------------------------------------------------------
//
// A candidate's orders come from one pass over its strategies' trades merged by key (group, then rank):
// that is every (symbol, direction) group's trades in rank order, group after group. Each trade opens a
// window (new group, or beyond the open window's bound) or joins the open one. Per window only what the
// statistics need is kept: opening time, the rank of the first trade, the number of strategies and the
// order's profit, the running minimum in rank order (the first of equal values stays, as with the
// per-strategy picks of find_combo_orders, so both give the same value bit for bit). On interleaved
// trades a branch per trade would be mispredicted about half of the time, so the merge and the window
// step are written with selects instead of branches; a closed window is always written at the output
// cursor and kept by advancing the cursor when it has enough strategies.

namespace {

using Entry = ComboTradeIndex::Entry;
constexpr uint64_t kEndKey = std::numeric_limits<uint64_t>::max();

inline uint32_t rank_of(uint64_t key) {
  return static_cast<uint32_t>(key);
}

// The value unchanged, but opaque to the optimiser, which would otherwise turn arithmetic on a
// condition back into a branch.
template <class T>
inline T opaque(T v) {
  asm("" : "+r"(v));
  return v;
}

// Branch-free choice between two integers.
template <class T>
inline T pick_if(bool cond, T a, T b) {
  using U = std::make_unsigned_t<T>;
  const U mask = static_cast<U>(0) - static_cast<U>(cond);
  return static_cast<T>(static_cast<U>(b) ^ ((static_cast<U>(a) ^ static_cast<U>(b)) & mask));
}
inline const Entry* pick_if(bool cond, const Entry* a, const Entry* b) {
  return reinterpret_cast<const Entry*>(
      pick_if(cond, reinterpret_cast<uintptr_t>(a), reinterpret_cast<uintptr_t>(b)));
}

// Working memory of one scan thread; reused for every candidate it evaluates.
struct ScanScratch {
  struct Run {
    const Entry* cur;
    const Entry* end;
  };
  struct Out {
    uint32_t ord;  // rank of the window's first trade (its entry time is the window's)
    double pnl;
  };
  std::vector<uint32_t> positions;
  std::vector<Run> runs;
  std::vector<Out> out;  // orders out[0, n_out); kept large so that appends need no check
  std::size_t n_out = 0;
  std::vector<uint64_t> keys;    // heads of the general merge
  std::vector<uint32_t> stamps;  // window id that last saw each strategy (general merge)
  uint32_t recent_rank = 0;      // orders whose first trade has this rank or a later one are recent

  void reserve_out(std::size_t n) {
    if (out.size() < n) out.resize(2 * n);
  }
};

// The open window and the orders written so far.
struct Window {
  int64_t tol;
  uint32_t threshold;
  ScanScratch::Out* out;   // where the next window is written
  uint64_t first_key = 0;  // key of the window's first trade: its group and rank
  int64_t limit = 0;
  uint32_t distinct = 0;
  double low = 0.0;

  void open(const Entry& e) {
    first_key = e.key;
    limit = combo_window_limit(e.ts, tol);
    distinct = 1;
    low = e.pnl;
  }
  bool opens(const Entry& e) const { return (((e.key ^ first_key) >> 32) != 0) | (e.ts > limit); }
  // Writes the open window and keeps it when `keep` and it has enough strategies.
  void emit(bool keep) {
    *out = ScanScratch::Out{rank_of(first_key), low};
    out += static_cast<std::size_t>(keep & (distinct >= threshold));
  }
  // Moves to the window of e when `opening`, else lets e join; `fresh`: e's strategy is new to the
  // window it joins.
  void step(const Entry& e, bool opening, bool fresh) {
    emit(opening);
    int64_t reach;
    const bool saturated = __builtin_add_overflow(e.ts, tol, &reach);
    reach = saturated ? std::numeric_limits<int64_t>::max() : reach;
    first_key = opening ? e.key : first_key;
    limit = opening ? reach : limit;
    distinct = opening ? 1u : distinct + static_cast<uint32_t>(fresh);
    const double p = e.pnl;
    const double joined = p < low ? p : low;
    low = opening ? p : joined;
  }
};

// Strategy membership of the open window as bits (at most 32 strategies).
struct BitMembers {
  uint32_t mask = 0;
  void open(uint32_t slot) { mask = 1u << slot; }
  // Whether slot is new to the window that results from this step.
  bool step(uint32_t slot, bool opening) {
    const uint32_t bit = 1u << slot;
    const uint32_t kept = opening ? 0u : mask;
    mask = kept | bit;
    return (kept & bit) == 0;
  }
};

// The remaining trades of the one strategy left (up to the sentinel): with a threshold of 2 or more,
// only the trades that join the open window matter, since new windows would hold this strategy alone.
template <class Members>
inline void window_tail(Window& w, Members& members, const Entry* c, uint32_t slot) {
  if (w.threshold >= 2) {
    for (; c->key != kEndKey && !w.opens(*c); ++c) w.step(*c, false, members.step(slot, false));
  } else {
    for (; c->key != kEndKey; ++c) {
      const bool opening = w.opens(*c);
      w.step(*c, opening, members.step(slot, opening));
    }
  }
}

void windows_one(ScanScratch& sc, Window& w) {
  const Entry* a = sc.runs[0].cur;
  BitMembers members;
  w.open(*a);
  members.open(0);
  window_tail(w, members, a + 1, 0);
}

void windows_two(ScanScratch& sc, Window& w) {
  const Entry* a = sc.runs[0].cur;
  const Entry* b = sc.runs[1].cur;
  BitMembers members;
  {
    const bool ta = a->key < b->key;
    w.open(*pick_if(ta, a, b));
    members.open(ta ? 0u : 1u);
    a += ta;
    b += !ta;
  }
  uint64_t ka = a->key, kb = b->key;
  while ((ka != kEndKey) & (kb != kEndKey)) {
    const bool ta = ka < kb;
    const Entry& e = *pick_if(ta, a, b);
    const bool opening = w.opens(e);
    w.step(e, opening, members.step(static_cast<uint32_t>(!ta), opening));
    a += opaque(static_cast<std::size_t>(ta));
    b += opaque(static_cast<std::size_t>(!ta));
    ka = a->key;
    kb = b->key;
  }
  if (ka != kEndKey) window_tail(w, members, a, 0);
  if (kb != kEndKey) window_tail(w, members, b, 1);
}

// Three strategies: heads in registers; an exhausted strategy's head is its sentinel (key kEndKey).
void windows_three(ScanScratch& sc, Window& w) {
  const Entry* c0 = sc.runs[0].cur;
  const Entry* c1 = sc.runs[1].cur;
  const Entry* c2 = sc.runs[2].cur;
  std::size_t live = 3;
  const std::size_t need = std::max<uint32_t>(w.threshold, 1);
  BitMembers members;
  // The head with the smallest key: its entry and slot; that strategy moves to its next trade.
  // Selects go by mask: the compiler turns nested conditionals into branches, which random
  // interleaving would mispredict.
  auto take = [&](uint32_t & slot) __attribute__((always_inline))->const Entry* {
    const uint64_t k0 = c0->key, k1 = c1->key, k2 = c2->key;
    const bool l10 = k1 < k0;
    const bool l2 = k2 < pick_if(l10, k1, k0);
    slot = pick_if(l2, 2u, static_cast<uint32_t>(l10));
    const Entry* at = pick_if(l2, c2, pick_if(l10, c1, c0));
    c0 += opaque(static_cast<std::size_t>(slot == 0));
    c1 += opaque(static_cast<std::size_t>(slot == 1));
    c2 += opaque(static_cast<std::size_t>(slot == 2));
    live -= static_cast<std::size_t>(at[1].key == kEndKey);
    return at;
  };
  uint32_t slot;
  w.open(*take(slot));
  members.open(slot);
  while (live >= need) {
    const Entry& e = *take(slot);
    const bool opening = w.opens(e);
    w.step(e, opening, members.step(slot, opening));
  }
  // Too few strategies left for a new window to be an order: only trades joining the open one count.
  while (live > 0) {
    const uint64_t k = std::min(c0->key, std::min(c1->key, c2->key));
    const Entry* head = k == c0->key ? c0 : (k == c1->key ? c1 : c2);
    if (w.opens(*head)) break;
    const Entry& e = *take(slot);
    w.step(e, false, members.step(slot, false));
  }
}

// Four strategies, as three: heads in registers, the smallest found by a tournament of selects.
void windows_four(ScanScratch& sc, Window& w) {
  const Entry* c0 = sc.runs[0].cur;
  const Entry* c1 = sc.runs[1].cur;
  const Entry* c2 = sc.runs[2].cur;
  const Entry* c3 = sc.runs[3].cur;
  std::size_t live = 4;
  const std::size_t need = std::max<uint32_t>(w.threshold, 1);
  BitMembers members;
  auto peek = [&](uint32_t & slot) __attribute__((always_inline))->const Entry* {
    const uint64_t k0 = c0->key, k1 = c1->key, k2 = c2->key, k3 = c3->key;
    const bool l10 = k1 < k0;
    const bool l32 = k3 < k2;
    const bool upper = pick_if(l32, k3, k2) < pick_if(l10, k1, k0);
    slot = pick_if(upper, 2u + static_cast<uint32_t>(l32), static_cast<uint32_t>(l10));
    return pick_if(upper, pick_if(l32, c3, c2), pick_if(l10, c1, c0));
  };
  auto advance = [&](uint32_t slot, const Entry* at) __attribute__((always_inline)) {
    c0 += opaque(static_cast<std::size_t>(slot == 0));
    c1 += opaque(static_cast<std::size_t>(slot == 1));
    c2 += opaque(static_cast<std::size_t>(slot == 2));
    c3 += opaque(static_cast<std::size_t>(slot == 3));
    live -= static_cast<std::size_t>(at[1].key == kEndKey);
  };
  uint32_t slot;
  {
    const Entry* at = peek(slot);
    advance(slot, at);
    w.open(*at);
    members.open(slot);
  }
  while (live >= need) {
    const Entry* at = peek(slot);
    advance(slot, at);
    const bool opening = w.opens(*at);
    w.step(*at, opening, members.step(slot, opening));
  }
  // Too few strategies left for a new window to be an order: only trades joining the open one count.
  while (live > 0) {
    const Entry* at = peek(slot);
    if (w.opens(*at)) break;
    advance(slot, at);
    w.step(*at, false, members.step(slot, false));
  }
}

// Any number of strategies: heads' keys in an array, window stamps per strategy.
void windows_many(ScanScratch& sc, Window& w) {
  const std::size_t m = sc.runs.size();
  auto& runs = sc.runs;
  sc.keys.resize(m);
  sc.stamps.assign(m, kNone);
  uint64_t* keys = sc.keys.data();
  uint32_t* stamps = sc.stamps.data();
  for (std::size_t r = 0; r < m; ++r) keys[r] = runs[r].cur->key;
  std::size_t live = m;
  const std::size_t need = std::max<uint32_t>(w.threshold, 1);
  uint32_t window_id = 0;
  auto best_run = [&] {
    std::size_t best = 0;
    for (std::size_t r = 1; r < m; ++r) best = keys[r] < keys[best] ? r : best;
    return best;
  };
  auto advance = [&](std::size_t r) {
    keys[r] = (++runs[r].cur)->key;  // the sentinel's key once the strategy has no trade left
    live -= static_cast<std::size_t>(keys[r] == kEndKey);
  };
  {
    const std::size_t r = best_run();
    w.open(*runs[r].cur);
    stamps[r] = window_id;
    advance(r);
  }
  while (live >= need) {
    const std::size_t r = best_run();
    const Entry& e = *runs[r].cur;
    const bool opening = w.opens(e);
    window_id += static_cast<uint32_t>(opening);
    const bool fresh = stamps[r] != window_id;
    stamps[r] = window_id;
    w.step(e, opening, fresh);
    advance(r);
  }
  // Too few strategies left for a new window to be an order: only trades joining the open one count.
  while (live > 0) {
    const std::size_t r = best_run();
    const Entry& e = *runs[r].cur;
    if (w.opens(e)) break;
    const bool fresh = stamps[r] != window_id;
    stamps[r] = window_id;
    w.step(e, false, fresh);
    advance(r);
  }
}

// The orders of the strategies in sc.positions, sorted by window opening; false when there is none.
bool candidate_orders(const ComboSearchContext& ctx, ScanScratch& sc) {
  const ComboTradeIndex& index = ctx.index;
  const uint32_t need = std::max<uint32_t>(ctx.min_strategies, 1);
  sc.n_out = 0;
  sc.runs.clear();
  std::size_t total = 0;
  for (uint32_t p : sc.positions) {
    auto e = index.entries_of(p);
    if (e.empty()) continue;
    sc.runs.push_back({e.data(), e.data() + e.size()});
    total += e.size();
  }
  if (sc.runs.size() < need) return false;
  sc.reserve_out(total + 1);
  Window w{std::max<int64_t>(ctx.tolerance_ms, 0), ctx.min_strategies, sc.out.data()};
  switch (sc.runs.size()) {
    case 1:
      windows_one(sc, w);
      break;
    case 2:
      windows_two(sc, w);
      break;
    case 3:
      windows_three(sc, w);
      break;
    case 4:
      windows_four(sc, w);
      break;
    default:
      windows_many(sc, w);
      break;
  }
  w.emit(true);
  sc.n_out = static_cast<std::size_t>(w.out - sc.out.data());
  if (sc.n_out == 0) return false;
  // Orders come group after group; across groups they go by the rank of their first trade.
  auto by_rank = [](const ScanScratch::Out& a, const ScanScratch::Out& b) { return a.ord < b.ord; };
  if (!std::is_sorted(sc.out.begin(), sc.out.begin() + sc.n_out, by_rank))
    std::sort(sc.out.begin(), sc.out.begin() + sc.n_out, by_rank);
  return true;
}

std::pair<ComboStats, ComboStats> order_stats(const ScanScratch& sc) {
  const auto o = std::span<const ScanScratch::Out>(sc.out.data(), sc.n_out);
  ComboStats all = combo_stats_over(o.size(), [&](std::size_t i) { return o[i].pnl; });
  const std::size_t from = static_cast<std::size_t>(
      std::partition_point(o.begin(), o.end(),
                           [&](const ScanScratch::Out& x) { return x.ord < sc.recent_rank; }) -
      o.begin());
  ComboStats recent = combo_stats_over(o.size() - from, [&](std::size_t i) { return o[from + i].pnl; });
  return {all, recent};
}

// Results of one piece of the scan: the distinct sets with orders, in ascending set id.
struct ChunkOut {
  std::vector<uint32_t> sets;
  std::vector<ComboStats> stats;
  std::vector<ComboStats> recent;
};

// The distinct strategy sets among the planned candidates. A candidate's evaluation depends only on
// its set, and the same set comes from every symbol list that holds all of its strategies.
struct DistinctSets {
  std::size_t k = 0;
  std::vector<uint32_t> positions;  // k pool positions per candidate index
  std::vector<uint32_t> set_of;     // per candidate index: its set, ids in order of first candidate
  std::vector<uint32_t> first;      // per set: the lowest candidate index with it
  std::vector<uint32_t> count;      // per set: the number of candidates with it

  std::span<const uint32_t> of_candidate(uint32_t i) const { return {positions.data() + i * k, k}; }
  std::span<const uint32_t> of_set(uint32_t d) const { return of_candidate(first[d]); }
};

DistinctSets find_distinct_sets(const ComboSearchPlan& plan) {
  DistinctSets ds;
  const uint32_t n = plan.n;
  ds.k = static_cast<std::size_t>(plan.k);
  ds.positions.resize(static_cast<std::size_t>(n) * ds.k);
  tbb::parallel_for(tbb::blocked_range<uint32_t>(0, n, 1024), [&](const tbb::blocked_range<uint32_t>& r) {
    for (uint32_t i = r.begin(); i != r.end(); ++i)
      plan.candidate_positions(i, ds.positions.data() + static_cast<std::size_t>(i) * ds.k);
  });
  // Open addressing over set ids; candidates are taken in index order, so a set's id is given by its
  // first candidate.
  std::size_t cap = 16;
  while (cap < static_cast<std::size_t>(n) * 2) cap <<= 1;
  std::vector<uint32_t> slots(cap, kNone);
  ds.set_of.resize(n);
  for (uint32_t i = 0; i < n; ++i) {
    const auto ids = ds.of_candidate(i);
    std::size_t s = hash_members(ids) & (cap - 1);
    while (slots[s] != kNone) {
      const auto other = ds.of_set(slots[s]);
      if (std::equal(ids.begin(), ids.end(), other.begin())) break;
      s = (s + 1) & (cap - 1);
    }
    if (slots[s] == kNone) {
      slots[s] = static_cast<uint32_t>(ds.first.size());
      ds.first.push_back(i);
      ds.count.push_back(0);
    }
    ds.set_of[i] = slots[s];
    ++ds.count[slots[s]];
  }
  return ds;
}

}  // namespace

std::optional<ComboCandidate> evaluate_combo_candidate(const ComboSearchContext& ctx, uint32_t i) {
  ScanScratch sc;
  sc.positions.resize(ctx.plan.k);
  sc.recent_rank = ctx.index.first_rank_from(ctx.recent_cutoff);
  ctx.plan.candidate_positions(i, sc.positions.data());
  if (!candidate_orders(ctx, sc)) return std::nullopt;
  auto [all, recent] = order_stats(sc);
  ComboCandidate c;
  for (uint32_t p : sc.positions) c.strategies.push_back(ctx.index.pool()[p]);
  c.stats = all;
  c.stats_recent = recent;
  return c;
}

CandidateSet scan_combo_candidates(const ComboSearchContext& ctx, const ComboProgressFn& progress) {
  const uint32_t n = ctx.plan.n;
  CandidateSet out;
  out.names = ctx.index.pool();
  if (n == 0) return out;

  const DistinctSets ds = find_distinct_sets(ctx.plan);
  const uint32_t sets = static_cast<uint32_t>(ds.first.size());
  // Sets of one symbol list cost alike, lists differ widely: small pieces keep every thread busy to
  // the end.
  const uint32_t chunk = std::clamp<uint32_t>(sets / 1024, 1, 256);
  const std::size_t chunks = (static_cast<std::size_t>(sets) + chunk - 1) / chunk;
  std::vector<ChunkOut> parts(chunks);
  std::atomic<uint32_t> done{0};
  std::atomic<uint32_t> reported{0};
  const uint32_t step = std::max<uint32_t>(1, n / 200);
  // Raises the reported count to d and sends d when no larger count was recorded first.
  auto report = [&](uint32_t d) {
    uint32_t prev = reported.load(std::memory_order_relaxed);
    while (prev < d && !reported.compare_exchange_weak(prev, d, std::memory_order_relaxed)) {
    }
    if (prev < d && progress) progress("running", d, n);
  };
  tbb::enumerable_thread_specific<ScanScratch> scratch;
  const uint32_t recent_rank = ctx.index.first_rank_from(ctx.recent_cutoff);

  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, chunks), [&](const tbb::blocked_range<std::size_t>& r) {
        ScanScratch& sc = scratch.local();
        sc.positions.resize(ds.k);
        sc.recent_rank = recent_rank;
        for (std::size_t c = r.begin(); c != r.end(); ++c) {
          ChunkOut& part = parts[c];
          const uint32_t lo = static_cast<uint32_t>(c * chunk);
          const uint32_t hi = static_cast<uint32_t>(std::min<std::size_t>(sets, (c + 1) * chunk));
          for (uint32_t d = lo; d < hi; ++d) {
            const auto ids = ds.of_set(d);
            std::copy(ids.begin(), ids.end(), sc.positions.begin());
            const bool has_orders = candidate_orders(ctx, sc);
            // Every candidate with this set is counted, each count as if counted one by one.
            const uint32_t after = done.fetch_add(ds.count[d], std::memory_order_relaxed) + ds.count[d];
            const uint32_t before = after - ds.count[d];
            for (uint32_t m = (before / step + 1) * step; m <= after; m += step) report(m);
            if (after == n && n % step != 0) report(n);
            if (!has_orders) continue;
            auto [all, recent] = order_stats(sc);
            part.sets.push_back(d);
            part.stats.push_back(all);
            part.recent.push_back(recent);
          }
        }
      });

  // Every candidate in index order, each with the results of its set: slot[d] is where set d's
  // results land once every piece's results are joined.
  std::vector<uint32_t> slot(sets, kNone);
  std::vector<ComboStats> stats, recent;
  for (auto& p : parts) {
    for (std::size_t j = 0; j < p.sets.size(); ++j) slot[p.sets[j]] = static_cast<uint32_t>(stats.size() + j);
    stats.insert(stats.end(), p.stats.begin(), p.stats.end());
    recent.insert(recent.end(), p.recent.begin(), p.recent.end());
    p = ChunkOut{};
  }
  std::size_t total = 0;
  for (uint32_t i = 0; i < n; ++i) total += slot[ds.set_of[i]] != kNone;
  out.stats.reserve(total);
  out.stats_recent.reserve(total);
  out.members.reserve(total * ds.k);
  out.member_offsets.reserve(total + 1);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t s = slot[ds.set_of[i]];
    if (s == kNone) continue;
    out.push_back(ds.of_candidate(i), stats[s], recent[s]);
  }
  return out;
}

ComboAutoResult finish_combo_search(CandidateSet& candidates, const ComboSearchContext& ctx) {
  return rank_combo_candidates(candidates, [&](std::span<const uint32_t> members) {
    return build_candidate_orders(members, ctx.index, ctx.tolerance_ms, ctx.min_strategies);
  });
}

}  // namespace corvane
