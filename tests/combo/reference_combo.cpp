#include "combo/reference_combo.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

namespace corvane::reference {

namespace {

int64_t window_end(int64_t first, int64_t tolerance) {
  // first + tolerance, held at the largest time.
  if (tolerance > 0 && first > std::numeric_limits<int64_t>::max() - tolerance)
    return std::numeric_limits<int64_t>::max();
  return first + tolerance;
}

}  // namespace

std::vector<ComboOrder> find_combo_orders(const std::vector<ComboTrade>& trades, int64_t tolerance_ms,
                                          uint32_t min_strategies) {
  const int64_t tolerance = tolerance_ms < 0 ? 0 : tolerance_ms;
  // 1. Group in input order (trade indices).
  std::map<std::pair<std::string, int64_t>, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < trades.size(); ++i)
    groups[{trades[i].symbol, trades[i].direction}].push_back(i);

  struct Emitted {
    std::size_t first_index;
    ComboOrder order;
  };
  std::vector<Emitted> emitted;
  for (auto& [key, t] : groups) {
    // 2. Stable sort by entry time.
    std::stable_sort(t.begin(), t.end(),
                     [&](std::size_t a, std::size_t b) { return trades[a].entry_ts < trades[b].entry_ts; });
    // 3. Windows.
    std::size_t i = 0;
    const std::size_t m = t.size();
    while (i < m) {
      const ComboTrade& first = trades[t[i]];
      std::size_t j = i + 1;
      while (j < m && !(trades[t[j]].entry_ts > window_end(first.entry_ts, tolerance))) ++j;
      // Pick one trade per strategy: the lowest profit, the earlier on a tie.
      std::vector<std::pair<std::string, std::size_t>> picks;
      for (std::size_t w = i; w < j; ++w) {
        const ComboTrade& tr = trades[t[w]];
        auto it = std::find_if(picks.begin(), picks.end(),
                               [&](const auto& p) { return p.first == tr.strategy_name; });
        if (it == picks.end()) {
          picks.emplace_back(tr.strategy_name, t[w]);
        } else if (tr.pnl_pct < trades[it->second].pnl_pct) {
          it->second = t[w];
        }
      }
      if (picks.size() >= min_strategies) {
        std::vector<std::size_t> chosen;
        for (const auto& p : picks) chosen.push_back(p.second);
        std::sort(chosen.begin(), chosen.end());
        std::stable_sort(chosen.begin(), chosen.end(), [&](std::size_t a, std::size_t b) {
          return trades[a].entry_ts < trades[b].entry_ts;
        });
        ComboOrder order;
        order.symbol = key.first;
        order.direction = key.second;
        order.window_ts = first.entry_ts;
        for (std::size_t c : chosen)
          order.members.push_back(
              ComboMember{trades[c].strategy_name, trades[c].entry_ts, trades[c].pnl_pct});
        double low = order.members[0].pnl_pct;
        for (const auto& mbr : order.members)
          if (mbr.pnl_pct < low) low = mbr.pnl_pct;
        order.combo_pnl_pct = low;
        emitted.push_back(Emitted{t[i], std::move(order)});
      }
      i = j;
    }
  }
  // 5. By window time; equal times by the first trade's input position.
  std::stable_sort(emitted.begin(), emitted.end(), [](const Emitted& a, const Emitted& b) {
    if (a.order.window_ts != b.order.window_ts) return a.order.window_ts < b.order.window_ts;
    return a.first_index < b.first_index;
  });
  std::vector<ComboOrder> out;
  for (auto& e : emitted) out.push_back(std::move(e.order));
  return out;
}

ComboStats compute_combo_stats(const std::vector<ComboOrder>& orders) {
  ComboStats s;
  const std::size_t n = orders.size();
  s.total_orders = n;
  double gains = 0, losses = 0, sum = 0;
  for (const auto& o : orders) {
    const double x = o.combo_pnl_pct;
    if (x > 0) {
      s.win_count += 1;
      gains += x;
    } else if (x < 0) {
      losses += x;
    }
    sum += x;
  }
  s.win_rate = n == 0 ? 0.0 : static_cast<double>(s.win_count) / static_cast<double>(n);
  s.avg_pnl_pct = n == 0 ? 0.0 : sum / static_cast<double>(n);
  s.total_pnl_pct = sum;
  if (losses < 0) s.profit_factor = gains / std::fabs(losses);
  if (n >= 2) {
    const double mean = sum / static_cast<double>(n);
    double acc = 0;
    for (const auto& o : orders) acc += (o.combo_pnl_pct - mean) * (o.combo_pnl_pct - mean);
    const double variance = acc / static_cast<double>(n - 1);
    if (variance > 0) {
      const double sd = std::sqrt(variance);
      if (std::isfinite(sd)) s.sharpe = mean / sd;
    }
  }
  return s;
}

namespace {

bool before_by_pnl(const ComboCandidate& a, const ComboCandidate& b) {
  if (a.stats.total_pnl_pct > b.stats.total_pnl_pct) return true;
  if (b.stats.total_pnl_pct > a.stats.total_pnl_pct) return false;
  return a.stats.win_rate > b.stats.win_rate;
}

bool before_by_sharpe(const ComboCandidate& a, const ComboCandidate& b) {
  const double inf = std::numeric_limits<double>::infinity();
  const double sa = a.stats.sharpe.value_or(-inf), sb = b.stats.sharpe.value_or(-inf);
  if (sa > sb) return true;
  if (sb > sa) return false;
  return a.stats.total_pnl_pct > b.stats.total_pnl_pct;
}

bool before_for_recommendation(const ComboCandidate& a, const ComboCandidate& b) {
  if (a.stats_recent.avg_pnl_pct > b.stats_recent.avg_pnl_pct) return true;
  if (b.stats_recent.avg_pnl_pct > a.stats_recent.avg_pnl_pct) return false;
  if (a.stats_recent.total_pnl_pct > b.stats_recent.total_pnl_pct) return true;
  if (b.stats_recent.total_pnl_pct > a.stats_recent.total_pnl_pct) return false;
  return a.stats.avg_pnl_pct > b.stats.avg_pnl_pct;
}

std::string family(const std::string& name) {
  for (const char* prefix : {"alpha101", "cdl", "talib", "qlib", "tv", "tavik"})
    if (name.rfind(prefix, 0) == 0) return prefix;
  return "other";
}

}  // namespace

AutoOutput auto_search(const AutoInput& in) {
  AutoOutput out;
  const uint64_t K = std::max<uint64_t>(in.min_strategies, 2);
  for (const auto& name : in.strategy_names)
    if (!name.empty() && std::find(out.pool.begin(), out.pool.end(), name) == out.pool.end())
      out.pool.push_back(name);

  std::map<std::string, std::vector<std::size_t>> by_symbol;
  for (const auto& [name, symbol] : in.rows) {
    auto it = std::find(out.pool.begin(), out.pool.end(), name);
    if (it != out.pool.end()) by_symbol[symbol].push_back(static_cast<std::size_t>(it - out.pool.begin()));
  }
  std::vector<std::vector<std::size_t>> lists;
  for (auto& [symbol, list] : by_symbol) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    if (list.size() >= K) lists.push_back(list);
  }
  std::stable_sort(lists.begin(), lists.end(), [](const auto& a, const auto& b) { return a[0] < b[0]; });

  std::size_t nmax = 0;
  for (const auto& l : lists) nmax = std::max(nmax, l.size());
  std::vector<std::vector<u128>> C(nmax + 1, std::vector<u128>(K + 1, 0));
  for (std::size_t n = 0; n <= nmax; ++n) {
    C[n][0] = 1;
    for (std::size_t k = 1; k <= std::min<std::size_t>(n, K); ++k) C[n][k] = C[n - 1][k - 1] + C[n - 1][k];
  }
  std::vector<u128> offsets{0};
  for (const auto& l : lists) offsets.push_back(offsets.back() + C[l.size()][K]);
  out.total = offsets.back();
  out.n = out.total < in.cap ? static_cast<uint32_t>(out.total) : in.cap;

  for (uint32_t i = 0; i < out.n; ++i) {
    const u128 r = static_cast<u128>(i) * out.total / out.n;
    std::size_t s = 0;
    while (!(offsets[s] <= r && r < offsets[s + 1])) ++s;
    u128 rem = r - offsets[s];
    const std::size_t n = lists[s].size();
    std::vector<std::string> strategies;
    std::size_t x = 0;
    for (std::size_t j = 0; j < K; ++j) {
      while (rem >= C[n - 1 - x][K - 1 - j]) {
        rem -= C[n - 1 - x][K - 1 - j];
        ++x;
      }
      strategies.push_back(out.pool[lists[s][x]]);
      ++x;
    }
    out.evaluated.push_back(strategies);
    std::vector<ComboTrade> mine;
    for (const auto& t : in.trades)
      if (std::find(strategies.begin(), strategies.end(), t.strategy_name) != strategies.end())
        mine.push_back(t);
    auto orders = find_combo_orders(mine, in.tolerance_ms, in.min_strategies);
    if (orders.empty()) continue;
    std::vector<ComboOrder> recent;
    for (const auto& o : orders)
      if (o.window_ts >= in.recent_cutoff) recent.push_back(o);
    out.candidates.push_back(
        ComboCandidate{strategies, compute_combo_stats(orders), compute_combo_stats(recent)});
  }

  // Ranking stage.
  std::vector<ComboCandidate> cands;
  std::set<std::vector<std::string>> seen;
  for (const auto& c : out.candidates)
    if (seen.insert(c.strategies).second) cands.push_back(c);

  std::vector<std::size_t> top_pnl;
  for (std::size_t i = 0; i < cands.size(); ++i) top_pnl.push_back(i);
  std::stable_sort(top_pnl.begin(), top_pnl.end(),
                   [&](std::size_t a, std::size_t b) { return before_by_pnl(cands[a], cands[b]); });
  if (top_pnl.size() > 10) top_pnl.resize(10);

  std::vector<std::size_t> top_sharpe;
  for (std::size_t i = 0; i < cands.size(); ++i)
    if (cands[i].stats.total_orders >= 50) top_sharpe.push_back(i);
  std::stable_sort(top_sharpe.begin(), top_sharpe.end(),
                   [&](std::size_t a, std::size_t b) { return before_by_sharpe(cands[a], cands[b]); });
  if (top_sharpe.size() > 10) top_sharpe.resize(10);

  std::vector<std::size_t> eligible;
  for (std::size_t i = 0; i < cands.size(); ++i)
    if (cands[i].stats_recent.total_orders >= 60 && cands[i].stats_recent.avg_pnl_pct > 0)
      eligible.push_back(i);
  std::stable_sort(eligible.begin(), eligible.end(), [&](std::size_t a, std::size_t b) {
    return before_for_recommendation(cands[a], cands[b]);
  });
  std::vector<std::size_t> recommended;
  std::unordered_map<std::string, int> strategy_tally, family_tally;
  for (std::size_t pos : eligible) {
    if (recommended.size() == 12) break;
    bool ok = true;
    for (const auto& s : cands[pos].strategies)
      if (strategy_tally[s] >= 2) ok = false;
    for (const auto& s : cands[pos].strategies)
      if (family_tally[family(s)] > 3) ok = false;
    if (!ok) continue;
    recommended.push_back(pos);
    for (const auto& s : cands[pos].strategies) {
      strategy_tally[s] += 1;
      family_tally[family(s)] += 1;
    }
  }

  auto entries = [&](const std::vector<std::size_t>& positions) {
    std::vector<ComboAutoEntry> list;
    for (std::size_t pos : positions) {
      std::vector<ComboTrade> mine;
      for (const auto& t : in.trades)
        if (std::find(cands[pos].strategies.begin(), cands[pos].strategies.end(), t.strategy_name) !=
            cands[pos].strategies.end())
          mine.push_back(t);
      list.push_back(ComboAutoEntry{cands[pos].strategies, cands[pos].stats, cands[pos].stats_recent,
                                    find_combo_orders(mine, in.tolerance_ms, in.min_strategies)});
    }
    return list;
  };
  out.result = ComboAutoResult{entries(top_pnl), entries(top_sharpe), entries(recommended)};
  return out;
}

}  // namespace corvane::reference
